#pragma once

#include <type_traits>

#include "common/ConfirmAllowed.h"
#include "common/Object.h"

namespace Quarnel::Common
{
    class DictionaryBase;
}

namespace Quarnel::Common
{
    // An Object holding a T: a single value (bool, numbers, JString, Hashtable, Dictionary<K,
    // Object>, a registered custom class) or, for T = E* or E const*, a one-dimensional array of E.
    template <typename T> class ValueObject : public Object
    {
        using Traits = Helpers::ConfirmAllowed<T>;
        static_assert(Traits::allowed, "an Object cannot hold this type");

        static bool fits(Object const& obj)
        {
            return obj.getType() == Traits::typeCode && obj.getDimensions() == Traits::dimensions &&
                   (Traits::typeCode != TypeCode::CUSTOM || obj.getCustomType() == Traits::customTypeCode);
        }

    public:
        ValueObject(ValueObject const& toCopy) : Object(toCopy) {}
        // A copy of obj when it holds what the wrapper holds; null otherwise.
        ValueObject(Object const& obj) : Object()
        {
            if (fits(obj))
                Object::assign(obj);
        }
        ValueObject(T const& value) requires(Traits::dimensions == 0)
            : Object(&value, Traits::typeCode, Traits::customTypeCode, true)
        {
        }
        ValueObject(T data, int size) requires(Traits::dimensions == 1)
            : Object(data, Traits::typeCode, Traits::customTypeCode, size, true)
        {
        }
        ~ValueObject() override = default;

        ValueObject& operator=(Object const& toCopy) override
        {
            assign(toCopy);
            return *this;
        }
        virtual ValueObject& operator=(ValueObject const& toCopy)
        {
            assign(toCopy);
            return *this;
        }
        // Copies only a source of the wrapper's type code; anything else leaves it unchanged.
        ValueObject& assign(Object const& toCopy) override
        {
            if (toCopy.getType() == Traits::typeCode)
                Object::assign(toCopy);
            return *this;
        }

        // The value, or the empty T (0, false, empty string or table) when the wrapper does not
        // hold a single T.
        T getValueCopy() const requires(Traits::dimensions == 0)
        {
            void const* data = getData();
            if (!data || !fits(*this))
                return T();
            if constexpr (std::is_base_of_v<DictionaryBase, T>)
            {
                // A codec's dictionary is a DictionaryBase: copy its entries into a T.
                T value;
                value.assign(*static_cast<DictionaryBase const*>(data));
                return value;
            }
            else
                return *static_cast<T const*>(data);
        }
    };

    namespace Helpers
    {
        template <typename T> Object makeValueObject(T const& value)
        {
            return ValueObject<T>(value);
        }
        template <typename T>
        requires std::is_pointer_v<T> Object makeValueObject(T data, int size)
        {
            return ValueObject<T>(data, size);
        }
    } // namespace Helpers
} // namespace Quarnel::Common
