#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "common/ConfirmAllowed.h"
#include "common/Containers/JVector.h"
#include "common/DictionaryBase.h"
#include "common/KeyObject.h"
#include "common/ValueObject.h"

namespace Quarnel::Common
{
    template <typename K> inline constexpr unsigned char dictionaryKeyTypeCode = Helpers::ConfirmAllowed<K>::typeCode;
    template <> inline constexpr unsigned char dictionaryKeyTypeCode<Object> = TypeCode::OBJECT;

    // A dictionary with key type K (unsigned char, short, int, long long, float, double, JString
    // or Object) and Object values. It adds no data to DictionaryBase, so arrays of either class
    // share one element stride.
    template <typename K, typename V> class Dictionary : public DictionaryBase
    {
        static_assert(std::is_same_v<V, Object>, "dictionary values are Objects");
        static_assert(std::is_same_v<K, Object> || std::is_same_v<K, unsigned char> || std::is_same_v<K, short> ||
                          std::is_same_v<K, int> || std::is_same_v<K, long long> || std::is_same_v<K, float> ||
                          std::is_same_v<K, double> || std::is_same_v<K, JString>,
                      "not a dictionary key type");

    public:
        Dictionary() = default;
        Dictionary(Dictionary const& toCopy) : DictionaryBase(toCopy) {}
        // Takes the entries over; toMove is left empty.
        Dictionary(Dictionary&& toMove) noexcept : DictionaryBase(static_cast<DictionaryBase&&>(toMove)) {}
        ~Dictionary() override = default;

        DictionaryBase& operator=(DictionaryBase const& toCopy) override { return assign(toCopy); }
        virtual Dictionary& operator=(Dictionary const& toCopy)
        {
            assign(toCopy);
            return *this;
        }

        JString typeToString() const override { return ToString::typeToString(); }
        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override
        {
            return entriesToString(retStr, withTypes, false, withTypes);
        }

        unsigned char const* getKeyTypes() const override { return sKeyTypes; }
        unsigned char const* getValueTypes() const override { return sValueTypes; }
        unsigned int const* getValueDimensions() const override { return sValueDimensions; }
        unsigned char getValueCustomType() const override { return 0; }

        DictionaryBase* copy(int count) const override
        {
            static_assert(sizeof(Dictionary) == sizeof(DictionaryBase), "dictionary arrays share one stride");
            if (count <= 0)
                return nullptr;
            Dictionary* array = MemoryManagement::allocateArray<Dictionary>(static_cast<unsigned int>(count));
            for (int i = 0; i < count; ++i)
                array[i].assign(this[i]);
            return array;
        }

        void put(K const& key, V const& value)
        {
            if constexpr (std::is_same_v<K, Object>)
                mHashtable.putImplementation(key, value);
            else
            {
                int index = find(key);
                if (index >= 0)
                    mHashtable.replaceAt(static_cast<unsigned int>(index), keyOf(key), value);
                else
                    mHashtable.appendEntry(keyOf(key), value);
            }
        }
        // As put, but the value is moved in rather than copied.
        void put(K const& key, V&& value)
        {
            if constexpr (std::is_same_v<K, Object>)
                mHashtable.put(key, static_cast<V&&>(value));
            else
            {
                int index = find(key);
                if (index >= 0)
                    mHashtable.replaceAt(static_cast<unsigned int>(index), keyOf(key), static_cast<V&&>(value));
                else
                    mHashtable.appendTypedEntry(key, static_cast<V&&>(value));
            }
        }
        using DictionaryBase::put;
        // The stored value for key, a null value put for it first when absent, so that a value
        // can be read straight into its place.
        V& valueSlot(K const& key) requires(!std::is_same_v<K, Object>) { return mHashtable.typedSlot(key); }
        V const* getValue(K const& key) const
        {
            int index = find(key);
            return index >= 0 ? &mHashtable[static_cast<unsigned int>(index)] : nullptr;
        }
        V* getValue(K const& key) { return const_cast<V*>(std::as_const(*this).getValue(key)); }
        // getValue of two keys in one pass over the keys (for readers of several parameters).
        void getValues(K const& first, V const*& firstValue, K const& second, V const*& secondValue) const
        {
            if constexpr (std::is_same_v<K, Object>)
            {
                firstValue = getValue(first);
                secondValue = getValue(second);
            }
            else
                mHashtable.getValues(first, firstValue, second, secondValue);
        }
        bool contains(K const& key) const { return find(key) >= 0; }
        void remove(K const& key)
        {
            int index = find(key);
            if (index >= 0)
                mHashtable.removeAt(static_cast<unsigned int>(index));
        }

        // The keys in the dictionary's order; a key of another type gives the empty K.
        JVector<K> getKeys() const
        {
            JVector<Object> const& keys = mHashtable.getKeys();
            JVector<K> result(keys.getSize(), 1);
            for (unsigned int i = 0; i < keys.getSize(); ++i)
            {
                if constexpr (std::is_same_v<K, Object>)
                    result.addElement(keys[i]);
                else
                    result.addElement(KeyObject<K>(keys[i]).getValueCopy());
            }
            return result;
        }

    private:
        int find(K const& key) const { return mHashtable.find(key); }

        // The Object makeKeyObject<K> gives, built in place instead of through a KeyObject.
        static Object keyOf(K const& key)
        {
            if constexpr (std::is_same_v<K, Object>)
                return Object(key);
            else
                return Object(&key, Helpers::ConfirmAllowed<K>::typeCode, 0, true);
        }

        static constexpr unsigned char sKeyTypes[1] = {dictionaryKeyTypeCode<K>};
        static constexpr unsigned char sValueTypes[1] = {TypeCode::OBJECT};
        static constexpr unsigned int sValueDimensions[1] = {0};
    };
} // namespace Quarnel::Common
