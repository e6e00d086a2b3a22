/*
 * Shares one object between several owners through a separately allocated atomic count.
 * SharedPointerBase does the copying, moving, replacing and releasing; SharedPointer puts public
 * constructors and operators on top, which go through assign and resetTo. Object, deleter and
 * count pass together from owner to owner, and the release that takes the count from 1 to 0 runs
 * the deleter. The fields themselves are plain, so one pointer instance must not be changed by one
 * thread while another uses it.
 */
#pragma once

#include <atomic>
#include <new>

#include "common/Helpers/SmartPointerInterface.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::Helpers
{
    template <typename T> class SharedPointerBase : public SmartPointerInterface<T>
    {
    public:
        using typename SmartPointerInterface<T>::element_type;
        using typename SmartPointerInterface<T>::Deleter;
        using Count = std::atomic<unsigned int>;

        // Number of owners of the object (0 for an empty pointer).
        unsigned int getRefCount() const { return mpCount ? mpCount->load(std::memory_order_acquire) : 0; }

    protected:
        // Each construction from a raw pointer starts its own count at 1, so an object may enter
        // this way only once; further owners must be copies.
        SharedPointerBase(element_type* object, Deleter deleter)
            : SmartPointerInterface<T>(object, deleter), mpCount(object ? newCount() : nullptr)
        {
        }
        SharedPointerBase(SharedPointerBase const& other)
            : SmartPointerInterface<T>(other.mpObject, other.mDeleter), mpCount(other.mpCount)
        {
            // Relaxed order is enough: other holds a reference throughout, so the count cannot
            // reach 0 meanwhile.
            if (mpCount)
                mpCount->fetch_add(1, std::memory_order_relaxed);
        }
        SharedPointerBase(SharedPointerBase&& other) noexcept
            : SmartPointerInterface<T>(other.mpObject, other.mDeleter), mpCount(other.mpCount)
        {
            // Ownership moves without touching the count; emptying other turns its later release
            // into a no-op.
            other.mpObject = nullptr;
            other.mpCount = nullptr;
        }
        ~SharedPointerBase() override { releaseObject(); }

        void assign(SharedPointerBase const& other)
        {
            // Also covers self-assignment, where releasing first could delete the very object
            // about to be shared.
            if (this->mpObject == other.mpObject)
                return;
            releaseObject();
            this->mpObject = other.mpObject;
            this->mDeleter = other.mDeleter;
            mpCount = other.mpCount;
            if (mpCount)
                mpCount->fetch_add(1, std::memory_order_relaxed);
        }
        void assign(SharedPointerBase&& other)
        {
            // Without this test a self-move would match the next one and release the held object.
            if (this == &other)
                return;
            if (this->mpObject == other.mpObject)
            {
                // Both own the same object, so other's reference is surplus: a count of 2 drops to
                // 1 and other ends up empty.
                other.releaseObject();
                return;
            }
            releaseObject();
            this->mpObject = other.mpObject;
            this->mDeleter = other.mDeleter;
            mpCount = other.mpCount;
            other.mpObject = nullptr;
            other.mpCount = nullptr;
        }
        void resetTo(element_type* object, Deleter deleter)
        {
            // A second count for the same object would delete it twice. The deleter passed in is
            // ignored in this case.
            if (this->mpObject == object)
                return;
            // Made before the release, so the old object is let go only once the new one can be
            // tracked.
            Count* count = object ? newCount() : nullptr;
            releaseObject();
            this->mpObject = object;
            this->mDeleter = deleter;
            mpCount = count;
        }

    private:
        // Placement new on QL_MALLOC memory, hence the explicit destructor call and QL_FREE in
        // releaseObject instead of delete.
        static Count* newCount() { return ::new (MemoryManagement::QL_MALLOC(sizeof(Count))) Count(1); }

        // The last owner deletes the object and frees the count.
        void releaseObject()
        {
            // The fields are cleared before the deleter runs, so a deleter that reaches back to
            // this pointer finds it empty.
            Count* count = mpCount;
            element_type* object = this->mpObject;
            mpCount = nullptr;
            this->mpObject = nullptr;
            // fetch_sub returns the value before the decrement: of two owners the first sees 2,
            // the last sees 1. acq_rel makes the other owners' earlier writes visible before the
            // object is deleted.
            if (count && count->fetch_sub(1, std::memory_order_acq_rel) == 1)
            {
                // With a null deleter the object is left alone, but the count is still freed.
                if (this->mDeleter)
                    this->mDeleter(object);
                count->~Count();
                MemoryManagement::QL_FREE(count);
            }
        }

        // Null exactly when mpObject is null.
        Count* mpCount;
    };

    // Reference-counted owner; copies share the object, the last one to go calls the deleter.
    // Counts may be changed from different threads; the object itself is not synchronised.
    template <typename T> class SharedPointer : public SharedPointerBase<T>
    {
    public:
        using typename SharedPointerBase<T>::element_type;
        using typename SharedPointerBase<T>::Deleter;

        SharedPointer() : SharedPointerBase<T>(nullptr, &SharedPointer::defaultDeleter) {}
        explicit SharedPointer(element_type* object, Deleter deleter = &SharedPointer::defaultDeleter)
            : SharedPointerBase<T>(object, deleter)
        {
        }
        SharedPointer(SharedPointer const& other) = default;
        SharedPointer(SharedPointer&& other) noexcept = default;
        ~SharedPointer() override = default;

        SharedPointer& operator=(SharedPointer const& other)
        {
            this->assign(other);
            return *this;
        }
        SharedPointer& operator=(SharedPointer&& other) noexcept
        {
            // other has a name and so is an lvalue; without the cast the copying assign would be
            // chosen.
            this->assign(static_cast<SharedPointerBase<T>&&>(other));
            return *this;
        }

        // Nothing when object is the one held; otherwise releases the old one and owns this one.
        void reset(element_type* object = nullptr, Deleter deleter = &SharedPointer::defaultDeleter)
        {
            this->resetTo(object, deleter);
        }
    };
} // namespace Quarnel::Common::Helpers
