#pragma once

#include <typeinfo>

#include "common/CustomTypeBase.h"
#include "common/Helpers/TypeName.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    namespace Helpers
    {
        // The three callbacks of one registered custom code. The other operations forward to the
        // object's virtual operations (first argument the object).
        class CustomTypeCallbackWrapper
        {
        public:
            CustomTypeCallbackWrapper() = default;
            CustomTypeCallbackWrapper(CustomTypeBase::AllocCallback alloc, CustomTypeBase::FreeCallback free,
                                      CustomTypeBase::SizeofCallback size)
                : mpAlloc(alloc), mpFree(free), mpSizeof(size)
            {
            }
            CustomTypeCallbackWrapper(CustomTypeCallbackWrapper const&) = default;
            CustomTypeCallbackWrapper& operator=(CustomTypeCallbackWrapper const&) = default;
            virtual ~CustomTypeCallbackWrapper() = default;

            virtual bool compare(void const* a, void const* b) const;
            virtual bool duplicate(void const* source, void* target) const;
            virtual void deserialize(unsigned char const* data, short length, void* object) const;
            virtual short serialize(void const* object, unsigned char* buffer) const;
            virtual unsigned int toString(void const* object, wchar_t* buffer) const;
            // A pooled copy with the same callbacks; the caller frees it.
            virtual CustomTypeCallbackWrapper* copy() const;

            void* alloc(int count, unsigned char customTypeCode) const;
            void free(void const* array, unsigned char customTypeCode) const;
            unsigned int getSizeof(unsigned char customTypeCode) const;
            void reset();

        private:
            CustomTypeBase::AllocCallback mpAlloc = nullptr;
            CustomTypeBase::FreeCallback mpFree = nullptr;
            CustomTypeBase::SizeofCallback mpSizeof = nullptr;
        };

        // Makes, copies and frees count-prefixed pooled arrays of T for the registry.
        template <typename T, unsigned char N> class CustomTypeFactory : public Base
        {
        public:
            CustomTypeFactory() = default;
            ~CustomTypeFactory() override = default;

            using ToString::toString;
            JString& toString(JString& retStr, bool = false) const override
            {
                return retStr += JString(L"{") + TypeName::cut(typeid(*this).name()) + JString(L"}");
            }

            virtual T* create(int count) const
            {
                if (count < 0)
                    return nullptr;
                T* array = MemoryManagement::allocateArray<T>(static_cast<unsigned int>(count));
                // The registry finds elements by their CustomTypeBase part at the object's start.
                if (array && count &&
                    static_cast<void const*>(static_cast<CustomTypeBase const*>(array)) !=
                        static_cast<void const*>(array))
                {
                    MemoryManagement::deallocateArray(array);
                    return nullptr;
                }
                return array;
            }

            virtual T* copy(T const* source, int count) const
            {
                T* array = create(count);
                if (array && source)
                    for (int i = 0; i < count; ++i)
                        source[i].duplicate(&array[i]);
                return array;
            }

            virtual void free(T const* array) const { MemoryManagement::deallocateArray(array); }

            virtual unsigned int sizeOf() const { return sizeof(T); }
        };
    } // namespace Helpers

    // Base of a concrete custom class T with code N: supplies the type code and the registration.
    template <typename T, unsigned char N> class CustomType : public CustomTypeBase
    {
        static_assert(N < CustomTypeBase::MAX_CUSTOM_TYPES, "custom code 255 has no registry slot");

    public:
        static constexpr unsigned char TypeCode = N;

        ~CustomType() override = default;

        unsigned char getTypeCode() const override { return N; }

        using CustomTypeBase::constructClass;
        using CustomTypeBase::destructClass;
        // Registers N with callbacks forwarding to the class's factory.
        static void constructClass()
        {
            CustomTypeBase::constructClass(N, &allocCallback, &freeCallback, &sizeofCallback);
        }
        static void destructClass() { CustomTypeBase::destructClass(N); }

    protected:
        CustomType() = default;
        CustomType(CustomType const&) = default;
        CustomType& operator=(CustomType const&) = default;

    private:
        using Factory = Helpers::CustomTypeFactory<T, N>;

        // Lives for the whole process: arrays of T may be freed during static destruction.
        static Factory& factory()
        {
            static Factory* instance = MemoryManagement::allocate<Factory>();
            return *instance;
        }
        static void* allocCallback(int count, unsigned char) { return factory().create(count); }
        static void freeCallback(void const* array, unsigned char) { factory().free(static_cast<T const*>(array)); }
        static unsigned int sizeofCallback(unsigned char) { return factory().sizeOf(); }
    };
} // namespace Quarnel::Common
