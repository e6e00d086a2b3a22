#include "session/ValueConversion.h"

#include <cstring>
#include <functional>
#include <limits>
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
            explicit Builder(M& map) : mMap(map), mIndex(0, Hash{&map.Keys}, Same{&map.Keys}) {}

            bool put(SorvicKey&& key, SorvicValue&& value)
            {
                if constexpr (std::is_same_v<M, SorvicDictionary>)
                    if (key.index() != mMap.KeyType)
                        return false;
                std::size_t const position = mMap.Keys.size();
                if (position < IndexFrom)
                {
                    if (SorvicValue* existing = mMap.Find(key))
                        *existing = std::move(value);
                    else
                        append(std::move(key), std::move(value));
                    return true;
                }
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
            if (count)
                std::memcpy(values.data(), data, sizeof(T) * static_cast<std::size_t>(count));
            out = std::move(values);
        }

        // The UTF-8 form of text, as ToStringType gives it. suspect is set when the text holds a
        // code unit from U+D800 up: only such units (no Unicode scalar value, they become
        // U+FFFD) can make two different texts give the same bytes.
        void toText(JString const& text, std::u8string& out, bool& suspect)
        {
            unsigned int const length = text.length();
            out.resize(length);
            if (length == 0 || Helpers::Utf8Wire::copyAscii(text, reinterpret_cast<unsigned char*>(out.data())))
                return;
            wchar_t const* units = text.cstr();
            for (unsigned int i = 0; i < length && !suspect; ++i)
                suspect = static_cast<std::uint32_t>(units[i]) >= 0xD800;
            out.resize(Helpers::Utf8Wire::size(text));
            Helpers::Utf8Wire::encode(text, reinterpret_cast<unsigned char*>(out.data()));
        }

        std::u8string toText(JString const& text)
        {
            std::u8string out;
            bool suspect = false;
            toText(text, out, suspect);
            return out;
        }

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
                toText(*static_cast<JString const*>(data), key.emplace<std::u8string>(), suspect);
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
                if (!toValue(table[i], out.Values.back(), depth + 1))
                    return false;
            }
            if (!suspect)
                return true;
            M merged;
            merged.Keys.reserve(n);
            merged.Values.reserve(n);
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
            static constexpr unsigned char order[] = {Codes::BYTE, Codes::SHORT, Codes::INTEGER, Codes::LONG,
                                                      Codes::FLOAT, Codes::DOUBLE, Codes::STRING};
            SorvicDictionary result;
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
                for (std::size_t i = 0; i < n; ++i)
                    if (!toValue(elements[i], values[i], depth + 1))
                        return false;
                out = std::move(values);
                return true;
            }
            case Codes::HASHTABLE:
            {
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
                out = toText(*static_cast<JString const*>(data));
                return true;
            }
            case Codes::HASHTABLE:
            {
                void const* data = object.getData();
                SorvicMap map;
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
        // null when a text is too long to count.
        template <typename Text> JString* newTexts(Text const* texts, std::size_t n)
        {
            for (std::size_t i = 0; i < n; ++i)
                if (texts[i].size() > MaxTextBytes)
                    return nullptr;
            JString* block = MemoryManagement::allocateArrayStorage<JString>(n);
            if (!block)
                return nullptr;
            std::size_t built = 0;
            try
            {
                for (; built < n; ++built)
                    Helpers::Utf8Wire::decodeNew(reinterpret_cast<unsigned char const*>(texts[built].data()),
                                                 static_cast<unsigned int>(texts[built].size()), block + built);
            }
            catch (...)
            {
                while (built > 0)
                    block[--built].~JString();
                MemoryManagement::QL_FREE(reinterpret_cast<unsigned char*>(block) - MemoryManagement::ARRAY_COUNT_SIZE);
                throw;
            }
            return block;
        }

        // A single text value or key.
        bool makeText(std::u8string const& text, Object& out)
        {
            JString* block = newTexts(&text, 1);
            if (!block)
                return false;
            Object made;
            made.setWithoutCleanup(block, Codes::STRING, 0, false);
            out = std::move(made);
            return true;
        }

        template <typename T> void makeScalar(T value, unsigned char code, Object& out)
        {
            out = Object(&value, code, 0, true);
        }

        template <typename T> void makeArray(std::vector<T> const& values, unsigned char code, Object& out)
        {
            out = Object(values.empty() ? nullptr : values.data(), code, 0, static_cast<int>(values.size()), true);
        }

        bool fitsCount(std::size_t n)
        {
            return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
        }

        bool toObject(SorvicValue const& value, Object& out, unsigned int depth);

        // The key Object of a session key, in the table's key form.
        bool keyObject(SorvicKey const& key, Object& out)
        {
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
                return makeText(std::get<6>(key), out);
            }
        }

        // Keys and converted values as pairs (key at 2i, value at 2i + 1) for Hashtable::takePairs,
        // which puts them as put would, one after the other, but finds repeated keys through an
        // index. keyType, when not 7, is the alternative every key must hold.
        template <typename M>
        bool pairsOf(M const& map, std::vector<Object>& pairs, unsigned int depth, std::size_t keyType = 7)
        {
            if (map.Keys.size() != map.Values.size() || !fitsCount(map.Keys.size()))
                return false;
            pairs.resize(2 * map.Keys.size());
            for (std::size_t i = 0; i < map.Keys.size(); ++i)
            {
                // Set never lets a key of another type into a dictionary; one put there by hand is
                // not taken for another type.
                if (keyType != 7 && map.Keys[i].index() != keyType)
                    return false;
                if (!keyObject(map.Keys[i], pairs[2 * i]) || !toObject(map.Values[i], pairs[2 * i + 1], depth + 1))
                    return false;
            }
            return true;
        }

        bool mapToTable(SorvicMap const& map, Hashtable& out, unsigned int depth)
        {
            std::vector<Object> pairs;
            if (!pairsOf(map, pairs, depth))
                return false;
            Hashtable table;
            table.takePairs(pairs.data(), static_cast<unsigned int>(map.Keys.size()));
            out = std::move(table);
            return true;
        }

        template <typename K> bool fillDictionary(SorvicDictionary const& source, Object& out, unsigned int depth)
        {
            std::vector<Object> pairs;
            if (!pairsOf(source, pairs, depth, source.KeyType))
                return false;
            Object made;
            auto* dictionary = allocateArray<Dictionary<K, Object>>(1);
            made.setWithoutCleanup(dictionary, Codes::DICTIONARY, 0, false);
            dictionary->getHashtable().takePairs(pairs.data(), static_cast<unsigned int>(source.Keys.size()));
            out = std::move(made);
            return true;
        }

        bool dictionaryToObject(SorvicDictionary const& source, Object& out, unsigned int depth)
        {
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

        // Writes out only on success.
        bool toObject(SorvicValue const& value, Object& out, unsigned int depth)
        {
            if (depth > MaxValueNesting)
                return false;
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
            case 10:
            case 11:
            case 12:
            case 13:
            case 14:
            {
                bool fits = true;
                std::visit(
                    [&](auto const& v)
                    {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>)
                            fits = fitsCount(v.size()), fits ? makeArray(v, Codes::BYTE, out) : void();
                        else if constexpr (std::is_same_v<V, std::vector<std::int16_t>>)
                            fits = fitsCount(v.size()), fits ? makeArray(v, Codes::SHORT, out) : void();
                        else if constexpr (std::is_same_v<V, std::vector<std::int32_t>>)
                            fits = fitsCount(v.size()), fits ? makeArray(v, Codes::INTEGER, out) : void();
                        else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>)
                            fits = fitsCount(v.size()), fits ? makeArray(v, Codes::LONG, out) : void();
                        else if constexpr (std::is_same_v<V, std::vector<float>>)
                            fits = fitsCount(v.size()), fits ? makeArray(v, Codes::FLOAT, out) : void();
                        else if constexpr (std::is_same_v<V, std::vector<double>>)
                            fits = fitsCount(v.size()), fits ? makeArray(v, Codes::DOUBLE, out) : void();
                    },
                    value.AsVariant());
                return fits;
            }
            case 15:
            {
                auto const& bits = std::get<std::vector<bool>>(value);
                if (!fitsCount(bits.size()))
                    return false;
                std::vector<unsigned char> bytes(bits.begin(), bits.end());
                makeArray(bytes, Codes::BOOLEAN, out);
                return true;
            }
            case 16:
            {
                auto const& texts = std::get<std::vector<std::u8string>>(value);
                if (!fitsCount(texts.size()))
                    return false;
                JString* array = texts.empty() ? nullptr : newTexts(texts.data(), texts.size());
                if (!texts.empty() && !array)
                    return false;
                Object made;
                made.setWithoutCleanup(array, Codes::STRING, 0, static_cast<int>(texts.size()), false);
                out = std::move(made);
                return true;
            }
            case 17:
            {
                auto const& values = std::get<std::vector<SorvicValue>>(value);
                if (!fitsCount(values.size()))
                    return false;
                Object made;
                Object* array = values.empty() ? nullptr : allocateArray<Object>(values.size());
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
        return tableToMap(table, map, 0);
    }

    bool MapToHashtable(SorvicMap const& map, Hashtable& table)
    {
        return mapToTable(map, table, 0);
    }
} // namespace SorvicCore::Matchmaking
