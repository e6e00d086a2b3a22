#pragma once

#include <cstdint>

#include "common/Base.h"
#include "common/JString.h"
#include "common/TypeCode.h"

namespace Quarnel::Common
{
    // The dynamic value: a one-letter type code, a custom code, dimensions with a size each, and
    // owned data. Single primitive values live inline; everything else sits in count-prefixed
    // pooled blocks (8-byte element count before element 0):
    //  - a single 's', 'h', 'D', 'z' or 'c' value: a block of one element;
    //  - one dimension: a block of mSize elements (primitives packed at natural width, objects
    //    constructed one after the other, custom elements as the registry allocates them);
    //  - n >= 2 dimensions: a block of sizes[0] pointers, each to a block of sizes[1] pointers ...,
    //    the last level holding sizes[n-1] elements. Rectangular.
    // Copies are deep; setDataNoCopy adopts a block of exactly that layout.
    class Object : public Base
    {
    public:
        Object();
        // A single value. Null data with a type other than '*' gives a null value.
        Object(void const* data, unsigned char type, unsigned char customType, bool makeCopy);
        // A one-dimensional array; null data with size 0 is an empty array.
        Object(void const* data, unsigned char type, unsigned char customType, int size, bool makeCopy);
        // A byte array.
        Object(unsigned char const* data, int size, bool makeCopy);
        // Any number of dimensions, sizes[0] outermost.
        Object(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
               int const* sizes, bool makeCopy);
        Object(Object const& toCopy);
        // Takes the data over; toMove is left a null value.
        Object(Object&& toMove) noexcept;
        ~Object() override;

        virtual Object& operator=(Object const& toCopy);
        // Takes the data over, leaving toMove null; a typed wrapper as target copies through its
        // assign instead.
        Object& operator=(Object&& toMove);
        virtual Object& assign(Object const& toCopy);

        bool operator==(Object const& toCompare) const;
        bool operator!=(Object const& toCompare) const { return !(*this == toCompare); }

        unsigned char getType() const { return mType; }
        unsigned char getCustomType() const { return mType == TypeCode::CUSTOM ? mCustomType : 0; }
        unsigned int getDimensions() const { return mDimensions; }
        // One size per dimension; for 0 or 1 dimensions the single size (mSize).
        int const* getSizes() const { return mpSizes ? mpSizes : &mSize; }
        // Heap data, else the inline value of a non-null single value, else null.
        void const* getData() const
        {
            if (mpData)
                return mpData;
            if (mType != TypeCode::EG_NULL && mDimensions == 0 && TypeCode::isPrimitive(mType))
                return &mInlineValue;
            return nullptr;
        }
        // With dimensions: the address of the data pointer field; else the value's address.
        void const* getDataPointer() const;

        // makeCopy true stores with setData, false with setDataNoCopy. set() releases the old value
        // first; setWithoutCleanup() is for freshly constructed objects.
        void set(void const* data, unsigned char type, unsigned char customType, bool makeCopy);
        void set(void const* data, unsigned char type, unsigned char customType, int size, bool makeCopy);
        void set(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                 int const* sizes, bool makeCopy);
        void setWithoutCleanup(void const* data, unsigned char type, unsigned char customType, bool makeCopy);
        void setWithoutCleanup(void const* data, unsigned char type, unsigned char customType, int size, bool makeCopy);
        void setWithoutCleanup(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                               int const* sizes, bool makeCopy);
        // Null without freeing anything.
        void setToNULL();
        // These overwrite the field only.
        void setType(unsigned char type) { mType = type; }
        void setCustomType(unsigned char customType) { mCustomType = customType; }
        void setDimensions(unsigned int dimensions) { mDimensions = dimensions; }
        void setSizes(int const* sizes, unsigned int count);
        // Deep copy of data laid out for the current type, dimensions and sizes.
        void setData(void const* data);
        // Adopts data (heap layout above) for arrays and single non-primitive values; a single
        // primitive is read into the inline value and the caller keeps its buffer.
        void setDataNoCopy(void* data);

        static unsigned char constructDataInstance(unsigned char v) { return v; }
        static short constructDataInstance(short v) { return v; }
        static int constructDataInstance(int v) { return v; }
        static long long constructDataInstance(long long v) { return v; }
        static float constructDataInstance(float v) { return v; }
        static double constructDataInstance(double v) { return v; }
        static bool constructDataInstance(bool v) { return v; }

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;
        static JString& toStringHelper(Object const& obj, JString& retStr, bool withTypes, bool suppressPrefix);
        // Names the element type, never the dimensions: "(int)", "(NULL)", "(JString)" ...
        JString payloadTypeToString() const;

    protected:
        void cleanup();

    private:
        union InlineValue
        {
            unsigned char b;
            bool o;
            short k;
            int i;
            long long l;
            float f;
            double d;
            std::uint64_t raw;
        };

        void init()
        {
            mInlineValue.raw = 0;
            mpData = nullptr;
            mSize = 0;
            mpSizes = nullptr;
            mType = TypeCode::EG_NULL;
            mCustomType = 0;
            mDimensions = 0;
        }
        void copyFrom(Object const& toCopy);
        void takeOver(Object& fresh);
        void copyArray(void const* source, void** destination, unsigned int level) const;
        void releaseLevel(void* block, unsigned int level);
        bool equalsLevel(void const* a, void const* b, unsigned int level, Object const& other) const;
        void printLevel(void const* block, unsigned int level, JString& retStr, bool withTypes) const;
        void printElements(void const* block, int count, JString& retStr, bool withTypes) const;
        void readInline(void const* data);
        int lastLevelSize() const
        {
            int n = mDimensions == 0 ? mSize : getSizes()[mDimensions - 1];
            return n > 0 ? n : 0;
        }

        InlineValue mInlineValue;
        void* mpData;
        int mSize;
        int* mpSizes;
        unsigned char mType;
        unsigned char mCustomType;
        unsigned int mDimensions;
    };
} // namespace Quarnel::Common
