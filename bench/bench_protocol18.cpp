// Compact dialect throughput: a typical operation's parameters, a property table, and many small
// pushes into one buffer (the growth pattern of a large message).

#include <benchmark/benchmark.h>

#include <vector>

#include "common/Dictionary.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"
#include "common/Object.h"

using namespace Quarnel::Common;

namespace
{
    // The type code is passed beside the value and the compiler cannot check the pair, so T has to
    // match it: an int goes with INTEGER, a double with DOUBLE, a bool with BOOLEAN.
    template <typename T> Object value(T v, unsigned char type)
    {
        return Object(&v, type, 0, true);
    }

    // Ten parameters keyed by byte, one of them a 1 KB byte array.
    Object parameters()
    {
        Dictionary<unsigned char, Object> d;
        std::vector<unsigned char> bytes(1024, 0x5A);
        // The cast gives the key the dictionary's own key type; a bare 245 is an int.
        d.put(static_cast<unsigned char>(245), Object(bytes.data(), static_cast<int>(bytes.size()), true));
        // Keys 0 to 8 hold 0, 1000 and so on up to 8000; with key 245 that makes the ten.
        for (unsigned char k = 0; k < 9; ++k)
            d.put(k, value(static_cast<int>(k) * 1000, TypeCode::INTEGER));
        return Object(&d, TypeCode::DICTIONARY, 0, true);
    }

    // Twenty string-keyed properties of mixed types.
    Object properties()
    {
        // The remainder by 3 spreads the types: seven doubles (i = 0, 3, ..., 18), seven booleans
        // (1, 4, ..., 19) and six strings (2, 5, ..., 17).
        Hashtable h;
        for (int i = 0; i < 20; ++i)
        {
            JString number;
            number = i;
            JString key = JString(L"property") + number;
            if (i % 3 == 0)
                h.put(key, value(i * 3.5, TypeCode::DOUBLE));
            else if (i % 3 == 1)
                h.put(key, value(i % 2 == 0, TypeCode::BOOLEAN));
            else
            {
                JString text(L"value text");
                h.put(key, Object(&text, TypeCode::STRING, 0, true));
            }
        }
        return Object(&h, TypeCode::HASHTABLE, 0, true);
    }

    void encode(benchmark::State& state, Object const& v)
    {
        std::size_t bytes = 0;
        for (auto _ : state)
        {
            // A fresh writer per round starts each pass from an empty buffer, so the growth of
            // that buffer is part of the time.
            Helpers::SerializerImplementationProtocol18 writer;
            writer.push(v, true);
            bytes += static_cast<std::size_t>(writer.getDataOffset());
            benchmark::DoNotOptimize(writer.getData());
        }
        // The library wants the total over all rounds, hence the running sum rather than the size
        // of one message.
        state.SetBytesProcessed(static_cast<long long>(bytes));
    }

    void decode(benchmark::State& state, Object const& v)
    {
        // Encoding happens once, before the timed loop. The writer has to live through the loop
        // because each reader is given its buffer.
        Helpers::SerializerImplementationProtocol18 writer;
        writer.push(v, true);
        for (auto _ : state)
        {
            // A new reader per round starts at the first byte again.
            Helpers::DeserializerImplementationProtocol18 reader(writer.getData(),
                                                                 static_cast<unsigned int>(writer.getDataOffset()));
            Object out;
            benchmark::DoNotOptimize(reader.pop(out));
        }
        state.SetBytesProcessed(static_cast<long long>(state.iterations()) * writer.getDataOffset());
    }

    void BM_EncodeParameters(benchmark::State& state)
    {
        // The argument is built before encode starts its loop, so building the table is not timed.
        encode(state, parameters());
    }
    void BM_DecodeParameters(benchmark::State& state)
    {
        decode(state, parameters());
    }
    void BM_EncodeProperties(benchmark::State& state)
    {
        encode(state, properties());
    }
    void BM_DecodeProperties(benchmark::State& state)
    {
        decode(state, properties());
    }

    // The client's request of a small operation: code, count, one key and a 100-byte array.
    std::vector<unsigned char> const smallPayload(100, 0x5A);

    // Kept out of line so that the loop times a real call. The returned size gives the caller a
    // result to hand to DoNotOptimize.
    [[gnu::noinline]] int writeSmallOperation(Object const& payload)
    {
        Helpers::SerializerImplementationProtocol18 writer;
        // The code, the count and the key go in with false; the payload goes in with true, as the
        // values do that decode pops again.
        writer.push(static_cast<unsigned char>(200), false);
        writer.push(static_cast<unsigned char>(1), false);
        writer.push(static_cast<unsigned char>(245), false);
        writer.push(payload, true);
        benchmark::DoNotOptimize(writer.getData());
        return writer.getDataOffset();
    }

    // Its response as the client reads it: code, return code, debug message, count, key, value.
    [[gnu::noinline]] bool readSmallResponse(unsigned char const* data, unsigned int size)
    {
        Helpers::DeserializerImplementationProtocol18 reader(data, size);
        // The results are dropped: these two reads only move the reader past the code and the
        // two-byte return code to the message.
        reader.readByte();
        reader.readShort();
        Object message;
        bool ok = reader.pop(message);
        unsigned char const count = reader.readByte();
        // A failed pop clears ok and ends the loop, so no further entry is read from a position
        // that may be wrong.
        for (unsigned char i = 0; ok && i < count; ++i)
        {
            reader.readByte();
            Object value;
            ok = reader.pop(value);
            benchmark::DoNotOptimize(value.getData());
        }
        return ok;
    }

    void BM_WriteSmallOperation(benchmark::State& state)
    {
        Object const payload(smallPayload.data(), static_cast<int>(smallPayload.size()), true);
        for (auto _ : state)
            benchmark::DoNotOptimize(writeSmallOperation(payload));
        state.SetItemsProcessed(state.iterations());
    }

    void BM_ReadSmallResponse(benchmark::State& state)
    {
        // Byte by byte: 200 is the code, 0 0 the return code, 8 the message, 1 the count and 245
        // the key; 0x43 and 100 lead the value, whose 100 bytes are appended below.
        std::vector<unsigned char> response = {200, 0, 0, 8, 1, 245, 0x43, 100};
        response.insert(response.end(), smallPayload.begin(), smallPayload.end());
        for (auto _ : state)
            benchmark::DoNotOptimize(readSmallResponse(response.data(), static_cast<unsigned int>(response.size())));
        state.SetItemsProcessed(state.iterations());
    }

    void BM_ManySmallPushes(benchmark::State& state)
    {
        int const n = static_cast<int>(state.range(0));
        for (auto _ : state)
        {
            Helpers::SerializerImplementationProtocol18 writer;
            for (int i = 0; i < n; ++i)
                writer.push(i, true);
            benchmark::DoNotOptimize(writer.getData());
        }
        // Counting pushes rather than rounds makes the rates for 100, 1000 and 10000 pushes
        // comparable.
        state.SetItemsProcessed(state.iterations() * n);
    }
} // namespace

BENCHMARK(BM_EncodeParameters);
BENCHMARK(BM_DecodeParameters);
BENCHMARK(BM_EncodeProperties);
BENCHMARK(BM_DecodeProperties);
BENCHMARK(BM_WriteSmallOperation);
BENCHMARK(BM_ReadSmallResponse);
BENCHMARK(BM_ManySmallPushes)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK_MAIN();
