#pragma once

#include "common/Base.h"

namespace Quarnel::Common
{
    class JString;

    namespace Helpers
    {
        class CustomTypeCallbackWrapper;
    }

    // Base of application-defined value classes (Object type 'c') and the process-wide registry
    // that maps a custom code to the callbacks allocating, freeing and sizing arrays of its class.
    // Codes 0 to 254 have a slot; 255 has none and is refused. The registry is not locked:
    // register before values travel.
    class CustomTypeBase : public Base
    {
    public:
        using AllocCallback = void* (*)(int count, unsigned char customTypeCode);
        using FreeCallback = void (*)(void const* array, unsigned char customTypeCode);
        using SizeofCallback = unsigned int (*)(unsigned char customTypeCode);

        static constexpr unsigned int MAX_CUSTOM_TYPES = 255;

        ~CustomTypeBase() override = default;

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override = 0;
        virtual unsigned char getTypeCode() const = 0;
        // True when other reports the same code and holds the same content.
        virtual bool compare(CustomTypeBase const& other) const = 0;
        // Copies this content into target, an object of the same class.
        virtual void duplicate(CustomTypeBase* target) const = 0;
        virtual void deserialize(unsigned char const* data, short length) = 0;
        // Writes the content when buffer is not null; returns the byte count either way.
        virtual short serialize(unsigned char* buffer) const = 0;

        // Registration. The first form warns when the code is taken; both replace the slot.
        static void constructClass(unsigned char customTypeCode, AllocCallback alloc, FreeCallback free,
                                   SizeofCallback size);
        static void constructClass(unsigned char customTypeCode, Helpers::CustomTypeCallbackWrapper const& wrapper);
        static void destructClass(unsigned char customTypeCode);
        // False, with an error line, when the code is not registered.
        static bool checkType(unsigned char customTypeCode);

        // Dispatch through the registration of the code; neutral results for unregistered codes.
        static void* allocObject(unsigned int count, unsigned char customTypeCode);
        static void freeObject(void const* array, unsigned char customTypeCode);
        static unsigned int getSizeof(unsigned char customTypeCode);
        static bool compare(void const* a, void const* b, unsigned char customTypeCode);
        static bool duplicate(void const* source, void* target, unsigned char customTypeCode);
        static void deserialize(unsigned char const* data, short length, void* object, unsigned char customTypeCode);
        static short serialize(void const* object, unsigned char* buffer, unsigned char customTypeCode);
        // The object's text; copied to buffer (no terminator) when buffer is not null. Returns
        // the character count.
        static unsigned int toString(void const* object, wchar_t* buffer, unsigned char customTypeCode);

        // An element of a custom array as the registry lays it out: the CustomTypeBase part sits
        // at the start of every object.
        static CustomTypeBase const* element(void const* array, unsigned int index, unsigned char customTypeCode);
        static CustomTypeBase* element(void* array, unsigned int index, unsigned char customTypeCode);

    protected:
        CustomTypeBase() = default;
        CustomTypeBase(CustomTypeBase const&) = default;
        CustomTypeBase& operator=(CustomTypeBase const&) = default;

    private:
        static Helpers::CustomTypeCallbackWrapper* customTypes[MAX_CUSTOM_TYPES];
    };
} // namespace Quarnel::Common
