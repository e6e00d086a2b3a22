/*
 * Implements lookup, insertion and equality for the ordered maps and the value type. Both map
 * classes pass their parallel Keys and Values to the same two templates, which find an entry by
 * linear scan. The two vectors must keep equal length, since a key's index is also its value's
 * index.
 */
#include "session/SorvicValue.h"

namespace SorvicCore::Matchmaking
{
    namespace
    {
        // Returns keys.size() when nothing matches, so callers test i < size. A NaN key never
        // matches, so each Set with one appends another entry.
        template <typename Keys> std::size_t position(Keys const& keys, SorvicKey const& key)
        {
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (keys[i] == key)
                    return i;
            return keys.size();
        }

        template <typename M> void insertOrAssign(M& map, SorvicKey&& key, SorvicValue&& value)
        {
            std::size_t const i = position(map.Keys, key);
            if (i < map.Keys.size())
            {
                map.Values[i] = std::move(value);
                return;
            }
            map.Keys.push_back(std::move(key));
            // If storing the value throws, the key just added is removed again; otherwise the
            // vectors would differ in length.
            try
            {
                map.Values.push_back(std::move(value));
            }
            catch (...)
            {
                map.Keys.pop_back();
                throw;
            }
        }

        // The return type follows the map's constness. The pointer refers into Values, so a later
        // Set that appends can invalidate it.
        template <typename M> auto find(M& map, SorvicKey const& key) -> decltype(&map.Values[0])
        {
            std::size_t const i = position(map.Keys, key);
            return i < map.Keys.size() ? &map.Values[i] : nullptr;
        }
    } // namespace

    void SorvicMap::Set(SorvicKey key, SorvicValue value)
    {
        insertOrAssign(*this, std::move(key), std::move(value));
    }
    SorvicValue const* SorvicMap::Find(SorvicKey const& key) const
    {
        return find(*this, key);
    }
    SorvicValue* SorvicMap::Find(SorvicKey const& key)
    {
        return find(*this, key);
    }
    bool SorvicMap::operator==(SorvicMap const& other) const
    {
        // Order counts: the same entries inserted in another order compare unequal.
        return Keys == other.Keys && Values == other.Values;
    }

    bool SorvicDictionary::Set(SorvicKey key, SorvicValue value)
    {
        // index() is at most 6, so a larger KeyType rejects every key.
        if (key.index() != KeyType)
            return false;
        insertOrAssign(*this, std::move(key), std::move(value));
        return true;
    }
    SorvicValue const* SorvicDictionary::Find(SorvicKey const& key) const
    {
        return find(*this, key);
    }
    SorvicValue* SorvicDictionary::Find(SorvicKey const& key)
    {
        return find(*this, key);
    }
    bool SorvicDictionary::operator==(SorvicDictionary const& other) const
    {
        // Two empty dictionaries with different KeyType are unequal.
        return KeyType == other.KeyType && Keys == other.Keys && Values == other.Values;
    }

    bool SorvicValue::operator==(SorvicValue const& other) const
    {
        // Compares as the base variant; comparing the SorvicValues directly would call this
        // operator again without end.
        return AsVariant() == other.AsVariant();
    }
} // namespace SorvicCore::Matchmaking
