#pragma once

#include <type_traits>

#include "common/Containers/AssociativeContainerBase.h"
#include "common/KeyObject.h"
#include "common/Object.h"

namespace Quarnel::Common
{
    template <typename K, typename V> class Dictionary;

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
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) void put(K const& key, Object const& value)
        {
            putImplementation(Helpers::makeKeyObject<K>(key), value);
        }
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) Object const* getValue(K const& key) const
        {
            return getValue(Helpers::makeKeyObject<K>(key));
        }
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) Object* getValue(K const& key)
        {
            return getValue(Helpers::makeKeyObject<K>(key));
        }
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) bool contains(K const& key) const
        {
            return contains(Helpers::makeKeyObject<K>(key));
        }
        template <typename K>
        requires(!std::is_base_of_v<Object, K>) void remove(K const& key) { remove(Helpers::makeKeyObject<K>(key)); }
        template <typename K>
        requires(!std::is_base_of_v<Object, K> && !std::is_array_v<K> && !std::is_pointer_v<K>) void put(K const& key,
                                                                                                         Object&& value)
        {
            put(Helpers::makeKeyObject<K>(key), static_cast<Object&&>(value));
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

    private:
        // The typed dictionaries find their keys themselves, without a key Object, and then
        // change the entry through these.
        template <typename K, typename V> friend class Dictionary;
        void replaceAt(unsigned int index, Object&& key, Object const& value);
        void replaceAt(unsigned int index, Object&& key, Object&& value);
        void appendEntry(Object&& key, Object const& value);
        void appendEntry(Object&& key, Object&& value);

        int indexOf(Object const& key) const;
        template <typename KK, typename VV> void putEntry(KK&& key, VV&& value);
        void takePair(Object& key, Object& value, int index);
    };
} // namespace Quarnel::Common
