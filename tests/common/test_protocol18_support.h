/*
 * Builds values for the compact-dialect tests, runs them through the writer and reader, and helps
 * compare the results. The builders wrap C++ values in an Object, encode turns that into bytes,
 * and decode turns bytes back into an Object along with how far it read. Custom values go through
 * a blob class whose codes must be registered with registerBlobs first. Both encode and decode
 * report failure through a flag instead of asserting, so a test can also expect it.
 */
#pragma once

// Shared by the compact-dialect tests: byte helpers, a registered custom type that carries raw
// payload bytes, and builders for typed dictionaries.

#include <cstring>
#include <string>
#include <vector>

#include "ValueTestSupport.h"
#include "common/CustomType.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"
#include "common/Object.h"
#include "tests/testkit/Hex.h"

namespace P18Test
{
    using namespace Quarnel::Common;
    using Bytes = std::vector<unsigned char>;

    using Kestro::Testkit::hex;
    using Kestro::Testkit::toHex;

    // Holds its payload bytes as they came; 48 bytes of storage, so arrays step by more than 8.
    template <unsigned char N> class Blob : public CustomType<Blob<N>, N>
    {
    public:
        Blob() = default;
        Blob(Bytes const& bytes) { set(bytes.data(), bytes.size()); }
        Blob(Blob const&) = default;
        Blob& operator=(Blob const&) = default;

        using ToString::toString;
        // Appends to the given string instead of replacing its content.
        JString& toString(JString& retStr, bool = false) const override
        {
            return retStr += JString(toHex(bytes, length).c_str());
        }
        // The type code is checked first because the cast below is valid only for the same N. Only
        // the used bytes count, not the rest of the storage.
        bool compare(CustomTypeBase const& other) const override
        {
            if (other.getTypeCode() != N)
                return false;
            Blob const& o = static_cast<Blob const&>(other);
            return o.length == length && std::memcmp(o.bytes, bytes, length) == 0;
        }
        // The target must already be a Blob of the same N; the cast does not check it.
        void duplicate(CustomTypeBase* target) const override { *static_cast<Blob*>(target) = *this; }
        // Keeps the size exactly as passed in, even if negative or larger than the storage, so a
        // test can see what the reader handed over.
        void deserialize(unsigned char const* data, short size) override
        {
            set(data, size > 0 ? static_cast<std::size_t>(size) : 0);
            received = size;
        }
        short serialize(unsigned char* buffer) const override
        {
            // The forced size is returned without touching the buffer, so the reported length and
            // the bytes written can disagree on purpose.
            if (forcedSize != 0)
                return forcedSize;
            // A null buffer asks only for the size.
            if (buffer)
                std::memcpy(buffer, bytes, length);
            return static_cast<short>(length);
        }

        // Cuts the payload at the storage size: of 60 bytes the first 48 are kept. Nothing is
        // copied for size 0, so data may be null then.
        void set(unsigned char const* data, std::size_t size)
        {
            length = size < sizeof bytes ? static_cast<unsigned int>(size) : sizeof bytes;
            if (length)
                std::memcpy(bytes, data, length);
        }
        Bytes payload() const { return Bytes(bytes, bytes + length); }

        unsigned char bytes[48] = {};
        unsigned int length = 0;
        // Stays -1 until deserialize has run, which tells "not called" from a size of 0.
        short received = -1;
        // A size to report instead of the real one (tests of payloads a class gets wrong).
        short forcedSize = 0;
    };

    // Codes used by the tests; 200 stays unregistered.
    inline void registerBlobs()
    {
        // Each code is a class of its own and has to be registered separately.
        Blob<0>::constructClass();
        Blob<5>::constructClass();
        Blob<7>::constructClass();
        Blob<99>::constructClass();
        Blob<100>::constructClass();
        Blob<150>::constructClass();
    }

    template <unsigned char N> Object custom(Bytes const& payload)
    {
        Blob<N> blob(payload);
        return Object(&blob, TypeCode::CUSTOM, N, true);
    }

    // Nothing checks that T fits the type code, so each wrapper below must pair the code with the
    // C++ type of the right size, such as long long with LONG.
    template <typename T> Object scalar(T value, unsigned char type)
    {
        return Object(&value, type, 0, true);
    }
    inline Object b(unsigned char v)
    {
        return scalar(v, TypeCode::BYTE);
    }
    inline Object o(bool v)
    {
        return scalar(v, TypeCode::BOOLEAN);
    }
    inline Object k(short v)
    {
        return scalar(v, TypeCode::SHORT);
    }
    inline Object i32(int v)
    {
        return scalar(v, TypeCode::INTEGER);
    }
    inline Object i64(long long v)
    {
        return scalar(v, TypeCode::LONG);
    }
    inline Object f32(float v)
    {
        return scalar(v, TypeCode::FLOAT);
    }
    inline Object f64(double v)
    {
        return scalar(v, TypeCode::DOUBLE);
    }
    inline Object s(wchar_t const* text)
    {
        JString j(text);
        return Object(&j, TypeCode::STRING, 0, true);
    }
    inline Object str(JString const& j)
    {
        return Object(&j, TypeCode::STRING, 0, true);
    }

    // One nesting level of a dictionary's types. A level whose value is DICTIONARY must be
    // followed by another one describing that inner dictionary.
    struct Level
    {
        unsigned char key;
        unsigned char value;
        unsigned int dimensions;
    };

    // A dictionary with run-time types and the given entries in order.
    inline DictionaryBase dictionary(std::vector<Level> const& levels, unsigned char customType,
                                     std::vector<std::pair<Object, Object>> const& entries)
    {
        // The constructor takes three parallel arrays, so the levels are split up by field.
        std::vector<unsigned char> keys, values;
        std::vector<unsigned int> dims;
        for (auto const& l : levels)
        {
            keys.push_back(l.key);
            values.push_back(l.value);
            dims.push_back(l.dimensions);
        }
        // The number of levels is not passed on, so the last level must have a value type other
        // than DICTIONARY to end the chain.
        DictionaryBase d(keys.data(), values.data(), dims.data(), customType);
        // The const access is cast away to add entries as plain Objects; d itself is not const.
        Hashtable& table = const_cast<Hashtable&>(d.getHashtable());
        for (auto const& [key, value] : entries)
            table.putImplementation(key, value);
        return d;
    }

    inline Object dict(std::vector<Level> const& levels, unsigned char customType,
                       std::vector<std::pair<Object, Object>> const& entries)
    {
        DictionaryBase d = dictionary(levels, customType, entries);
        return Object(&d, TypeCode::DICTIONARY, 0, true);
    }

    inline Object hashtable(std::vector<std::pair<Object, Object>> const& entries)
    {
        Hashtable h;
        for (auto const& [key, value] : entries)
            h.putImplementation(key, value);
        return Object(&h, TypeCode::HASHTABLE, 0, true);
    }

    // Encodes one value with the compact writer.
    inline Bytes encode(Object const& value, bool setType = true, bool* ok = nullptr)
    {
        Helpers::SerializerImplementationProtocol18 writer;
        bool const result = writer.push(value, setType);
        if (ok)
            *ok = result;
        // On failure this returns whatever the writer's offset covers, so callers that care have
        // to look at ok.
        return Bytes(writer.getData(), writer.getData() + writer.getDataOffset());
    }

    // Reads one value from an exactly sized heap copy, so a read past the end trips the sanitizer.
    struct Decoded
    {
        bool ok = false;
        Object value;
        unsigned int position = 0;
        unsigned int size = 0;
    };

    inline Decoded decode(Bytes const& bytes)
    {
        Decoded d;
        // At least one byte is allocated, so that an empty input still has a real address, while
        // the reader is told the true size of 0.
        unsigned char* copy = new unsigned char[bytes.size() ? bytes.size() : 1];
        if (!bytes.empty())
            std::memcpy(copy, bytes.data(), bytes.size());
        {
            // The inner scope ends the reader before its buffer is deleted.
            Helpers::DeserializerImplementationProtocol18 reader(copy, static_cast<unsigned int>(bytes.size()));
            d.ok = reader.pop(d.value);
            d.position = reader.getReadPosition();
            d.size = static_cast<unsigned int>(bytes.size());
        }
        delete[] copy;
        return d;
    }

    // Type information of two dictionaries, level by level.
    inline bool sameTypes(DictionaryBase const& a, DictionaryBase const& b)
    {
        unsigned char const* ak = a.getKeyTypes();
        unsigned char const* bk = b.getKeyTypes();
        // Without key types on one side there is nothing to walk; the two then match only if both
        // are null.
        if (!ak || !bk)
            return ak == bk;
        for (unsigned int l = 0;; ++l)
        {
            if (ak[l] != bk[l] || a.getValueTypes()[l] != b.getValueTypes()[l] ||
                a.getValueDimensions()[l] != b.getValueDimensions()[l])
                return false;
            // Both value types were just found equal, so testing a's is enough to end the walk for
            // both.
            if (a.getValueTypes()[l] != TypeCode::DICTIONARY)
                break;
        }
        return a.getValueCustomType() == b.getValueCustomType();
    }

    // Does not check the type: the value must be a single dictionary, and the reference is valid
    // only as long as its data.
    inline DictionaryBase const& dictOf(Object const& value)
    {
        return *static_cast<DictionaryBase const*>(value.getData());
    }
} // namespace P18Test
