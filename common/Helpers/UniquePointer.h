/*
 * Move-only owning pointer that releases its object through a deleter chosen at construction. The
 * base class holds the release step, which destruction, move assignment and reset share. A move
 * hands over the object together with its deleter and leaves the source null, so the source's
 * destructor deletes nothing.
 */
#pragma once

#include "common/Helpers/SmartPointerInterface.h"

namespace Quarnel::Common::Helpers
{
    template <typename T> class UniquePointerBase : public SmartPointerInterface<T>
    {
    public:
        using typename SmartPointerInterface<T>::element_type;
        using typename SmartPointerInterface<T>::Deleter;

    protected:
        UniquePointerBase(element_type* object, Deleter deleter) : SmartPointerInterface<T>(object, deleter) {}
        ~UniquePointerBase() override { destroy(); }

        // Clears the member before calling the deleter, so a deleter that reaches back to this
        // pointer sees null and a second call does nothing.
        void destroy()
        {
            element_type* object = this->mpObject;
            this->mpObject = nullptr;
            if (object && this->mDeleter)
                this->mDeleter(object);
        }
    };

    // Sole owner of one object; the deleter runs on reset and destruction.
    template <typename T> class UniquePointer : public UniquePointerBase<T>
    {
    public:
        using typename UniquePointerBase<T>::element_type;
        using typename UniquePointerBase<T>::Deleter;

        UniquePointer() : UniquePointerBase<T>(nullptr, &UniquePointer::defaultDeleter) {}
        explicit UniquePointer(element_type* object, Deleter deleter = &UniquePointer::defaultDeleter)
            : UniquePointerBase<T>(object, deleter)
        {
        }
        UniquePointer(UniquePointer&& other) noexcept : UniquePointerBase<T>(other.mpObject, other.mDeleter)
        {
            other.mpObject = nullptr;
        }
        UniquePointer& operator=(UniquePointer&& other) noexcept
        {
            // Without this test a self-move would delete the object it is meant to keep.
            if (this != &other)
            {
                this->destroy();
                this->mpObject = other.mpObject;
                this->mDeleter = other.mDeleter;
                other.mpObject = nullptr;
            }
            return *this;
        }
        UniquePointer(UniquePointer const&) = delete;
        UniquePointer& operator=(UniquePointer const&) = delete;
        ~UniquePointer() override = default;

        // A different object replaces the held one, which is deleted.
        void reset(element_type* object = nullptr)
        {
            // Resetting to the object already held must not delete it. The deleter stays the same,
            // so it must suit the new object too.
            if (object == this->mpObject)
                return;
            this->destroy();
            this->mpObject = object;
        }
    };
} // namespace Quarnel::Common::Helpers
