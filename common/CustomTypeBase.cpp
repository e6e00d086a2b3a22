/*
 * Keeps the process-wide table from custom code to callback wrapper and sends type-erased work on
 * custom objects through it. A static call first passes checkType, then reaches the wrapper in the
 * code's slot. The wrapper either calls a stored function pointer, to allocate, free or size
 * arrays, or treats the object as a CustomTypeBase and calls its virtual method. The table owns
 * its wrappers: pooled copies made on registration, freed on replacement or removal. A code has to
 * stay registered until the last array of its class is freed, since freeObject needs the slot.
 */
#include "common/CustomTypeBase.h"

#include <climits>
#include <cstring>

#include "common/CustomType.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    using namespace MemoryManagement;

    // Null marks an unregistered code. The table is null before any dynamic initialisation runs,
    // so a static initialiser in another source may register a class.
    Helpers::CustomTypeCallbackWrapper* CustomTypeBase::customTypes[CustomTypeBase::MAX_CUSTOM_TYPES] = {};

    namespace
    {
        // An unsigned char can hold 255, but the last index of the table is 254, so this test has
        // to come before any indexing.
        bool hasSlot(unsigned char customTypeCode)
        {
            return customTypeCode < CustomTypeBase::MAX_CUSTOM_TYPES;
        }
    } // namespace

    void CustomTypeBase::constructClass(unsigned char customTypeCode, AllocCallback alloc, FreeCallback free,
                                        SizeofCallback size)
    {
        if (!hasSlot(customTypeCode))
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"CustomType %d cannot be registered", customTypeCode);
            return;
        }
        if (customTypes[customTypeCode])
            QL_LOG(Base::mLogger, DebugLevel::WARNINGS, L"CustomType %d is already registered", customTypeCode);
        // The temporary wrapper may die with this statement, because the other overload stores a
        // pooled copy of it.
        constructClass(customTypeCode, Helpers::CustomTypeCallbackWrapper(alloc, free, size));
    }

    void CustomTypeBase::constructClass(unsigned char customTypeCode, Helpers::CustomTypeCallbackWrapper const& wrapper)
    {
        if (!hasSlot(customTypeCode))
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"CustomType %d cannot be registered", customTypeCode);
            return;
        }
        // Copying before freeing keeps the source readable even if it is the wrapper in the slot.
        // copy() is virtual, so a derived wrapper that overrides it keeps its class.
        Helpers::CustomTypeCallbackWrapper* replacement = wrapper.copy();
        deallocate(customTypes[customTypeCode]);
        customTypes[customTypeCode] = replacement;
    }

    void CustomTypeBase::destructClass(unsigned char customTypeCode)
    {
        if (!hasSlot(customTypeCode))
            return;
        deallocate(customTypes[customTypeCode]);
        // Without this, checkType would go on accepting the code and dispatch would use the freed
        // wrapper.
        customTypes[customTypeCode] = nullptr;
    }

    bool CustomTypeBase::checkType(unsigned char customTypeCode)
    {
        if (hasSlot(customTypeCode) && customTypes[customTypeCode])
            return true;
        QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"Custom type %d is not registered!", customTypeCode);
        return false;
    }

    void* CustomTypeBase::allocObject(unsigned int count, unsigned char customTypeCode)
    {
        // The callback takes an int: a count of 3000000000 would reach it as -1294967296, so
        // larger counts than INT_MAX end here with null.
        if (!checkType(customTypeCode) || count > INT_MAX)
            return nullptr;
        return customTypes[customTypeCode]->alloc(static_cast<int>(count), customTypeCode);
    }

    void CustomTypeBase::freeObject(void const* array, unsigned char customTypeCode)
    {
        // With an unregistered code the array is not freed; only the error line is written.
        if (checkType(customTypeCode))
            customTypes[customTypeCode]->free(array, customTypeCode);
    }

    unsigned int CustomTypeBase::getSizeof(unsigned char customTypeCode)
    {
        return checkType(customTypeCode) ? customTypes[customTypeCode]->getSizeof(customTypeCode) : 0;
    }

    bool CustomTypeBase::compare(void const* a, void const* b, unsigned char customTypeCode)
    {
        // An unregistered code compares as false, even when a and b are the same pointer.
        return checkType(customTypeCode) && customTypes[customTypeCode]->compare(a, b);
    }

    bool CustomTypeBase::duplicate(void const* source, void* target, unsigned char customTypeCode)
    {
        return checkType(customTypeCode) && customTypes[customTypeCode]->duplicate(source, target);
    }

    void CustomTypeBase::deserialize(unsigned char const* data, short length, void* object,
                                     unsigned char customTypeCode)
    {
        if (checkType(customTypeCode))
            customTypes[customTypeCode]->deserialize(data, length, object);
    }

    short CustomTypeBase::serialize(void const* object, unsigned char* buffer, unsigned char customTypeCode)
    {
        return checkType(customTypeCode) ? customTypes[customTypeCode]->serialize(object, buffer) : 0;
    }

    unsigned int CustomTypeBase::toString(void const* object, wchar_t* buffer, unsigned char customTypeCode)
    {
        return checkType(customTypeCode) ? customTypes[customTypeCode]->toString(object, buffer) : 0;
    }

    // Steps in bytes, because the stride is the size of the concrete class, known only to the
    // registration. With a size of 48, index 3 lies 144 bytes in. The index is not checked against
    // the array's length, so the caller must keep it in range.
    CustomTypeBase const* CustomTypeBase::element(void const* array, unsigned int index, unsigned char customTypeCode)
    {
        if (!array)
            return nullptr;
        unsigned int size = getSizeof(customTypeCode);
        if (!size)
            return nullptr;
        return static_cast<CustomTypeBase const*>(static_cast<void const*>(static_cast<unsigned char const*>(array) +
                                                                           static_cast<std::size_t>(index) * size));
    }

    CustomTypeBase* CustomTypeBase::element(void* array, unsigned int index, unsigned char customTypeCode)
    {
        return const_cast<CustomTypeBase*>(element(static_cast<void const*>(array), index, customTypeCode));
    }

    namespace Helpers
    {
        namespace
        {
            // A cast from void* adjusts no address, so the pointer must already be that of the
            // CustomTypeBase part. CustomTypeFactory::create refuses classes where that part is
            // not at the object's start.
            CustomTypeBase const* asCustom(void const* object)
            {
                return static_cast<CustomTypeBase const*>(object);
            }
        } // namespace

        bool CustomTypeCallbackWrapper::compare(void const* a, void const* b) const
        {
            // Two nulls are equal, while a null and an object differ; neither case reaches the
            // virtual call.
            if (!a || !b)
                return a == b;
            return asCustom(a)->compare(*asCustom(b));
        }

        bool CustomTypeCallbackWrapper::duplicate(void const* source, void* target) const
        {
            if (!source || !target)
                return false;
            asCustom(source)->duplicate(static_cast<CustomTypeBase*>(target));
            return true;
        }

        void CustomTypeCallbackWrapper::deserialize(unsigned char const* data, short length, void* object) const
        {
            if (object)
                static_cast<CustomTypeBase*>(object)->deserialize(data, length);
        }

        short CustomTypeCallbackWrapper::serialize(void const* object, unsigned char* buffer) const
        {
            return object ? asCustom(object)->serialize(buffer) : 0;
        }

        unsigned int CustomTypeCallbackWrapper::toString(void const* object, wchar_t* buffer) const
        {
            if (!object)
                return 0;
            // The text is built anew on each call, so a caller that asks for the length first and
            // then passes a buffer must not change the object in between.
            JString text = asCustom(object)->toString(false);
            if (buffer)
                std::memcpy(buffer, text.cstr(), text.length() * sizeof(wchar_t));
            return text.length();
        }

        // Builds a plain CustomTypeCallbackWrapper; a derived class must override this, or
        // registering it loses its overrides.
        CustomTypeCallbackWrapper* CustomTypeCallbackWrapper::copy() const
        {
            return allocate<CustomTypeCallbackWrapper>(mpAlloc, mpFree, mpSizeof);
        }

        void* CustomTypeCallbackWrapper::alloc(int count, unsigned char customTypeCode) const
        {
            return mpAlloc ? mpAlloc(count, customTypeCode) : nullptr;
        }

        void CustomTypeCallbackWrapper::free(void const* array, unsigned char customTypeCode) const
        {
            if (mpFree)
                mpFree(array, customTypeCode);
        }

        unsigned int CustomTypeCallbackWrapper::getSizeof(unsigned char customTypeCode) const
        {
            return mpSizeof ? mpSizeof(customTypeCode) : 0;
        }

        // Afterwards alloc gives null, free does nothing and getSizeof gives 0. Operations that go
        // to the object itself still work, since they use no callback.
        void CustomTypeCallbackWrapper::reset()
        {
            mpAlloc = nullptr;
            mpFree = nullptr;
            mpSizeof = nullptr;
        }
    } // namespace Helpers
} // namespace Quarnel::Common
