#pragma once

#include <cstring>
#include <type_traits>

#include "common/ConfirmAllowed.h"
#include "common/Containers/AssociativeContainerBase.h"
#include "common/KeyObject.h"
#include "common/Object.h"

namespace Quarnel::Common
{
    template <typename K, typename V> class Dictionary;

    namespace Internal
    {
        // Whether a stored key equals the key Object of key (Object ==, stored key on the left),
        // decided without building that Object.
        template <typename K> bool keyMatches(Object const& stored, K const& key)
        {
            if constexpr (std::is_base_of_v<Object, K>)
                return stored == key;
            else
            {
                if (stored.getType() != Helpers::ConfirmAllowed<K>::typeCode || stored.getDimensions() != 0 ||
                    stored.getSizes()[0] != 1)
                    return false;
                void const* data = stored.getData();
                if (!data)
                    return false;
                if constexpr (std::is_same_v<K, JString>)
                    return *static_cast<JString const*>(data) == key;
                else
                {
                    // Compared as K: NaN matches nothing, -0.0 matches 0.0.
                    K value;
                    std::memcpy(&value, data, sizeof value);
                    return value == key;
                }
            }
        }
    } // namespace Internal

    // Object keys to Object values in insertion order. Lookups are linear with Object equality,
    // so the int 1 and the short 1 are different keys.
    class Hashtable : public AssociativeContainerBase<Hashtable, Object>
    {
    public:
        Hashtable();
        Hashtable(Hashtable const& toCopy);
        // Takes the entries over; toMove is left empty.
        Hashtable(Hashtable&& toMove) noexcept;
        ~Hashtable() override;
        Hashtable& operator=(Hashtable const& toCopy);
        Hashtable& operator=(Hashtable&& toMove) noexcept;

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;

        // Same entries in any order.
        bool operator==(Hashtable const& toCompare) const override;
        bool operator!=(Hashtable const& toCompare) const override { return !(*this == toCompare); }

        Object const& operator[](unsigned int index) const override;
        Object const& operator[](int index) const override;
        Object& operator[](unsigned int index) override;
        Object& operator[](int index) override;

        // Puts every entry of src, in src's order.
        void put(Hashtable const& src) override;
        unsigned int getSize() const override;
        JVector<Object> const& getKeys() const override;
        void removeAt(unsigned int index) override;
        void removeAllElements() override;

        // A null key is ignored; an equal stored key gets the value in place; else both appended.
        virtual void putImplementation(Object const& key, Object const& value);
        virtual Object const* getValue(Object const& key) const;
        virtual Object* getValue(Object const& key);
        virtual void remove(Object const& key);
        virtual bool contains(Object const& key) const;

        // Typed keys are wrapped as KeyObject<K>; Object keys are used as they are.
        // (Their keys are found without building a key Object.)
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) void put(K const& key, Object const& value)
        {
            int index = find(key);
            if (index >= 0)
                replaceAt(static_cast<unsigned int>(index), Helpers::makeKeyObject<K>(key), value);
            else
                appendEntry(Helpers::makeKeyObject<K>(key), value);
        }
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) Object const* getValue(K const& key) const
        {
            int index = find(key);
            return index >= 0 ? &mValues[static_cast<unsigned int>(index)] : nullptr;
        }
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) Object* getValue(K const& key)
        {
            int index = find(key);
            return index >= 0 ? &mValues[static_cast<unsigned int>(index)] : nullptr;
        }
        // Two lookups in one pass over the keys: each the value of the first entry equal to its
        // key, as getValue gives it, or null.
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) void getValues(K const& first, Object const*& firstValue,
                                                                K const& second, Object const*& secondValue) const
        {
            Object const* a = nullptr;
            Object const* b = nullptr;
            Object const* stored = mKeys.getCArray();
            unsigned int const size = mKeys.getSize();
            for (unsigned int i = 0; i < size && !(a && b); ++i)
            {
                if constexpr (std::is_same_v<K, JString>)
                {
                    if (!a && Internal::keyMatches(stored[i], first))
                        a = &mValues[i];
                    if (!b && Internal::keyMatches(stored[i], second))
                        b = &mValues[i];
                }
                else
                {
                    // The stored key's shape is checked once for both keys, as keyMatches checks it.
                    Object const& key = stored[i];
                    if (key.getType() != Helpers::ConfirmAllowed<K>::typeCode || key.getDimensions() != 0 ||
                        key.getSizes()[0] != 1)
                        continue;
                    void const* data = key.getData();
                    if (!data)
                        continue;
                    K value;
                    std::memcpy(&value, data, sizeof value);
                    if (!a && value == first)
                        a = &mValues[i];
                    if (!b && value == second)
                        b = &mValues[i];
                }
            }
            firstValue = a;
            secondValue = b;
        }
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) bool contains(K const& key) const { return find(key) >= 0; }
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) void remove(K const& key)
        {
            int index = find(key);
            if (index >= 0)
                removeAt(static_cast<unsigned int>(index));
        }
        template <typename K>
        requires(!std::is_base_of_v<Object, K> && !std::is_array_v<K> && !std::is_pointer_v<K>) void put(K const& key,
                                                                                                         Object&& value)
        {
            int index = find(key);
            if (index >= 0)
                replaceAt(static_cast<unsigned int>(index), Helpers::makeKeyObject<K>(key),
                          static_cast<Object&&>(value));
            else
                appendEntry(Helpers::makeKeyObject<K>(key), static_cast<Object&&>(value));
        }
        void put(Object const& key, Object const& value) { putImplementation(key, value); }
        // As putImplementation, but the key and the value are moved in rather than copied.
        void put(Object&& key, Object&& value);
        void put(Object const& key, Object&& value);
        // Text keys become JString keys.
        void put(wchar_t const* key, Object const& value) { put<JString>(JString(key), value); }
        void put(char const* key, Object const& value) { put<JString>(JString(key), value); }
        Object const* getValue(wchar_t const* key) const { return getValue<JString>(JString(key)); }
        Object* getValue(wchar_t const* key) { return getValue<JString>(JString(key)); }
        bool contains(wchar_t const* key) const { return contains<JString>(JString(key)); }
        void remove(wchar_t const* key) { remove<JString>(JString(key)); }

        // Puts count pairs (keys at even, values at odd indexes) as putImplementation would, one
        // after the other, but moves them out of pairs instead of copying them.
        void takePairs(Object* pairs, unsigned int count);
        // Whether takePairs finds this key through its hash index; the other keys (arrays, tables,
        // custom values, ...) are compared with every key before them.
        static bool isHashedKey(Object const& key);

        // Appends count entries whose key and value make(i, key, value) builds in place (both
        // start as null values that own nothing), then merges them as putImplementation would,
        // one after the other: a null key is dropped, a key equal to an earlier one gives that
        // entry its key and value. When make returns false or throws, the new entries are removed
        // again and the table is as it was. keysDistinct is for a caller that has proven every new
        // key non-null and unequal (Object ==) to every other key of the table: nothing is
        // searched then.
        template <typename Make> bool buildEntries(unsigned int count, Make&& make, bool keysDistinct = false)
        {
            unsigned int const start = getSize();
            if (count > ~0u - start)
                return false;
            mKeys.reserve(start + count);
            mValues.reserve(start + count);
            try
            {
                for (unsigned int i = 0; i < count; ++i)
                {
                    Object& key = mKeys.emplaceElement();
                    Object& value = mValues.emplaceElement();
                    if (!make(i, key, value))
                    {
                        dropFrom(start);
                        return false;
                    }
                }
                if (!keysDistinct)
                    mergeFrom(start);
            }
            catch (...)
            {
                dropFrom(start);
                throw;
            }
            return true;
        }

    private:
        // The typed dictionaries find their keys themselves, without a key Object, and then
        // change the entry through these.
        template <typename K, typename V> friend class Dictionary;
        void replaceAt(unsigned int index, Object&& key, Object const& value);
        void replaceAt(unsigned int index, Object&& key, Object&& value);
        void appendEntry(Object&& key, Object const& value);
        void appendEntry(Object&& key, Object&& value);
        // As appendEntry with the key Object of key, built in its place.
        template <typename K> void appendTypedEntry(K const& key, Object&& value)
        {
            if (holds(&value))
            {
                appendEntry(Object(&key, Helpers::ConfirmAllowed<K>::typeCode, 0, true), static_cast<Object&&>(value));
                return;
            }
            mValues.addElement(static_cast<Object&&>(value));
            mKeys.emplaceElement(&key, Helpers::ConfirmAllowed<K>::typeCode, static_cast<unsigned char>(0), true);
        }
        // The stored value of the typed key, a null value appended for it first when absent.
        template <typename K> Object& typedSlot(K const& key)
        {
            int index = find(key);
            if (index >= 0)
                return mValues[static_cast<unsigned int>(index)];
            appendTypedEntry(key, Object());
            return mValues[mValues.getSize() - 1];
        }
        // Whether p points into the keys or the values.
        bool holds(Object const* p) const;

        // The index of the first stored key equal to the key Object of key, or -1.
        template <typename K> int find(K const& key) const
        {
            Object const* stored = mKeys.getCArray();
            for (unsigned int i = 0; i < mKeys.getSize(); ++i)
                if (Internal::keyMatches(stored[i], key))
                    return static_cast<int>(i);
            return -1;
        }

        int indexOf(Object const& key) const;
        template <typename KK, typename VV> void putEntry(KK&& key, VV&& value);
        void takePair(Object& key, Object& value, int index);
        // Removes the entries from start on.
        void dropFrom(unsigned int start);
        // Merges the entries from start on into the table before them, as putImplementation one
        // after the other would. Only its first step, before anything changes, can throw.
        void mergeFrom(unsigned int start);
    };
} // namespace Quarnel::Common
