#pragma once

// Shared by the two dialects of the room service's value codec; not for other callers.

#include <string>
#include <unordered_map>
#include <vector>

#include "roomservice/MatchCodec.h"

namespace Kestro::RoomService
{
    struct MatchReader::State
    {
        std::uint8_t const* d;
        std::size_t n;
        std::size_t& pos;
        std::size_t& values;
        std::size_t& numbers;
        std::string& why;

        bool fail(std::string text)
        {
            if (why.empty())
                why = std::move(text);
            return false;
        }
        std::size_t left() const { return n - pos; }
        bool have(std::size_t k) const { return n - pos >= k; }
        bool byte(std::uint8_t& out)
        {
            if (pos >= n)
                return fail("the data ends inside a value");
            out = d[pos++];
            return true;
        }
        bool addValues(std::size_t k)
        {
            values += k;
            return values <= MatchLimits::VALUES || fail("too many values in one message");
        }
        bool addNumbers(std::size_t k)
        {
            numbers += k;
            return numbers <= MatchLimits::NUMBERS || fail("too many array elements in one message");
        }
    };

    namespace MatchCodec
    {
        bool read16(MatchReader::State& s, MatchValue& out, unsigned depth);
        bool read18(MatchReader::State& s, MatchValue& out, unsigned depth);
        bool write16(Bytes& out, MatchValue const& v);
        bool write18(Bytes& out, MatchValue const& v);

        // Fills a table or dictionary by the model's rule (a null key is dropped, an equal key
        // replaces its entry in place) in linear time for keys of plain values.
        class TableFill
        {
        public:
            explicit TableFill(MatchValue& table) : mTable(table) {}
            bool add(MatchReader::State& s, MatchValue key, MatchValue value);

        private:
            MatchValue& mTable;
            std::unordered_map<std::string, std::size_t> mIndex;
            std::vector<std::size_t> mLoose; // entries whose keys have no canonical bytes
        };
    } // namespace MatchCodec
} // namespace Kestro::RoomService
