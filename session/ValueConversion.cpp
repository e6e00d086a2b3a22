#include "session/ValueConversion.h"

#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/Dictionary.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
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

        bool toKey(Object const& object, SorvicKey& key)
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
                key = ToStringType(*static_cast<JString const*>(data));
                return true;
            default:
                return false;
            }
        }

        bool toValue(Object const& object, SorvicValue& out, unsigned int depth);

        bool tableToMap(Hashtable const& table, SorvicMap& out, unsigned int depth)
        {
            SorvicMap map;
            Builder<SorvicMap> builder(map);
            JVector<Object> const& keys = table.getKeys();
            unsigned int const n = table.getSize();
            if (keys.getSize() != n)
                return false;
            for (unsigned int i = 0; i < n; ++i)
            {
                SorvicKey key;
                SorvicValue value;
                if (!toKey(keys[i], key) || !toValue(table[i], value, depth + 1) ||
                    !builder.put(std::move(key), std::move(value)))
                    return false;
            }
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
            if (result.KeyType > 6)
                return false;
            Hashtable const& table = dictionary.getHashtable();
            JVector<Object> const& keys = table.getKeys();
            unsigned int const n = table.getSize();
            if (keys.getSize() != n)
                return false;
            Builder<SorvicDictionary> builder(result);
            for (unsigned int i = 0; i < n; ++i)
            {
                SorvicKey key;
                SorvicValue value;
                if (!toKey(keys[i], key) || !toValue(table[i], value, depth + 1) ||
                    !builder.put(std::move(key), std::move(value)))
                    return false;
            }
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
                    values.push_back(ToStringType(texts[i]));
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
                out = ToStringType(*static_cast<JString const*>(data));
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

        bool makeText(std::u8string const& text, JString& out)
        {
            if (text.size() > MaxTextBytes)
                return false;
            SetFromUTF8(out, text);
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

        bool mapToTable(SorvicMap const& map, Hashtable& out, unsigned int depth)
        {
            if (map.Keys.size() != map.Values.size())
                return false;
            Hashtable table;
            for (std::size_t i = 0; i < map.Keys.size(); ++i)
            {
                Object value;
                if (!toObject(map.Values[i], value, depth + 1))
                    return false;
                SorvicKey const& key = map.Keys[i];
                bool ok = true;
                std::visit(
                    [&](auto const& k)
                    {
                        using K = std::decay_t<decltype(k)>;
                        if constexpr (std::is_same_v<K, std::u8string>)
                        {
                            JString text;
                            ok = makeText(k, text);
                            if (ok)
                                table.put(text, std::move(value));
                        }
                        else if constexpr (std::is_same_v<K, std::uint8_t>)
                            table.put(static_cast<unsigned char>(k), std::move(value));
                        else if constexpr (std::is_same_v<K, std::int16_t>)
                            table.put(static_cast<short>(k), std::move(value));
                        else if constexpr (std::is_same_v<K, std::int32_t>)
                            table.put(static_cast<int>(k), std::move(value));
                        else if constexpr (std::is_same_v<K, std::int64_t>)
                            table.put(static_cast<long long>(k), std::move(value));
                        else
                            table.put(k, std::move(value));
                    },
                    key);
                if (!ok)
                    return false;
            }
            out = std::move(table);
            return true;
        }

        template <typename K> bool fillDictionary(SorvicDictionary const& source, Object& out, unsigned int depth)
        {
            using Typed = Dictionary<K, Object>;
            constexpr std::size_t alternative = std::is_same_v<K, unsigned char> ? 0
                                                : std::is_same_v<K, short>       ? 1
                                                : std::is_same_v<K, int>         ? 2
                                                : std::is_same_v<K, long long>   ? 3
                                                : std::is_same_v<K, float>       ? 4
                                                : std::is_same_v<K, double>      ? 5
                                                                                 : 6;
            Object made;
            Typed* dictionary = allocateArray<Typed>(1);
            made.setWithoutCleanup(dictionary, Codes::DICTIONARY, 0, false);
            for (std::size_t i = 0; i < source.Keys.size(); ++i)
            {
                // Set never lets such a key in; one put there by hand is not taken for another type.
                auto const* key = std::get_if<alternative>(&source.Keys[i]);
                Object value;
                if (!key || !toObject(source.Values[i], value, depth + 1))
                    return false;
                if constexpr (std::is_same_v<K, JString>)
                {
                    JString text;
                    if (!makeText(*key, text))
                        return false;
                    dictionary->put(text, std::move(value));
                }
                else
                    dictionary->put(static_cast<K>(*key), std::move(value));
            }
            out = std::move(made);
            return true;
        }

        bool dictionaryToObject(SorvicDictionary const& source, Object& out, unsigned int depth)
        {
            if (source.Keys.size() != source.Values.size())
                return false;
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
            {
                Object made;
                JString* text = allocateArray<JString>(1);
                made.setWithoutCleanup(text, Codes::STRING, 0, false);
                if (!makeText(std::get<std::u8string>(value), *text))
                    return false;
                out = std::move(made);
                return true;
            }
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
                Object made;
                JString* array = texts.empty() ? nullptr : allocateArray<JString>(texts.size());
                made.setWithoutCleanup(array, Codes::STRING, 0, static_cast<int>(texts.size()), false);
                for (std::size_t i = 0; i < texts.size(); ++i)
                    if (!makeText(texts[i], array[i]))
                        return false;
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
