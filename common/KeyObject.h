#pragma once

#include <type_traits>

#include "common/ConfirmAllowed.h"
#include "common/Object.h"

namespace Quarnel::Common
{
    // An Object holding one key of type K: unsigned char, short, int, long long, float, double
    // or JString.
    template <typename K> class KeyObject : public Object
    {
        using Traits = Helpers::ConfirmAllowed<K>;
        static_assert(std::is_same_v<K, unsigned char> || std::is_same_v<K, short> || std::is_same_v<K, int> ||
                          std::is_same_v<K, long long> || std::is_same_v<K, float> || std::is_same_v<K, double> ||
                          std::is_same_v<K, JString>,
                      "not a key type");

    public:
        KeyObject(KeyObject const& toCopy) : Object(toCopy) {}
        // A copy of obj when it holds a single K; null otherwise.
        KeyObject(Object const& obj) : Object()
        {
            if (obj.getType() == Traits::typeCode && obj.getDimensions() == 0)
                Object::assign(obj);
        }
        KeyObject(K const& key) : Object(&key, Traits::typeCode, 0, true) {}
        ~KeyObject() override = default;

        KeyObject& operator=(Object const& toCopy) override
        {
            assign(toCopy);
            return *this;
        }
        virtual KeyObject& operator=(KeyObject const& toCopy)
        {
            assign(toCopy);
            return *this;
        }
        // Copies only a source of K's type code; anything else leaves the key unchanged.
        KeyObject& assign(Object const& toCopy) override
        {
            if (toCopy.getType() == Traits::typeCode)
                Object::assign(toCopy);
            return *this;
        }

        // The key, or the empty K when the object does not hold a single K.
        K getValueCopy() const
        {
            void const* data = getData();
            if (getType() != Traits::typeCode || getDimensions() != 0 || !data)
                return K();
            return *static_cast<K const*>(data);
        }
    };

    namespace Helpers
    {
        // The key as a plain Object; an Object key is copied as it is.
        template <typename K> Object makeKeyObject(K const& key)
        {
            if constexpr (std::is_base_of_v<Object, K>)
                return Object(key);
            else
                return KeyObject<K>(key);
        }
    } // namespace Helpers
} // namespace Quarnel::Common
