/*
 * Converts recursively between the foundation's tagged Objects and the session's variant values,
 * in both directions. The four functions at the end start toValue, tableToMap, toObject or
 * mapToTable at depth 0; these call each other for nested arrays, tables and dictionaries, and
 * give up beyond MaxValueNesting. One element without a counterpart fails the whole conversion,
 * and results are built in locals and moved out at the end, so a failed call leaves the caller's
 * target as it was. Both directions first check cheaply whether keys could collide and merge
 * repeated ones only then.
 */
#include "session/ValueConversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "common/Dictionary.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/Utf8Wire.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"
#include "common/TypeCode.h"
#include "session/CustomPassThrough.h"
#include "session/ToStringType.h"

namespace SorvicCore::Matchmaking
{
    namespace
    {
        using namespace Quarnel::Common;
        namespace Codes = Quarnel::Common::TypeCode;
        using MemoryManagement::allocateArray;

        // Texts longer than this cannot become a JString's counted length.
        constexpr std::size_t MaxTextBytes = std::numeric_limits<int>::max();

        // ---- foundation to session ----

        // Appends entries with the result of Set one by one: a repeated key keeps its first place
        // and takes the later value. Past a few entries the keys are found through a hash index.
        template <typename M> class Builder
        {
        public:
            // The index holds positions, not keys, and its hash and equality read the keys through
            // a pointer to the vector. The vector may therefore grow and reallocate, but map must
            // outlive the Builder and nothing else may change its keys meanwhile.
            explicit Builder(M& map) : mMap(map), mIndex(0, Hash{&map.Keys}, Same{&map.Keys}) {}

            // Returns false only for a dictionary key of the wrong alternative, before anything
            // has changed. Otherwise Keys and Values grow together or not at all, even when an
            // allocation throws.
            bool put(SorvicKey&& key, SorvicValue&& value)
            {
                if constexpr (std::is_same_v<M, SorvicDictionary>)
                    if (key.index() != mMap.KeyType)
                        return false;
                std::size_t const position = mMap.Keys.size();
                if (position < IndexFrom)
                {
                    // Short maps are searched key by key. Putting a, b and then a again leaves the
                    // order a, b with the second value for a.
                    if (SorvicValue* existing = mMap.Find(key))
                        *existing = std::move(value);
                    else
                        append(std::move(key), std::move(value));
                    return true;
                }
                // The first put that finds 16 entries indexes all of them; from then on the index
                // is never empty and each new entry adds itself below.
                if (mIndex.empty())
                    for (std::size_t i = 0; i < position; ++i)
                        mIndex.insert(i);
                // The key is looked up from its place at the end, and taken back when present.
                mMap.Keys.push_back(std::move(key));
                auto const found = mIndex.find(position);
                if (found != mIndex.end())
                {
                    mMap.Values[*found] = std::move(value);
                    mMap.Keys.pop_back();
                    return true;
                }
                try
                {
                    mMap.Values.push_back(std::move(value));
                    mIndex.insert(position);
                }
                catch (...)
                {
                    // When appending the value threw, Values still has position elements and only
                    // the key is taken back; when the index insert threw, both are.
                    if (mMap.Values.size() > position)
                        mMap.Values.pop_back();
                    mMap.Keys.pop_back();
                    throw;
                }
                return true;
            }

        private:
            static constexpr std::size_t IndexFrom = 16;

            struct Hash
            {
                std::vector<SorvicKey> const* keys;
                std::size_t operator()(std::size_t i) const { return std::hash<SorvicKey>()((*keys)[i]); }
            };
            // Key equality: a NaN key matches nothing, not even its own entry.
            struct Same
            {
                std::vector<SorvicKey> const* keys;
                bool operator()(std::size_t a, std::size_t b) const { return (*keys)[a] == (*keys)[b]; }
            };

            void append(SorvicKey&& key, SorvicValue&& value)
            {
                mMap.Keys.push_back(std::move(key));
                try
                {
                    mMap.Values.push_back(std::move(value));
                }
                catch (...)
                {
                    mMap.Keys.pop_back();
                    throw;
                }
            }

            M& mMap;
            std::unordered_set<std::size_t, Hash, Same> mIndex;
        };

        // T must be the type stored under the object's code: it sets how many bytes are read and
        // which alternative out then holds. memcpy makes no demand on the alignment of data.
        template <typename T> bool readScalar(Object const& object, SorvicValue& out)
        {
            void const* data = object.getData();
            if (!data)
                return false;
            T value;
            std::memcpy(&value, data, sizeof value);
            out = value;
            return true;
        }

        template <typename T> void readArray(void const* data, int count, SorvicValue& out)
        {
            std::vector<T> values(static_cast<std::size_t>(count));
            // An empty array may come with a null data pointer, which memcpy must not be given
            // even for zero bytes.
            if (count)
                std::memcpy(values.data(), data, sizeof(T) * static_cast<std::size_t>(count));
            out = std::move(values);
        }

        // The UTF-8 form of text, as ToStringType gives it. suspect is set when the text holds a
        // code unit from U+D800 up: only such units (no Unicode scalar value, they become
        // U+FFFD) can make two different texts give the same bytes.
        std::u8string toText(JString const& text, bool& suspect)
        {
            unsigned int const length = text.length();
            // One byte per unit is exactly right for ASCII and only a first guess otherwise:
            // U+00E9 needs two bytes, so the slower path below sizes the text again and overwrites
            // whatever was copied.
            std::u8string out(length, u8'\0');
            // ASCII units are their own bytes.
            if (length == 0 || Helpers::Utf8Wire::copyAscii(text, reinterpret_cast<unsigned char*>(out.data())))
                return out;
            wchar_t const* units = text.cstr();
            // The test is wider than needed: U+E000 or a real U+FFFD converts without loss but is
            // marked as well. U+FFFD has to be, since a lone surrogate in another key ends as the
            // same bytes. A false alarm only costs entriesTo its merging pass. suspect is set here
            // but never cleared, so one flag can gather the findings of many keys.
            for (unsigned int i = 0; i < length && !suspect; ++i)
                suspect = static_cast<std::uint32_t>(units[i]) >= 0xD800;
            out.resize(Helpers::Utf8Wire::size(text));
            Helpers::Utf8Wire::encode(text, reinterpret_cast<unsigned char*>(out.data()));
            return out;
        }

        std::u8string toText(JString const& text)
        {
            bool suspect = false;
            return toText(text, suspect);
        }

        // Sets the text alternative of out (a key or a value) to the UTF-8 form of text. A short
        // ASCII text is narrowed on the stack and copied once into its place.
        template <typename V> void emplaceText(JString const& text, V& out, bool& suspect)
        {
            unsigned int const length = text.length();
            unsigned char local[32];
            // Up to 32 ASCII units take the stack path. suspect stays untouched there, as ASCII
            // converts without loss. A short text with any other unit goes through toText like a
            // long one.
            if (length <= sizeof local && (length == 0 || Helpers::Utf8Wire::copyAscii(text, local)))
                out.template emplace<std::u8string>(reinterpret_cast<char8_t const*>(local), length);
            else
                out.template emplace<std::u8string>(toText(text, suspect));
        }

        // Accepts single values of the seven key types only; an array, a null, a boolean or an
        // object without data gives false, which fails the table that holds the key.
        bool toKey(Object const& object, SorvicKey& key, bool& suspect)
        {
            if (object.getDimensions() != 0)
                return false;
            void const* data = object.getData();
            if (!data)
                return false;
            auto scalar = [&](auto typed)
            {
                std::memcpy(&typed, data, sizeof typed);
                key = typed;
                return true;
            };
            switch (object.getType())
            {
            case Codes::BYTE:
                return scalar(std::uint8_t());
            case Codes::SHORT:
                return scalar(std::int16_t());
            case Codes::INTEGER:
                return scalar(std::int32_t());
            case Codes::LONG:
                return scalar(std::int64_t());
            case Codes::FLOAT:
                return scalar(float());
            case Codes::DOUBLE:
                return scalar(double());
            case Codes::STRING:
                emplaceText(*static_cast<JString const*>(data), key, suspect);
                return true;
            default:
                return false;
            }
        }

        bool toValue(Object const& object, SorvicValue& out, unsigned int depth);

        // Foundation keys are unique by their own equality, which matches SorvicKey equality for
        // numbers; only texts whose conversion may have lost something (see toText) can collide.
        // The entries of a foundation table (or a dictionary's) in its order. Without suspected
        // keys they are appended as they come; otherwise they go through insert-or-assign.
        template <typename M> bool entriesTo(Hashtable const& table, M& out, unsigned int depth)
        {
            JVector<Object> const& keys = table.getKeys();
            unsigned int const n = table.getSize();
            if (keys.getSize() != n)
                return false;
            bool suspect = false;
            // With room for n entries reserved, no append moves the vectors' contents, and each
            // key is filled where it will stay. On false the entries so far remain in out, so
            // callers pass a local.
            out.Keys.reserve(n);
            out.Values.reserve(n);
            for (unsigned int i = 0; i < n; ++i)
            {
                SorvicKey& key = out.Keys.emplace_back();
                if (!toKey(keys[i], key, suspect))
                    return false;
                if constexpr (std::is_same_v<M, SorvicDictionary>)
                    if (key.index() != out.KeyType)
                        return false;
                out.Values.emplace_back();
                // Entries lie one level below their table: those of a top-level table are
                // converted at depth 1.
                if (!toValue(table[i], out.Values.back(), depth + 1))
                    return false;
            }
            if (!suspect)
                return true;
            // Example: the keys U+D800 and U+FFFD differ in the foundation, but both become U+FFFD
            // here. The merged map then has one such key, at the first one's place, with the
            // second one's value.
            M merged;
            merged.Keys.reserve(n);
            merged.Values.reserve(n);
            // put compares each key with KeyType, so it must be set before the first call. The
            // result of put can be ignored below because the loop above has already checked the
            // alternatives.
            if constexpr (std::is_same_v<M, SorvicDictionary>)
                merged.KeyType = out.KeyType;
            Builder<M> builder(merged);
            for (unsigned int i = 0; i < n; ++i)
                builder.put(std::move(out.Keys[i]), std::move(out.Values[i]));
            out = std::move(merged);
            return true;
        }

        bool tableToMap(Hashtable const& table, SorvicMap& out, unsigned int depth)
        {
            SorvicMap map;
            if (!entriesTo(table, map, depth))
                return false;
            out = std::move(map);
            return true;
        }

        bool dictionaryToValue(DictionaryBase const& dictionary, SorvicValue& out, unsigned int depth)
        {
            unsigned char const* keyTypes = dictionary.getKeyTypes();
            if (!keyTypes)
                return false;
            // The position in this list is the key's alternative in SorvicKey, so the order must
            // agree with keyObject and dictionaryToObject: STRING is last and gives 6.
            static constexpr unsigned char order[] = {Codes::BYTE, Codes::SHORT, Codes::INTEGER, Codes::LONG,
                                                      Codes::FLOAT, Codes::DOUBLE, Codes::STRING};
            SorvicDictionary result;
            // 7 is one past the last alternative and stands for no match; a dictionary whose key
            // code is not in the list is refused below, before its entries are read.
            result.KeyType = 7;
            for (unsigned char k = 0; k < 7; ++k)
                if (order[k] == keyTypes[0])
                    result.KeyType = k;
            if (result.KeyType > 6 || !entriesTo(dictionary.getHashtable(), result, depth))
                return false;
            out = std::move(result);
            return true;
        }

        bool arrayToValue(Object const& object, SorvicValue& out, unsigned int depth)
        {
            int const count = object.getSizes()[0];
            void const* data = object.getData();
            // A null pointer is accepted for an empty array only. From here on count is not
            // negative, which the casts to size_t rely on.
            if (count < 0 || (count > 0 && !data))
                return false;
            auto const n = static_cast<std::size_t>(count);
            switch (object.getType())
            {
            case Codes::BYTE:
                readArray<std::uint8_t>(data, count, out);
                return true;
            case Codes::SHORT:
                readArray<std::int16_t>(data, count, out);
                return true;
            case Codes::INTEGER:
                readArray<std::int32_t>(data, count, out);
                return true;
            case Codes::LONG:
                readArray<std::int64_t>(data, count, out);
                return true;
            case Codes::FLOAT:
                readArray<float>(data, count, out);
                return true;
            case Codes::DOUBLE:
                readArray<double>(data, count, out);
                return true;
            case Codes::BOOLEAN:
            {
                std::vector<bool> values(n);
                auto const* bytes = static_cast<unsigned char const*>(data);
                // vector<bool> packs its elements, so they are set one at a time. Only a byte of
                // exactly 1 is true here: a stored 2 gives false, whereas a single boolean holding
                // 2 reads as true.
                for (std::size_t i = 0; i < n; ++i)
                    values[i] = bytes[i] == 1;
                out = std::move(values);
                return true;
            }
            case Codes::STRING:
            {
                std::vector<std::u8string> values;
                values.reserve(n);
                auto const* texts = static_cast<JString const*>(data);
                for (std::size_t i = 0; i < n; ++i)
                    values.push_back(toText(texts[i]));
                out = std::move(values);
                return true;
            }
            case Codes::OBJECT:
            {
                std::vector<SorvicValue> values(n);
                auto const* elements = static_cast<Object const*>(data);
                // values already holds n null entries, each replaced in place. One element that
                // fails drops the whole array, and depth grows so that arrays inside arrays count
                // towards the limit.
                for (std::size_t i = 0; i < n; ++i)
                    if (!toValue(elements[i], values[i], depth + 1))
                        return false;
                out = std::move(values);
                return true;
            }
            case Codes::HASHTABLE:
            {
                // The session values have no vector of maps, so an array of tables becomes a list
                // of values that each hold a map. toObject sends such a list back as an array of
                // Objects, not as an array of tables.
                std::vector<SorvicValue> values(n);
                auto const* tables = static_cast<Hashtable const*>(data);
                for (std::size_t i = 0; i < n; ++i)
                {
                    SorvicMap map;
                    if (!tableToMap(tables[i], map, depth + 1))
                        return false;
                    values[i] = std::move(map);
                }
                out = std::move(values);
                return true;
            }
            case Codes::CUSTOM:
            {
                std::vector<SorvicValue> values;
                if (!ReadCustomArray(object, values))
                    return false;
                out = std::move(values);
                return true;
            }
            default:
                return false;
            }
        }

        // Writes out only on success (callers hand a fresh value or discard it on false).
        bool toValue(Object const& object, SorvicValue& out, unsigned int depth)
        {
            // Checked before anything is read, so nesting deeper than MaxValueNesting ends in
            // false rather than in unbounded recursion. A value at exactly the limit still
            // converts.
            if (depth > MaxValueNesting)
                return false;
            unsigned int const dimensions = object.getDimensions();
            if (dimensions == 1)
                return arrayToValue(object, out, depth);
            if (dimensions != 0)
                return false;
            switch (object.getType())
            {
            case Codes::EG_NULL:
            case 0:
                out = std::monostate();
                return true;
            case Codes::BOOLEAN:
            {
                // Read as its byte: any stored value but 0 is true.
                SorvicValue byte;
                // Copying the byte straight into a bool would be undefined for anything but 0 and
                // 1, so it is read as a number and compared.
                if (!readScalar<std::uint8_t>(object, byte))
                    return false;
                out = std::get<std::uint8_t>(byte) != 0;
                return true;
            }
            case Codes::BYTE:
                return readScalar<std::uint8_t>(object, out);
            case Codes::SHORT:
                return readScalar<std::int16_t>(object, out);
            case Codes::INTEGER:
                return readScalar<std::int32_t>(object, out);
            case Codes::LONG:
                return readScalar<std::int64_t>(object, out);
            case Codes::FLOAT:
                return readScalar<float>(object, out);
            case Codes::DOUBLE:
                return readScalar<double>(object, out);
            case Codes::STRING:
            {
                void const* data = object.getData();
                if (!data)
                    return false;
                bool suspect = false;
                emplaceText(*static_cast<JString const*>(data), out.AsVariant(), suspect);
                return true;
            }
            case Codes::HASHTABLE:
            {
                void const* data = object.getData();
                SorvicMap map;
                // depth is passed on unchanged, since entriesTo adds the level for the entries. A
                // map within a map therefore costs one level, not two.
                if (!data || !tableToMap(*static_cast<Hashtable const*>(data), map, depth))
                    return false;
                out = std::move(map);
                return true;
            }
            case Codes::DICTIONARY:
            {
                void const* data = object.getData();
                return data && dictionaryToValue(*static_cast<DictionaryBase const*>(data), out, depth);
            }
            case Codes::CUSTOM:
            {
                SorvicCustom custom;
                if (!ReadCustomObject(object, custom))
                    return false;
                out = std::move(custom);
                return true;
            }
            default:
                return false;
            }
        }

        // ---- session to foundation ----

        // A count-prefixed block of the JStrings of texts, each built once from its UTF-8 bytes;
        // null when a text is too long to count. ascii: the texts are known to be ASCII.
        template <typename Text> JString* newTexts(Text const* texts, std::size_t n, bool ascii = false)
        {
            for (std::size_t i = 0; i < n; ++i)
                if (texts[i].size() > MaxTextBytes)
                    return nullptr;
            // This is raw storage with room for a count in front and no JString constructed yet;
            // built counts how many are, which is all the cleanup may destroy.
            JString* block = MemoryManagement::allocateArrayStorage<JString>(n);
            if (!block)
                return nullptr;
            std::size_t built = 0;
            try
            {
                for (; built < n; ++built)
                    if (ascii)
                        ::new (static_cast<void*>(block + built)) JString(JString::fromASCIICharacters(
                            reinterpret_cast<char const*>(texts[built].data()),
                            static_cast<unsigned int>(texts[built].size())));
                    else
                        Helpers::Utf8Wire::decodeNew(reinterpret_cast<unsigned char const*>(texts[built].data()),
                                                     static_cast<unsigned int>(texts[built].size()), block + built);
            }
            catch (...)
            {
                // Only the JStrings already built are destroyed, last first. The storage itself
                // begins ARRAY_COUNT_SIZE bytes before block, where the count lies, so that
                // address is the one to free.
                while (built > 0)
                    block[--built].~JString();
                MemoryManagement::QL_FREE(reinterpret_cast<unsigned char*>(block) - MemoryManagement::ARRAY_COUNT_SIZE);
                throw;
            }
            return block;
        }

        // The values below are built in out, a null value that owns nothing (fresh in every caller),
        // without a temporary to move from.

        // A single text value or key.
        bool makeText(std::u8string const& text, Object& out, bool ascii = false)
        {
            JString* block = newTexts(&text, 1, ascii);
            if (!block)
                return false;
            // The last argument false hands the new block over to out; makeScalar and makeArray
            // pass true because they point at memory of the caller that out must copy.
            out.setWithoutCleanup(block, Codes::STRING, 0, false);
            return true;
        }

        template <typename T> void makeScalar(T value, unsigned char code, Object& out)
        {
            out.setWithoutCleanup(&value, code, 0, true);
        }

        template <typename T> void makeArray(std::vector<T> const& values, unsigned char code, Object& out)
        {
            // Passing null makes every empty array look the same whatever data() returns, and
            // arrayToValue accepts it. The cast to int needs a size already checked with
            // fitsCount.
            out.setWithoutCleanup(values.empty() ? nullptr : values.data(), code, 0, static_cast<int>(values.size()),
                                  true);
        }

        bool fitsCount(std::size_t n)
        {
            return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
        }

        template <typename T> bool makeArrayIfFits(std::vector<T> const& values, unsigned char code, Object& out)
        {
            if (!fitsCount(values.size()))
                return false;
            makeArray(values, code, out);
            return true;
        }

        bool toObject(SorvicValue const& value, Object& out, unsigned int depth);

        // The key Object of a session key, in the table's key form. ascii: a text key is known to
        // be ASCII.
        bool keyObject(SorvicKey const& key, Object& out, bool ascii = false)
        {
            // The case numbers are the alternatives of SorvicKey, in the order that
            // dictionaryToValue's list uses; the default is the text, 6. The casts name the
            // foundation's own integer types, which need not be the same types as the fixed-width
            // ones.
            switch (key.index())
            {
            case 0:
                makeScalar(static_cast<unsigned char>(std::get<0>(key)), Codes::BYTE, out);
                return true;
            case 1:
                makeScalar(static_cast<short>(std::get<1>(key)), Codes::SHORT, out);
                return true;
            case 2:
                makeScalar(static_cast<int>(std::get<2>(key)), Codes::INTEGER, out);
                return true;
            case 3:
                makeScalar(static_cast<long long>(std::get<3>(key)), Codes::LONG, out);
                return true;
            case 4:
                makeScalar(std::get<4>(key), Codes::FLOAT, out);
                return true;
            case 5:
                makeScalar(std::get<5>(key), Codes::DOUBLE, out);
                return true;
            default:
                return makeText(std::get<6>(key), out, ascii);
            }
        }

        // A hash that equal keys share (numbers by value, -0.0 as 0.0). False for a text that is
        // not ASCII without a NUL: only such a text is its own JString units, so that two
        // different ones stay different keys (a NUL ends a JString comparison, and bytes that are
        // no UTF-8 become U+FFFD).
        inline bool distinctKeyHash(SorvicKey const& key, std::uint64_t& hash)
        {
            constexpr std::uint64_t prime = 0x100000001B3ull;
            if (key.index() != 6)
            {
                std::uint64_t bits = 0;
                switch (key.index())
                {
                case 0:
                    bits = std::get<0>(key);
                    break;
                case 1:
                    bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::get<1>(key)));
                    break;
                case 2:
                    bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::get<2>(key)));
                    break;
                case 3:
                    bits = static_cast<std::uint64_t>(std::get<3>(key));
                    break;
                default:
                {
                    double wide = key.index() == 4 ? static_cast<double>(std::get<4>(key)) : std::get<5>(key);
                    // This looks idle but turns -0.0, which compares equal to 0.0 yet has other
                    // bits, into 0.0; without it two equal keys could land in different slots and
                    // the repeat would go unseen. NaN needs no such care, as it equals nothing.
                    if (wide == 0.0)
                        wide = 0.0;
                    std::memcpy(&bits, &wide, sizeof bits);
                    break;
                }
                }
                hash = (bits ^ key.index()) * prime;
                return true;
            }
            std::u8string const& text = *std::get_if<6>(&key);
            auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
            std::size_t const size = text.size();
            // seen gathers every bit of the text, so a top bit left in it means a byte of 0x80 or
            // more; zero gathers the marks of NUL bytes. Both are tested once at the end instead
            // of once per word.
            std::uint64_t seen = 0;
            std::uint64_t zero = 0;
            std::uint64_t h = 0xCBF29CE484222325ull ^ size;
            // A zero byte in word sets the top bit of its byte in (word - 0x01...) & ~word.
            auto add = [&](std::uint64_t word)
            {
                seen |= word;
                // For 0x00 the difference is 0xFF and the top bit stays; for 'a', 0x61, it is 0x60
                // with the top bit clear. A borrow out of a zero byte can mark its neighbour too,
                // but then a NUL was there anyway.
                zero |= (word - 0x0101010101010101ull) & ~word;
                h = (h ^ word) * prime;
            };
            if (size >= 8)
            {
                // The last word overlaps the one before it.
                for (std::size_t i = 0; size - i > 8; i += 8)
                {
                    std::uint64_t word;
                    std::memcpy(&word, bytes + i, sizeof word);
                    add(word);
                }
                // For 11 bytes the loop reads bytes 0 to 7 and this reads 3 to 10; for exactly 8
                // the loop does not run and this reads the whole text. No read goes past the end,
                // and equal texts overlap alike, so they still hash alike.
                std::uint64_t word;
                std::memcpy(&word, bytes + size - 8, sizeof word);
                add(word);
            }
            else
            {
                // size is 0 to 7 here, so the shift in the last step stays below 64. For 3 bytes
                // it is 24, and the other five bytes get 0x01, which counts neither as NUL nor as
                // non-ASCII. The empty text passes as well.
                std::uint64_t word = 0;
                std::memcpy(&word, bytes, size);
                // Bytes past the text are no NUL of it.
                add(word | (~0ull << (8 * size) & 0x0101010101010101ull));
            }
            // The high half of the products folded down: every byte counts in the slot.
            hash = h ^ (h >> 32);
            return ((seen | zero) & 0x8080808080808080ull) == 0;
        }

        // Whether the keys of map are sure to become distinct key Objects, so that the table needs
        // no search for repeated keys: every text is plain ASCII (above) and no two keys are equal
        // (SorvicKey ==, which for numbers is what Object == says of their codes: NaN unequal to
        // everything, -0.0 equal to 0.0).
        template <typename M> bool keysDistinct(M const& map)
        {
            std::vector<SorvicKey> const& keys = map.Keys;
            std::size_t const n = keys.size();
            unsigned int bits = 4;
            // The slot count is a power of two, at least 16 and at least twice n: 10 keys give 32
            // slots. At most half are ever filled, so the probing below always meets an empty one
            // and ends.
            while ((std::size_t{1} << bits) < 2 * n)
                ++bits;
            std::size_t const mask = (std::size_t{1} << bits) - 1;
            // Slots hold index + 1; small tables keep them on the stack.
            std::uint32_t local[64];
            std::unique_ptr<std::uint32_t[]> heap;
            std::uint32_t* slots = local;
            // Up to 32 keys need at most 64 slots and stay in local; 33 keys need 128 and go to
            // the heap.
            if (mask >= std::size(local))
            {
                // make_unique clears the array, as fill_n does for local: 0 has to mean empty,
                // which is why slots hold index + 1.
                heap = std::make_unique<std::uint32_t[]>(mask + 1);
                slots = heap.get();
            }
            else
                std::fill_n(slots, mask + 1, 0u);
            for (std::size_t i = 0; i < n; ++i)
            {
                std::uint64_t hash = 0;
                // False means only that distinctness could not be shown, not that a key repeats.
                // The caller then merges, so a needless false costs time, while a wrong true would
                // leave repeated keys in the table.
                if (!distinctKeyHash(keys[i], hash))
                    return false;
                // The high bits of a multiplicative mix.
                std::uint64_t const mixed = hash * 0x9E3779B97F4A7C15ull;
                // bits is at least 4, so the shift is at most 60 and yields a slot number from 0
                // to mask. A slot taken by a different key moves the search on by one, wrapping at
                // the end.
                for (std::size_t at = static_cast<std::size_t>(mixed >> (64 - bits));; at = (at + 1) & mask)
                {
                    if (!slots[at])
                    {
                        slots[at] = static_cast<std::uint32_t>(i + 1);
                        break;
                    }
                    if (keys[slots[at] - 1] == keys[i])
                        return false;
                }
            }
            return true;
        }

        // Fills table with the keys and converted values of map, built in place in the table. Unless
        // the keys are known to stay distinct, they are then merged as put would merge them, one
        // after the other, finding repeated keys through an index. keyType, when not 7, is the
        // alternative every key must hold.
        template <typename M> bool fillTable(M const& map, Hashtable& table, unsigned int depth, std::size_t keyType = 7)
        {
            // These checks come first because the 32-bit slots of keysDistinct and the unsigned
            // count below rely on a size within int.
            if (map.Keys.size() != map.Values.size() || !fitsCount(map.Keys.size()))
                return false;
            // keysDistinct compares the new keys with each other only, so entries already in table
            // rule the short cut out.
            bool const distinct = table.getSize() == 0 && keysDistinct(map);
            return table.buildEntries(static_cast<unsigned int>(map.Keys.size()),
                                      [&](unsigned int i, Object& key, Object& value)
                                      {
                                          // Set never lets a key of another type into a dictionary;
                                          // one put there by hand is not taken for another type.
                                          if (keyType != 7 && map.Keys[i].index() != keyType)
                                              return false;
                                          // Distinct keys have been found plain ASCII.
                                          return keyObject(map.Keys[i], key, distinct) &&
                                                 toObject(map.Values[i], value, depth + 1);
                                      },
                                      distinct);
        }

        bool mapToTable(SorvicMap const& map, Hashtable& out, unsigned int depth)
        {
            // Filling can fail partway, so a fresh table is used. out is replaced as a whole, and
            // what it held before is not merged in.
            Hashtable table;
            if (!fillTable(map, table, depth))
                return false;
            out = std::move(table);
            return true;
        }

        template <typename K> bool fillDictionary(SorvicDictionary const& source, Object& out, unsigned int depth)
        {
            Object made;
            auto* dictionary = allocateArray<Dictionary<K, Object>>(1);
            // made takes the dictionary before it is filled, so a return or an exception from
            // fillTable leaves it to made to release. Filling goes on through the pointer, which
            // still refers to the dictionary inside made.
            made.setWithoutCleanup(dictionary, Codes::DICTIONARY, 0, false);
            if (!fillTable(source, dictionary->getHashtable(), depth, source.KeyType))
                return false;
            out = std::move(made);
            return true;
        }

        bool dictionaryToObject(SorvicDictionary const& source, Object& out, unsigned int depth)
        {
            // Turns the run-time KeyType into the template argument K, the foundation type of the
            // same key alternative. 7, the mark for no key type, is refused along with anything
            // higher.
            switch (source.KeyType)
            {
            case 0:
                return fillDictionary<unsigned char>(source, out, depth);
            case 1:
                return fillDictionary<short>(source, out, depth);
            case 2:
                return fillDictionary<int>(source, out, depth);
            case 3:
                return fillDictionary<long long>(source, out, depth);
            case 4:
                return fillDictionary<float>(source, out, depth);
            case 5:
                return fillDictionary<double>(source, out, depth);
            case 6:
                return fillDictionary<JString>(source, out, depth);
            default:
                return false;
            }
        }

        // Writes out, a null value that owns nothing, only on success.
        bool toObject(SorvicValue const& value, Object& out, unsigned int depth)
        {
            if (depth > MaxValueNesting)
                return false;
            // The cases follow the order of alternatives in SorvicValue, and those from 9 to 14
            // also fetch by number, so reordering or inserting an alternative there means
            // renumbering here.
            switch (value.index())
            {
            case 0:
                out = Object();
                return true;
            case 1:
                makeScalar(std::get<bool>(value), Codes::BOOLEAN, out);
                return true;
            case 2:
                makeScalar(std::get<std::uint8_t>(value), Codes::BYTE, out);
                return true;
            case 3:
                makeScalar(std::get<std::int16_t>(value), Codes::SHORT, out);
                return true;
            case 4:
                makeScalar(std::get<std::int32_t>(value), Codes::INTEGER, out);
                return true;
            case 5:
                makeScalar(std::get<std::int64_t>(value), Codes::LONG, out);
                return true;
            case 6:
                makeScalar(std::get<float>(value), Codes::FLOAT, out);
                return true;
            case 7:
                makeScalar(std::get<double>(value), Codes::DOUBLE, out);
                return true;
            case 8:
                return makeText(std::get<std::u8string>(value), out);
            case 9:
                return makeArrayIfFits(std::get<9>(value), Codes::BYTE, out);
            case 10:
                return makeArrayIfFits(std::get<10>(value), Codes::SHORT, out);
            case 11:
                return makeArrayIfFits(std::get<11>(value), Codes::INTEGER, out);
            case 12:
                return makeArrayIfFits(std::get<12>(value), Codes::LONG, out);
            case 13:
                return makeArrayIfFits(std::get<13>(value), Codes::FLOAT, out);
            case 14:
                return makeArrayIfFits(std::get<14>(value), Codes::DOUBLE, out);
            case 15:
            {
                auto const& bits = std::get<std::vector<bool>>(value);
                if (!fitsCount(bits.size()))
                    return false;
                // vector<bool> has no plain array to copy from, so it is unpacked into bytes of 0
                // and 1, the form arrayToValue reads back.
                std::vector<unsigned char> bytes(bits.begin(), bits.end());
                makeArray(bytes, Codes::BOOLEAN, out);
                return true;
            }
            case 16:
            {
                auto const& texts = std::get<std::vector<std::u8string>>(value);
                if (!fitsCount(texts.size()))
                    return false;
                // newTexts returns null for a failure, so an empty list skips it; otherwise the
                // null array of an empty list could not be told from an error.
                JString* array = texts.empty() ? nullptr : newTexts(texts.data(), texts.size());
                if (!texts.empty() && !array)
                    return false;
                out.setWithoutCleanup(array, Codes::STRING, 0, static_cast<int>(texts.size()), false);
                return true;
            }
            case 17:
            {
                auto const& values = std::get<std::vector<SorvicValue>>(value);
                if (!fitsCount(values.size()))
                    return false;
                Object made;
                Object* array = values.empty() ? nullptr : allocateArray<Object>(values.size());
                // Ownership goes to made before the elements are converted, so a failure partway
                // leaves the array and the elements already done to made. The elements are fresh
                // null Objects, as toObject requires.
                made.setWithoutCleanup(array, Codes::OBJECT, 0, static_cast<int>(values.size()), false);
                for (std::size_t i = 0; i < values.size(); ++i)
                    if (!toObject(values[i], array[i], depth + 1))
                        return false;
                out = std::move(made);
                return true;
            }
            case 18:
            {
                Object made;
                Hashtable* table = allocateArray<Hashtable>(1);
                made.setWithoutCleanup(table, Codes::HASHTABLE, 0, false);
                if (!mapToTable(std::get<SorvicMap>(value), *table, depth))
                    return false;
                out = std::move(made);
                return true;
            }
            case 19:
                return dictionaryToObject(std::get<SorvicDictionary>(value), out, depth);
            case 20:
                return MakeCustomObject(std::get<SorvicCustom>(value), out);
            default:
                return false;
            }
        }
    } // namespace

    bool ObjectToValue(Object const& object, SorvicValue& value)
    {
        SorvicValue result;
        if (!toValue(object, result, 0))
            return false;
        value = std::move(result);
        return true;
    }

    bool ValueToObject(SorvicValue const& value, Object& object)
    {
        Object result;
        if (!toObject(value, result, 0))
            return false;
        object = std::move(result);
        return true;
    }

    bool HashtableToMap(Hashtable const& table, SorvicMap& map)
    {
        // No local is needed here: tableToMap fills one of its own and moves it out only on
        // success. Entries start at depth 1, so a value inside a table has one level less to nest
        // than the same value given to ObjectToValue.
        return tableToMap(table, map, 0);
    }

    bool MapToHashtable(SorvicMap const& map, Hashtable& table)
    {
        return mapToTable(map, table, 0);
    }
} // namespace SorvicCore::Matchmaking
