// Replays a fuzz target's corpus through the Windows bodies: the decoders are fuzzed on the native
// lanes (libFuzzer needs clang), and every input found there must also pass here, where the
// converters and encryptors are the Windows ones. Each directory is read whole, in name order;
// a target that traps or crashes fails the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace
{
    // The corpus folders, separated by '|'. Paths of the build machine: wine maps them under Z:.
    std::vector<std::filesystem::path> folders()
    {
        std::vector<std::filesystem::path> out;
        std::string const all = KESTRO_CORPUS_DIRS;
        std::size_t start = 0;
        while (start <= all.size())
        {
            std::size_t const end = std::min(all.find('|', start), all.size());
            std::string one = all.substr(start, end - start);
#if defined(_WIN32)
            if (!one.empty() && one[0] == '/')
                one = "Z:" + one;
#endif
            if (!one.empty())
                out.emplace_back(one);
            start = end + 1;
        }
        return out;
    }
} // namespace

TEST(CorpusReplay, EveryInputPasses)
{
    // Bounded: a corpus grown by long fuzz runs is sampled up to this many inputs (fewer for
    // targets whose every input starts threads).
#ifndef KESTRO_CORPUS_MAX_INPUTS
#define KESTRO_CORPUS_MAX_INPUTS 20000
#endif
    constexpr std::size_t MAX_INPUTS = KESTRO_CORPUS_MAX_INPUTS;
    std::vector<std::filesystem::path> files;
    for (auto const& folder : folders())
    {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error))
            continue;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(folder, error))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.size() > MAX_INPUTS)
        files.resize(MAX_INPUTS);
    ASSERT_FALSE(files.empty()) << "no corpus found in " << KESTRO_CORPUS_DIRS;
    for (auto const& file : files)
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(file.string());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    RecordProperty("inputs", static_cast<int>(files.size()));
}
