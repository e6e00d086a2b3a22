#pragma once

#include <type_traits>

#include "common/Helpers/SmartPointerBase.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::Helpers
{
    // Common access of the shared and unique pointers. T may be an array type (unsigned char[]),
    // in which case the pointer is to element 0 of a count-prefixed array.
    template <typename T> class SmartPointerInterface : public SmartPointerBase
    {
    public:
        using element_type = std::remove_extent_t<T>;
        using Deleter = void (*)(element_type*);

        // deallocate for single objects, deallocateArray for arrays.
        static void defaultDeleter(element_type* p)
        {
            if constexpr (std::is_array_v<T>)
                MemoryManagement::deallocateArray(p);
            else
                MemoryManagement::deallocate(p);
        }

        // Access is shallow, as with raw pointers: a const smart pointer still gives a mutable object.
        element_type* get() const { return mpObject; }
        element_type* operator->() const { return mpObject; }
        operator element_type*() const { return mpObject; }

        template <typename U = T, typename = std::enable_if_t<!std::is_array_v<U>>> element_type& operator*() const
        {
            return *mpObject;
        }

    protected:
        SmartPointerInterface(element_type* object, Deleter deleter) : mpObject(object), mDeleter(deleter) {}

        element_type* mpObject;
        Deleter mDeleter;
    };
} // namespace Quarnel::Common::Helpers
