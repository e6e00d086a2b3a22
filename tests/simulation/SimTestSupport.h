/*
 * Captures lines from the global logger during a test and copies written buffers into vectors that
 * compare directly with expected bytes. A LogCapture saves the logger's mask, sets its own and
 * adds a sink; its destructor undoes both, so its scope decides which lines a test sees.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "simulation/Buffer.h"
#include "simulation/Log.h"

namespace simtest {

// Collects the core's log lines while alive.
struct LogCapture {
    std::vector<std::pair<KestroCore::LogLevel, std::string>> lines;
    int handle;
    std::uint8_t oldMask;
    // The old mask is read in the initialiser list, before the body replaces it. The sink holds
    // this pointer, so the object must stay in place until destroyed.
    explicit LogCapture(std::uint8_t mask = 30) : oldMask(KestroCore::GlobalLogger().Mask()) {
        KestroCore::GlobalLogger().SetMask(mask);
        handle = KestroCore::GlobalLogger().AddSink(
            [this](KestroCore::LogLevel l, std::string_view t) { lines.emplace_back(l, std::string(t)); });
    }
    ~LogCapture() {
        KestroCore::GlobalLogger().RemoveSink(handle);
        KestroCore::GlobalLogger().SetMask(oldMask);
    }
    std::vector<std::string> At(KestroCore::LogLevel l) const {
        std::vector<std::string> out;
        for (auto& [lv, t] : lines)
            if (lv == l) out.push_back(t);
        return out;
    }
    std::size_t Count(std::string const& text) const {
        std::size_t n = 0;
        for (auto& [lv, t] : lines)
            if (t == text) ++n;
        return n;
    }
};

inline std::vector<std::uint8_t> Bytes(KestroCore::WriteBuffer const& w) {
    return {w.Data(), w.Data() + w.Length()};
}

}  // namespace simtest
