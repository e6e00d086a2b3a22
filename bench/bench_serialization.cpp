// Encode and decode of typical operation payloads in both wire dialects, against msgpack-c++
// encoding the same logical content. Besides the usual table it prints "ratio" lines: the
// dialect's messages per second over msgpack's for the same workload and direction.
//
// Workloads: operation parameters (a byte-keyed dictionary of ten entries with a 1 KB byte
// array), a 20-entry property hashtable, and a message of about 10 KB (a dictionary holding an
// Object array of mixed values).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "common/Dictionary.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"
#include "common/Object.h"
#include "common/ValueObject.h"

namespace
{
    using namespace Quarnel::Common;

    // ------------------------------------------------------------ the logical content

    std::vector<unsigned char> bytes(std::size_t n, unsigned char seed)
    {
        // Element i is (seed + i * 31) mod 256, so the content is the same on every run. With seed
        // 7 it starts 7, 38, 69, and i = 9 wraps from 286 to 30. As 31 is odd, the sequence
        // repeats only after 256 bytes.
        std::vector<unsigned char> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<unsigned char>(seed + i * 31);
        return out;
    }

    std::string const roomName = "room-name-42";
    // Encoders on both sides read this one buffer, so their payloads hold identical bytes. It is
    // filled during static initialization, before main runs a benchmark.
    std::vector<unsigned char> const kilobyte = bytes(1024, 7);
    int const smallInts[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    std::string propertyKey(int i)
    {
        // The %02d padding keeps every key six characters long for indexes 0 to 19, for example
        // "prop07", which fits the buffer with its terminator.
        char text[16];
        std::snprintf(text, sizeof text, "prop%02d", i);
        return text;
    }

    std::string propertyText(int i)
    {
        // Only indexes 1, 6, 11 and 16 reach the payload; index 1 gives "value-7919" and index 6
        // gives "value-47514".
        return "value-" + std::to_string(i * 7919);
    }

    // Shared by message() and packMessage() so that both sides write the same element count. With
    // four kinds of element taken in turn, 400 gives 100 of each.
    constexpr int MESSAGE_ELEMENTS = 400;
    // 31 characters, the longest string msgpack can store with a one-byte header; one more
    // character would add a length byte to each of the 100 copies there.
    std::string const messageText = "a message line of thirty-two ch";
    std::vector<unsigned char> const messageBytes = bytes(32, 3);

    JString wide(std::string const& s)
    {
        // Goes through a C string, so the text would end at the first embedded NUL; the strings
        // used here have none.
        return JString(s.c_str());
    }

    // Keys, values and integer widths have to stay in step with packParams(), otherwise the two
    // sides no longer encode the same content and the ratio loses its meaning.
    Object params()
    {
        Dictionary<unsigned char, Object> d;
        d.put(0, ValueObject<int>(12345));
        d.put(1, ValueObject<JString>(wide(roomName)));
        d.put(2, ValueObject<bool>(true));
        d.put(3, ValueObject<long long>(1234567890123LL));
        d.put(4, ValueObject<short>(7));
        d.put(5, ValueObject<double>(3.5));
        d.put(6, ValueObject<unsigned char>(200));
        // Arrays are given as a pointer and an element count. kilobyte and smallInts have static
        // storage, so these pointers stay valid for as long as the returned object is used.
        d.put(7, ValueObject<unsigned char const*>(kilobyte.data(), static_cast<int>(kilobyte.size())));
        d.put(8, ValueObject<int const*>(smallInts, 8));
        d.put(9, ValueObject<float>(0.25f));
        return ValueObject<Dictionary<unsigned char, Object>>(d);
    }

    Object properties()
    {
        Hashtable h;
        for (int i = 0; i < 20; ++i)
        {
            JString key = wide(propertyKey(i));
            // The index modulo 5 picks the value type, giving four entries of each.
            // packProperties() repeats the same switch and must change together with this one.
            switch (i % 5)
            {
            case 0:
                h.put(key, ValueObject<int>(i * 1000));
                break;
            case 1:
                h.put(key, ValueObject<JString>(wide(propertyText(i))));
                break;
            case 2:
                // This case sees i = 2, 7, 12 and 17, so the values alternate true, false, true,
                // false.
                h.put(key, ValueObject<bool>(i % 2 == 0));
                break;
            case 3:
                h.put(key, ValueObject<double>(i * 0.5));
                break;
            default:
                // The LL literal makes the product 64-bit. The smallest value, at i = 4, is
                // 400000000000, already too large for an int.
                h.put(key, ValueObject<long long>(i * 100000000000LL));
                break;
            }
        }
        return ValueObject<Hashtable>(h);
    }

    Object message()
    {
        std::vector<Object> elements;
        for (int i = 0; i < MESSAGE_ELEMENTS; ++i)
        {
            // The index modulo 4 interleaves the types, so neighbouring elements always differ and
            // the array has to carry mixed values. packMessage() follows the same order.
            switch (i % 4)
            {
            case 0:
                elements.push_back(ValueObject<JString>(wide(messageText)));
                break;
            case 1:
                elements.push_back(ValueObject<int>(i * 977));
                break;
            case 2:
                elements.push_back(ValueObject<double>(i * 0.125));
                break;
            default:
                elements.push_back(
                    ValueObject<unsigned char const*>(messageBytes.data(), static_cast<int>(messageBytes.size())));
                break;
            }
        }
        Dictionary<unsigned char, Object> d;
        // The loop pushes exactly one element per pass, so the vector holds the MESSAGE_ELEMENTS
        // entries promised here. The vector itself is destroyed when this function returns, so the
        // result must not depend on its storage after that.
        d.put(245, Object(elements.data(), TypeCode::OBJECT, 0, MESSAGE_ELEMENTS, true));
        d.put(254, ValueObject<int>(3));
        return ValueObject<Dictionary<unsigned char, Object>>(d);
    }

    // The same content through msgpack's packer, as generated code would write it.
    void packParams(msgpack::packer<msgpack::sbuffer>& p)
    {
        // msgpack writes the pair count up front and does not check it, so this number must equal
        // the key and value pairs that follow. A mismatch would make the decoder stop early or run
        // out of data.
        p.pack_map(10);
        // The packer picks the shortest form that holds the value, whatever the method name says:
        // 12345 takes three bytes, not five.
        p.pack_uint8(0), p.pack_int32(12345);
        p.pack_uint8(1), p.pack(roomName);
        p.pack_uint8(2), p.pack_true();
        p.pack_uint8(3), p.pack_int64(1234567890123LL);
        p.pack_uint8(4), p.pack_int16(7);
        p.pack_uint8(5), p.pack_double(3.5);
        p.pack_uint8(6), p.pack_uint8(200);
        // A binary value is written in two calls, first the header with the length and then the
        // body; both must be given the same size.
        p.pack_uint8(7), p.pack_bin(static_cast<uint32_t>(kilobyte.size()));
        p.pack_bin_body(reinterpret_cast<char const*>(kilobyte.data()), static_cast<uint32_t>(kilobyte.size()));
        p.pack_uint8(8), p.pack_array(8);
        for (int v : smallInts)
            p.pack_int32(v);
        p.pack_uint8(9), p.pack_float(0.25f);
    }

    // Built once before main, so that packProperties(), which runs inside the timed loop, does not
    // spend time formatting strings. The serializer side likewise gets its keys ready-made, inside
    // the object built before its loop.
    std::vector<std::string> const propertyKeys = []
    {
        std::vector<std::string> k;
        for (int i = 0; i < 20; ++i)
            k.push_back(propertyKey(i));
        return k;
    }();
    std::vector<std::string> const propertyTexts = []
    {
        std::vector<std::string> t;
        for (int i = 0; i < 20; ++i)
            t.push_back(propertyText(i));
        return t;
    }();

    void packProperties(msgpack::packer<msgpack::sbuffer>& p)
    {
        p.pack_map(20);
        for (int i = 0; i < 20; ++i)
        {
            p.pack(propertyKeys[static_cast<std::size_t>(i)]);
            switch (i % 5)
            {
            case 0:
                p.pack_int32(i * 1000);
                break;
            case 1:
                p.pack(propertyTexts[static_cast<std::size_t>(i)]);
                break;
            case 2:
                if (i % 2 == 0)
                    p.pack_true();
                else
                    p.pack_false();
                break;
            case 3:
                p.pack_double(i * 0.5);
                break;
            default:
                p.pack_int64(i * 100000000000LL);
                break;
            }
        }
    }

    void packMessage(msgpack::packer<msgpack::sbuffer>& p)
    {
        p.pack_map(2);
        p.pack_uint8(245);
        // The array header fixes the element count, so each pass of the loop below must pack
        // exactly one value.
        p.pack_array(MESSAGE_ELEMENTS);
        for (int i = 0; i < MESSAGE_ELEMENTS; ++i)
        {
            switch (i % 4)
            {
            case 0:
                p.pack(messageText);
                break;
            case 1:
                p.pack_int32(i * 977);
                break;
            case 2:
                p.pack_double(i * 0.125);
                break;
            default:
                p.pack_bin(static_cast<uint32_t>(messageBytes.size()));
                p.pack_bin_body(reinterpret_cast<char const*>(messageBytes.data()),
                                static_cast<uint32_t>(messageBytes.size()));
                break;
            }
        }
        p.pack_uint8(254), p.pack_int32(3);
    }

    using Packer = void (*)(msgpack::packer<msgpack::sbuffer>&);

    // Pairs the two forms of one workload: make builds the object tree for the serializers, pack
    // writes the equivalent content straight to msgpack.
    struct Workload
    {
        Object (*make)();
        Packer pack;
    };

    // The run functions receive an index into this array, and workloadNames is read with the same
    // index. A new workload needs an entry in both, at the same position, and a higher bound in
    // the registration loop.
    Workload const workloads[] = {{params, packParams}, {properties, packProperties}, {message, packMessage}};
    char const* const workloadNames[] = {"Params", "Properties", "Message10K"};

    // ------------------------------------------------------------ runs

    template <typename Writer> std::vector<unsigned char> encoded(Object const& value)
    {
        Writer writer;
        writer.push(value, true);
        // Copies the written bytes out, because the writer is gone once this function returns.
        return std::vector<unsigned char>(writer.getData(), writer.getData() + writer.getDataOffset());
    }

    template <typename Writer> void encodeRun(benchmark::State& state, int workload)
    {
        // Built outside the loop, so the timing covers serialization and not the creation of the
        // payload.
        Object const value = workloads[workload].make();
        std::size_t size = 0;
        for (auto _ : state)
        {
            // A new writer per pass starts from an empty buffer, so the offset read below is the
            // size of one message. Its construction and destruction are part of the measured time,
            // as they are for the msgpack buffer.
            Writer writer;
            if (!writer.push(value, true))
                state.SkipWithError("push failed");
            size = static_cast<std::size_t>(writer.getDataOffset());
            benchmark::DoNotOptimize(writer.getData());
        }
        state.counters["bytes"] = static_cast<double>(size);
        // One iteration handles one message, so the items per second reported are messages per
        // second.
        state.SetItemsProcessed(state.iterations());
        // The library expects the total over the whole run: 1000 iterations of a 1200-byte message
        // count as 1200000 bytes.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    }

    template <typename Writer, typename Reader> void decodeRun(benchmark::State& state, int workload)
    {
        // The input is encoded once, before timing starts, with the writer of the same dialect as
        // the reader.
        std::vector<unsigned char> const data = encoded<Writer>(workloads[workload].make());
        for (auto _ : state)
        {
            // A new reader starts at the first byte again on each pass. The decoded object is also
            // local to the pass, so releasing it is timed too.
            Reader reader(data.data(), static_cast<int>(data.size()));
            Object out;
            if (!reader.pop(out))
                state.SkipWithError("pop failed");
            benchmark::DoNotOptimize(out.getData());
        }
        state.counters["bytes"] = static_cast<double>(data.size());
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    }

    void msgpackEncodeRun(benchmark::State& state, int workload)
    {
        std::size_t size = 0;
        for (auto _ : state)
        {
            msgpack::sbuffer buffer;
            msgpack::packer<msgpack::sbuffer> packer(buffer);
            workloads[workload].pack(packer);
            size = buffer.size();
            benchmark::DoNotOptimize(buffer.data());
        }
        state.counters["bytes"] = static_cast<double>(size);
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    }

    void msgpackDecodeRun(benchmark::State& state, int workload)
    {
        msgpack::sbuffer buffer;
        msgpack::packer<msgpack::sbuffer> packer(buffer);
        workloads[workload].pack(packer);
        for (auto _ : state)
        {
            // The handle owns the memory of the unpacked tree and frees it at the end of each
            // pass, matching the dialect runs, where the result is also destroyed inside the loop.
            msgpack::object_handle handle = msgpack::unpack(buffer.data(), buffer.size());
            benchmark::DoNotOptimize(handle.get().type);
        }
        state.counters["bytes"] = static_cast<double>(buffer.size());
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
    }

    using Helpers::DeserializerImplementationProtocol16;
    using Helpers::DeserializerImplementationProtocol18;
    using Helpers::SerializerImplementationProtocol16;
    using Helpers::SerializerImplementationProtocol18;

    // The protocol 18 reader takes an unsigned size.
    struct Reader18 : DeserializerImplementationProtocol18
    {
        // decodeRun() builds every reader from a pointer and an int, so this constructor lets one
        // template serve both dialects. The size comes from a vector and is never negative, which
        // keeps the cast exact.
        Reader18(unsigned char const* data, int size)
            : DeserializerImplementationProtocol18(data, static_cast<unsigned int>(size))
        {
        }
    };

    // The initializer runs the registration before main, as the benchmarks must exist by the time
    // main starts the run. Only the index w is bound; the workload itself is built later, when the
    // benchmark runs.
    bool const registered = []
    {
        for (int w = 0; w < 3; ++w)
        {
            std::string const base = workloadNames[w];
            // The suffixes matter: main finds the baseline by replacing everything from "_P1" with
            // "_Msgpack", so the names of one workload and direction must share the part before
            // it.
            benchmark::RegisterBenchmark((base + "_Encode_P16").c_str(), encodeRun<SerializerImplementationProtocol16>,
                                         w);
            benchmark::RegisterBenchmark((base + "_Encode_P18").c_str(), encodeRun<SerializerImplementationProtocol18>,
                                         w);
            benchmark::RegisterBenchmark((base + "_Encode_Msgpack").c_str(), msgpackEncodeRun, w);
            benchmark::RegisterBenchmark(
                (base + "_Decode_P16").c_str(),
                decodeRun<SerializerImplementationProtocol16, DeserializerImplementationProtocol16>, w);
            benchmark::RegisterBenchmark((base + "_Decode_P18").c_str(),
                                         decodeRun<SerializerImplementationProtocol18, Reader18>, w);
            benchmark::RegisterBenchmark((base + "_Decode_Msgpack").c_str(), msgpackDecodeRun, w);
        }
        return true;
    }();
} // namespace

int main(int argc, char** argv)
{
    (void)registered;
    // Each dialect run against msgpack on the same workload.
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        {
            // "Params_Encode_P16" becomes "Params_Encode_Msgpack". A name without "_P1", such as
            // the msgpack runs themselves, gives an empty string, meaning it has no baseline. A
            // further dialect whose suffix does not begin with "_P1" would get no baseline either.
            std::string::size_type at = name.rfind("_P1");
            return at == std::string::npos ? std::string() : name.substr(0, at) + "_Msgpack";
        },
        "dialect/msgpack", 28);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
