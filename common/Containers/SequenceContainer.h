#pragma once

#include <cstdlib>
#include <new>
#include <type_traits>

#include "common/Base.h"
#include "common/Logger.h"

namespace Quarnel::Common
{
    // Common base of the sequence containers: the shared index check.
    template <template <typename> class C, typename T> class SequenceContainer : public Base
    {
    public:
        ~SequenceContainer() override = default;

        virtual SequenceContainer& operator=(SequenceContainer const& toCopy) = 0;

    protected:
        SequenceContainer() = default;
        SequenceContainer(SequenceContainer const&) = default;

        // Logs "Index Out Of Bounds" and answers false when index is not below size.
        static bool verifyIndex(unsigned int index, unsigned int size)
        {
            if (index < size)
                return true;
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"Index Out Of Bounds");
            return false;
        }

        // Stand-in returned by an access that is out of bounds, so the access never touches memory
        // outside the elements. Reset to a default value on every use; never destroyed, since a
        // pooled element may outlive the pools at exit.
        static T& outOfBoundsElement()
        {
            if constexpr (std::is_default_constructible_v<T>)
            {
                alignas(T) static unsigned char storage[sizeof(T)];
                static T* element = ::new (static_cast<void*>(storage)) T();
                if constexpr (std::is_copy_assignable_v<T>)
                    *element = T();
                return *element;
            }
            else
            {
                // No stand-in can be made: stop rather than touch memory outside the elements.
                std::abort();
            }
        }
    };
} // namespace Quarnel::Common
