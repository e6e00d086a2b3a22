#pragma once

// Shared by the big-endian dialect tests: the writer and reader over exactly sized copies, and
// builders for arrays. Byte helpers, custom types and dictionary builders come from the compact
// dialect's test support.

#include <cstring>
#include <vector>

#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"
#include "test_protocol18_support.h"

namespace P16Test
{
    using namespace P18Test;

    inline Bytes encode16(Object const& value, bool setType = true, bool* ok = nullptr)
    {
        Helpers::SerializerImplementationProtocol16 writer;
        bool const result = writer.push(value, setType);
        if (ok)
            *ok = result;
        if (!writer.getData())
            return {};
        return Bytes(writer.getData(), writer.getData() + writer.getDataOffset());
    }

    // Reads one value from an exactly sized heap copy, so a read past the end trips the sanitizer.
    inline Decoded decode16(Bytes const& bytes)
    {
        Decoded d;
        unsigned char* copy = new unsigned char[bytes.size() ? bytes.size() : 1];
        if (!bytes.empty())
            std::memcpy(copy, bytes.data(), bytes.size());
        {
            Helpers::DeserializerImplementationProtocol16 reader(copy, static_cast<int>(bytes.size()));
            d.ok = reader.pop(d.value);
            d.position = reader.getReadPosition();
            d.size = static_cast<unsigned int>(bytes.size());
        }
        delete[] copy;
        return d;
    }

    template <typename T> Object array(std::vector<T> const& elements, unsigned char type, unsigned char custom = 0)
    {
        return Object(elements.data(), type, custom, static_cast<int>(elements.size()), true);
    }

    inline Object objects(std::vector<Object> const& elements)
    {
        return array(elements, TypeCode::OBJECT);
    }

    inline Object byteArray(Bytes const& v)
    {
        return Object(v.data(), static_cast<int>(v.size()), true);
    }

    // A rectangular two-dimensional array from its rows.
    template <typename T> Object array2(std::vector<std::vector<T>> const& rows, unsigned char type)
    {
        std::vector<T const*> pointers;
        for (auto const& r : rows)
            pointers.push_back(r.data());
        int const sizes[2] = {static_cast<int>(rows.size()), rows.empty() ? 0 : static_cast<int>(rows[0].size())};
        return Object(pointers.data(), type, 0, 2, sizes, true);
    }
} // namespace P16Test
