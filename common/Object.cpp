/*
 * Implements a dynamic value that holds null, one value, or a rectangular array of any number of
 * dimensions, and copies, releases, compares and prints it. The general path for building one is
 * setWithoutCleanup, which records type and shape first and then lets setData copy the block or
 * setDataNoCopy adopt it. That order matters, since copying, releasing, comparing and printing all
 * read type and dimensions from the fields. A value that already owns blocks is replaced by
 * building a second one and handing it to takeOver. Nested arrays are walked recursively, one
 * level per dimension, down to blocks of elements.
 */
#include "common/Object.h"

#include <cstring>
#include <typeinfo>

#include "common/CustomTypeBase.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    using namespace MemoryManagement;

    namespace
    {
        // A count-prefixed copy of count primitive elements; every byte is written from source,
        // so the block needs no zero fill first.
        void* copyPrimitives(void const* source, int count, unsigned int width)
        {
            // Widened before multiplying: with a 64-bit size_t, 1,000,000,000 elements of width 8
            // give 8,000,000,000, which would wrap in 32-bit arithmetic. The block is allocated as
            // unsigned char, so three 4-byte elements make a block of 12, not 3.
            std::size_t bytes = static_cast<std::size_t>(count) * width;
            void* block = allocateArrayStorage<unsigned char>(bytes);
            if (block && bytes)
                std::memcpy(block, source, bytes);
            return block;
        }

        // count elements copy-constructed from source into a new count-prefixed block.
        template <typename T> T* copyConstructed(void const* source, int count)
        {
            // Storage only: no T exists in the block until the loop below constructs it.
            T* block = allocateArrayStorage<T>(static_cast<std::size_t>(count));
            if (!block)
                return nullptr;
            T const* from = static_cast<T const*>(source);
            // Declared outside the try so the handler knows how many elements exist. If the third
            // of five copies throws, made is 2, and the lowered count makes deallocateArray
            // destroy exactly those two.
            int made = 0;
            try
            {
                for (; made < count; ++made)
                    ::new (static_cast<void*>(block + made)) T(from[made]);
            }
            catch (...)
            {
                // Hand deallocateArray only constructed elements.
                MemoryManagement::Internal::arrayCount(block) = static_cast<std::uint64_t>(made);
                deallocateArray(block);
                throw;
            }
            return block;
        }

        // Counterpart of copyPrimitives: the block is released as unsigned char, the type it was
        // allocated with, so no element width is needed.
        void freePrimitives(void* block)
        {
            deallocateArray(static_cast<unsigned char*>(block));
        }

        // Element-wise == over two blocks of T (NaN unequal, -0.0 equal to 0.0, deep for containers).
        template <typename T> bool equalEach(void const* a, void const* b, int count)
        {
            // Written as a negated == so that T needs no operator!=, and so that a NaN element
            // makes the blocks unequal.
            for (int i = 0; i < count; ++i)
                if (!(static_cast<T const*>(a)[i] == static_cast<T const*>(b)[i]))
                    return false;
            return true;
        }

        // Compares count elements of one type. Both callers have already matched type and custom
        // code, and return before this call when count is 0 or a block is null.
        bool equalElements(unsigned char type, unsigned char customType, void const* a, void const* b, int count)
        {
            switch (type)
            {
            case TypeCode::BOOLEAN:
                // Compared as truth values: a bool byte from outside may hold any non-zero value.
                for (int i = 0; i < count; ++i)
                    if ((static_cast<unsigned char const*>(a)[i] != 0) !=
                        (static_cast<unsigned char const*>(b)[i] != 0))
                        return false;
                return true;
            // For the integer types equal values have equal bytes, so one memcmp over count times
            // the width decides. FLOAT and DOUBLE cannot go this way, because 0.0 and -0.0 differ
            // in their bytes.
            case TypeCode::BYTE:
                return std::memcmp(a, b, static_cast<std::size_t>(count)) == 0;
            case TypeCode::SHORT:
                return std::memcmp(a, b, static_cast<std::size_t>(count) * 2) == 0;
            case TypeCode::INTEGER:
                return std::memcmp(a, b, static_cast<std::size_t>(count) * 4) == 0;
            case TypeCode::LONG:
                return std::memcmp(a, b, static_cast<std::size_t>(count) * 8) == 0;
            case TypeCode::FLOAT:
                return equalEach<float>(a, b, count);
            case TypeCode::DOUBLE:
                return equalEach<double>(a, b, count);
            case TypeCode::STRING:
                return equalEach<JString>(a, b, count);
            case TypeCode::OBJECT:
                return equalEach<Object>(a, b, count);
            case TypeCode::HASHTABLE:
                return equalEach<Hashtable>(a, b, count);
            case TypeCode::DICTIONARY:
                return equalEach<DictionaryBase>(a, b, count);
            case TypeCode::CUSTOM:
                // Custom elements are located through CustomTypeBase::element by index and custom
                // code, not by indexing a C++ array, because their size is not known here. An
                // index that yields no element on either side counts as unequal.
                for (int i = 0; i < count; ++i)
                {
                    CustomTypeBase const* ea = CustomTypeBase::element(a, static_cast<unsigned int>(i), customType);
                    CustomTypeBase const* eb = CustomTypeBase::element(b, static_cast<unsigned int>(i), customType);
                    if (!ea || !eb || !ea->compare(*eb))
                        return false;
                }
                return true;
            default:
                return false;
            }
        }
    } // namespace

    Object::Object() : Base()
    {
        init();
    }

    Object::Object(void const* data, unsigned char type, unsigned char customType, bool makeCopy) : Base()
    {
        init();
        if (data && TypeCode::isPrimitive(type))
        {
            // A single primitive (a key above all) is read inline whether copied or adopted.
            mType = type;
            mCustomType = customType;
            mSize = 1;
            readInline(data);
            return;
        }
        // Reached by null data, which becomes a null value, and by the types that need a block of
        // their own.
        setWithoutCleanup(data, type, customType, makeCopy);
    }

    Object::Object(void const* data, unsigned char type, unsigned char customType, int size, bool makeCopy) : Base()
    {
        init();
        setWithoutCleanup(data, type, customType, size, makeCopy);
    }

    Object::Object(unsigned char const* data, int size, bool makeCopy) : Base()
    {
        init();
        // Only a real copy of a non-negative size takes the short path. Adoption, null data and
        // negative sizes go through setWithoutCleanup, which decides between an adopted block, an
        // empty array and a null value.
        if (makeCopy && data && size >= 0)
        {
            // The common payload: one block, one copy, as the general path ends up doing.
            mType = TypeCode::BYTE;
            mDimensions = 1;
            mSize = size;
            mpData = copyPrimitives(data, size, 1);
            return;
        }
        setWithoutCleanup(data, TypeCode::BYTE, 0, size, makeCopy);
    }

    Object::Object(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                   int const* sizes, bool makeCopy)
        : Base()
    {
        init();
        setWithoutCleanup(data, type, customType, dimensions, sizes, makeCopy);
    }

    Object::Object(Object const& toCopy) : Base(toCopy)
    {
        // A new value cannot contain its source: copy straight in.
        init();
        // The destructor does not run for an object whose constructor throws, so whatever copyFrom
        // had already attached must be released here before rethrowing.
        try
        {
            copyFrom(toCopy);
        }
        catch (...)
        {
            cleanup();
            throw;
        }
    }

    // Steals every field, pointers included. The closing init() on the source is what keeps both
    // destructors from freeing the same blocks.
    Object::Object(Object&& toMove) noexcept : Base(toMove)
    {
        mInlineValue = toMove.mInlineValue;
        mpData = toMove.mpData;
        mSize = toMove.mSize;
        mpSizes = toMove.mpSizes;
        mType = toMove.mType;
        mCustomType = toMove.mCustomType;
        mDimensions = toMove.mDimensions;
        toMove.init();
    }

    Object::~Object()
    {
        // Single primitives and nulls own nothing.
        if (mpData || mpSizes)
            cleanup();
    }

    // Goes through the virtual assign, so a derived class that overrides assign also governs plain
    // assignment.
    Object& Object::operator=(Object const& toCopy)
    {
        return assign(toCopy);
    }

    Object& Object::operator=(Object&& toMove)
    {
        if (this == &toMove)
            return *this;
        // A typed wrapper decides through its assign what it accepts.
        if (typeid(*this) != typeid(Object))
            return assign(toMove);
        // Detach the source first: it may live inside this value.
        Object taken(static_cast<Object&&>(toMove));
        // takeOver leaves taken without blocks, so its destructor at the end of this function
        // frees nothing.
        takeOver(taken);
        return *this;
    }

    void Object::setToNULL()
    {
        init();
    }

    // Deep copy with two routes. A value that owns no block copies in place; one that does builds
    // the copy beside the old data, so an exception while copying leaves the old value as it was.
    Object& Object::assign(Object const& toCopy)
    {
        if (this == &toCopy)
            return *this;
        if (!mpData && !mpSizes)
        {
            // Nothing owned, so the source cannot live inside this value.
            copyFrom(toCopy);
            return *this;
        }
        // The source may live inside this value (an element of its array or table): copy first,
        // release afterwards.
        Object fresh;
        fresh.copyFrom(toCopy);
        takeOver(fresh);
        return *this;
    }

    // Precondition: this value owns neither data nor sizes, because the pointers are overwritten
    // without being freed. Type and shape are set before the data, since copyArray reads them from
    // this object.
    void Object::copyFrom(Object const& toCopy)
    {
        mType = toCopy.mType;
        mCustomType = toCopy.mType == TypeCode::CUSTOM ? toCopy.mCustomType : 0;
        // A typed value with a non-zero outer size but no data has nothing to copy and becomes
        // null. An outer size of 0 passes, so an empty array keeps its type and shape.
        if (mType != TypeCode::EG_NULL && !toCopy.getData() && toCopy.getSizes()[0] != 0)
        {
            setToNULL();
            return;
        }
        // Called on a value that owns nothing, so no sizes array needs freeing first.
        if (toCopy.mDimensions > 1)
            setSizes(toCopy.getSizes(), toCopy.mDimensions);
        else
        {
            mDimensions = toCopy.mDimensions;
            mSize = toCopy.getSizes()[0];
        }
        // A null type still carries its dimensions and sizes over, and operator== compares them
        // for null arrays.
        if (mType == TypeCode::EG_NULL)
            return;
        // A single primitive is just the union; a flat array is one block. Strings, containers,
        // custom types and nested arrays need the walk in copyArray.
        if (TypeCode::isPrimitive(mType) && mDimensions <= 1)
        {
            if (mDimensions == 0)
                mInlineValue = toCopy.mInlineValue;
            else if (toCopy.mpData)
                // The common flat array (byte arrays above all): one block, one copy.
                mpData = copyPrimitives(toCopy.mpData, mSize > 0 ? mSize : 0, TypeCode::primitiveSize(mType));
            return;
        }
        // Also serves single non-primitive values: with no dimensions, the last level holds mSize
        // elements, which is 1 for a value built by setWithoutCleanup.
        copyArray(toCopy.mpData, &mpData, 0);
    }

    // Replaces this value by fresh and leaves fresh null. An example of the shared block is
    // v.set(v.getData(), ..., false) on an array: both then hold the same pointer, and releasing
    // it would leave the new value pointing at freed memory. Sizes need no such check, because
    // setSizes makes its own copy.
    void Object::takeOver(Object& fresh)
    {
        // A block adopted again by set(..., false) must not be released with the old value.
        if (mpData && mpData == fresh.mpData)
            mpData = nullptr;
        cleanup();
        mInlineValue = fresh.mInlineValue;
        mpData = fresh.mpData;
        mSize = fresh.mSize;
        mpSizes = fresh.mpSizes;
        mType = fresh.mType;
        mCustomType = fresh.mCustomType;
        mDimensions = fresh.mDimensions;
        // Drops the pointers now owned here, so that the destructor of fresh does not free them.
        fresh.init();
    }

    // Fills in a single value. The pointers are overwritten, not freed, so a value that owns
    // blocks must go through set() instead. Size is 1 with no dimensions, which is how
    // lastLevelSize arrives at one element.
    void Object::setWithoutCleanup(void const* data, unsigned char type, unsigned char customType, bool makeCopy)
    {
        if (type != TypeCode::EG_NULL && !data)
        {
            setToNULL();
            return;
        }
        mType = type;
        mCustomType = customType;
        mDimensions = 0;
        mSize = 1;
        mpSizes = nullptr;
        mpData = nullptr;
        if (makeCopy)
            setData(data);
        else
            setDataNoCopy(const_cast<void*>(data));
    }

    // One-dimensional form. Null data with size 0 stays an empty array without a block, while
    // non-null data with size 0 may get a block; operator== treats the two as equal because it
    // looks at the size first.
    void Object::setWithoutCleanup(void const* data, unsigned char type, unsigned char customType, int size,
                                   bool makeCopy)
    {
        // A negative size describes no array at all.
        if (type != TypeCode::EG_NULL && ((!data && size != 0) || size < 0))
        {
            setToNULL();
            return;
        }
        mType = type;
        mCustomType = customType;
        mDimensions = 1;
        mSize = size;
        mpSizes = nullptr;
        mpData = nullptr;
        // A null array keeps the given size but never takes data, so data is ignored here and a
        // block offered for adoption stays with the caller.
        if (type == TypeCode::EG_NULL)
            return;
        if (makeCopy)
            setData(data);
        else
            setDataNoCopy(const_cast<void*>(data));
    }

    // General form with one size per dimension. As in the other overloads, old pointers are
    // dropped without being freed.
    void Object::setWithoutCleanup(void const* data, unsigned char type, unsigned char customType,
                                   unsigned int dimensions, int const* sizes, bool makeCopy)
    {
        mpData = nullptr;
        mpSizes = nullptr;
        if (type == TypeCode::EG_NULL)
        {
            mType = type;
            mCustomType = customType;
            setSizes(sizes, dimensions);
            return;
        }
        // Only the outermost size decides whether null data is acceptable: sizes {0, 5} describe
        // an empty array, while {2, 0} with null data becomes a null value.
        if (!sizes || (!data && sizes[0] != 0))
        {
            setToNULL();
            return;
        }
        // Negative sizes describe no array at all.
        for (unsigned int i = 0; i < (dimensions ? dimensions : 1); ++i)
            if (sizes[i] < 0)
            {
                // The check covers at least one size even for 0 dimensions, because setSizes reads
                // sizes[0] in that case too. With sizes {3, -1} the whole value becomes null; no
                // part of the array is kept.
                setToNULL();
                return;
            }
        mType = type;
        mCustomType = customType;
        // Must come before the data is stored: copyArray takes the depth and the length of each
        // level from what is set here.
        setSizes(sizes, dimensions);
        if (makeCopy)
            setData(data);
        else
            setDataNoCopy(const_cast<void*>(data));
    }

    // set() builds the new value before releasing the old one: data and sizes may belong to it.
    void Object::set(void const* data, unsigned char type, unsigned char customType, bool makeCopy)
    {
        // Until takeOver runs, this value is untouched, so an exception while building leaves it
        // as it was.
        Object fresh;
        fresh.setWithoutCleanup(data, type, customType, makeCopy);
        takeOver(fresh);
    }

    void Object::set(void const* data, unsigned char type, unsigned char customType, int size, bool makeCopy)
    {
        Object fresh;
        fresh.setWithoutCleanup(data, type, customType, size, makeCopy);
        takeOver(fresh);
    }

    void Object::set(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                     int const* sizes, bool makeCopy)
    {
        Object fresh;
        fresh.setWithoutCleanup(data, type, customType, dimensions, sizes, makeCopy);
        takeOver(fresh);
    }

    // Stores the shape and leaves the data alone. The old sizes array is freed before sizes is
    // read, so the argument must not point into this value's own mpSizes.
    void Object::setSizes(int const* sizes, unsigned int count)
    {
        if (mpSizes)
        {
            deallocateArray(mpSizes);
            mpSizes = nullptr;
        }
        if (!sizes)
        {
            mDimensions = 0;
            mSize = 0;
            return;
        }
        mDimensions = count;
        // Two or more dimensions need their own array; 0 or 1 use mSize, and getSizes then returns
        // its address. For {2, 3}, mpSizes holds both numbers and mSize is 0.
        if (count > 1)
        {
            mpSizes = allocateArray<int>(count);
            std::memcpy(mpSizes, sizes, count * sizeof(int));
            mSize = 0;
        }
        else
            mSize = sizes[0];
    }

    // mType must already be set, as it gives the number of bytes to read. Copying bytes also means
    // the source need not be aligned for its type.
    void Object::readInline(void const* data)
    {
        // Clears the whole union first, so the bytes beyond a narrow value are zero rather than
        // left over from an earlier one.
        mInlineValue.raw = 0;
        std::memcpy(&mInlineValue, data, TypeCode::primitiveSize(mType));
    }

    // Type, dimensions and sizes must be set beforehand, and any block held must already be
    // released or handed on, since mpData is overwritten without a free.
    void Object::setData(void const* data)
    {
        if (!data)
        {
            mpData = nullptr;
            return;
        }
        // Without a known element type there is no way to tell how much to copy, so data is not
        // read and mpData keeps its current content.
        if (!TypeCode::isSupported(mType) || mType == TypeCode::EG_NULL)
            return;
        if (mDimensions == 0 && TypeCode::isPrimitive(mType))
        {
            readInline(data);
            return;
        }
        mpData = nullptr;
        copyArray(data, &mpData, 0);
    }

    // For arrays and single non-primitive values the block becomes this object's to free, so it
    // must come from the same array allocation functions that releaseLevel uses. The shape fields
    // must be set first, as in setData.
    void Object::setDataNoCopy(void* data)
    {
        if (!data)
        {
            mpData = nullptr;
            return;
        }
        if (mDimensions == 0 && TypeCode::isPrimitive(mType))
        {
            readInline(data);
            return;
        }
        // Arrays are adopted whatever their type code, which is why releaseLevel also has a branch
        // for unknown types. A single value with a null or unknown code is not adopted, and its
        // block stays with the caller.
        if (mDimensions > 0 || mType == TypeCode::DICTIONARY || mType == TypeCode::CUSTOM ||
            mType == TypeCode::HASHTABLE || mType == TypeCode::STRING || mType == TypeCode::OBJECT)
            mpData = data;
    }

    // Copies one level of source, using this object's type and shape, so the source must have the
    // same layout. For INTEGER with sizes {2, 3}, level 0 makes a block of 2 pointers and calls
    // itself twice; level 1 copies 3 elements, 12 bytes, per row.
    void Object::copyArray(void const* source, void** destination, unsigned int level) const
    {
        // A null sub-array in the source is skipped, and the destination pointer is left as it
        // was.
        if (!source || !destination)
            return;
        if (mDimensions > 1 && level < mDimensions - 1)
        {
            int n = getSizes()[level];
            if (n < 0)
                n = 0;
            void** pointers = allocateArray<void*>(static_cast<std::size_t>(n));
            *destination = pointers;
            // The pointer block is already attached to destination before any row is copied, so if
            // a later row throws, cleanup can reach and release the earlier ones.
            void* const* sourcePointers = static_cast<void* const*>(source);
            for (int i = 0; i < n; ++i)
                copyArray(sourcePointers[i], &pointers[i], level + 1);
            return;
        }
        int n = lastLevelSize();
        switch (mType)
        {
        case TypeCode::BOOLEAN:
        case TypeCode::BYTE:
        case TypeCode::SHORT:
        case TypeCode::INTEGER:
        case TypeCode::FLOAT:
        case TypeCode::LONG:
        case TypeCode::DOUBLE:
        {
            *destination = copyPrimitives(source, n, TypeCode::primitiveSize(mType));
            break;
        }
        case TypeCode::STRING:
        {
            *destination = copyConstructed<JString>(source, n);
            break;
        }
        case TypeCode::HASHTABLE:
        {
            *destination = copyConstructed<Hashtable>(source, n);
            break;
        }
        case TypeCode::OBJECT:
        {
            *destination = copyConstructed<Object>(source, n);
            break;
        }
        // The first element is asked to copy all n, since the elements may be of a typed
        // dictionary class that DictionaryBase alone does not reveal. With n of 0 there is no
        // element to ask, so an empty block is made instead.
        case TypeCode::DICTIONARY:
            *destination = n ? static_cast<DictionaryBase const*>(source)->copy(n) : allocateArray<DictionaryBase>(0);
            break;
        case TypeCode::CUSTOM:
        {
            // Custom elements take two steps: the block is allocated for the custom code, then
            // each source element is duplicated into its counterpart. If allocation yields null,
            // destination is not written.
            void* block = CustomTypeBase::allocObject(static_cast<unsigned int>(n), mCustomType);
            if (!block)
                break;
            for (int i = 0; i < n; ++i)
                CustomTypeBase::duplicate(CustomTypeBase::element(source, static_cast<unsigned int>(i), mCustomType),
                                          CustomTypeBase::element(block, static_cast<unsigned int>(i), mCustomType),
                                          mCustomType);
            *destination = block;
            break;
        }
        default:
            break;
        }
    }

    // Frees one level and everything below it. mType, mCustomType and mDimensions must still
    // describe the block, because they select the recursion depth and the element destructor.
    void Object::releaseLevel(void* block, unsigned int level)
    {
        if (!block)
            return;
        if (mDimensions > 1 && level < mDimensions - 1)
        {
            void** pointers = static_cast<void**>(block);
            // The number of rows comes from the block's own count prefix, not from the sizes, so
            // the walk does not depend on mpSizes.
            std::size_t n = getArrayCount(pointers);
            for (std::size_t i = 0; i < n; ++i)
                releaseLevel(pointers[i], level + 1);
            // Freed last, because the rows are reachable only through it.
            deallocateArray(pointers);
            return;
        }
        switch (mType)
        {
        case TypeCode::DICTIONARY:
            // Elements may be of a typed dictionary class; their destructors are virtual.
            deallocateArray(static_cast<DictionaryBase*>(block));
            break;
        case TypeCode::HASHTABLE:
            deallocateArray(static_cast<Hashtable*>(block));
            break;
        case TypeCode::STRING:
            deallocateArray(static_cast<JString*>(block));
            break;
        case TypeCode::OBJECT:
            deallocateArray(static_cast<Object*>(block));
            break;
        // Custom blocks come from allocObject, so they go back through its counterpart with the
        // same custom code.
        case TypeCode::CUSTOM:
            CustomTypeBase::freeObject(block, mCustomType);
            break;
        case TypeCode::BOOLEAN:
        case TypeCode::BYTE:
        case TypeCode::SHORT:
        case TypeCode::INTEGER:
        case TypeCode::FLOAT:
        case TypeCode::LONG:
        case TypeCode::DOUBLE:
            freePrimitives(block);
            break;
        default:
            // Unknown elements cannot be destroyed, but an adopted block is still ours to free.
            freePrimitives(block);
            break;
        }
    }

    // Releases the data before resetting mDimensions, which releaseLevel needs. The type code and
    // inline value stay as they are, so a caller that goes on using the object must set them, as
    // takeOver does.
    void Object::cleanup()
    {
        if (mpData)
            releaseLevel(mpData, 0);
        if (mpSizes)
            deallocateArray(mpSizes);
        mDimensions = 0;
        mSize = 0;
        mpSizes = nullptr;
        mpData = nullptr;
    }

    // For arrays the caller gets the address of the pointer and must dereference once more to
    // reach the block. That address, like the one of the inline value, lies inside this object and
    // is good only while the object stays in place.
    void const* Object::getDataPointer() const
    {
        if (mDimensions >= 1)
            return &mpData;
        if (mpData)
            return mpData;
        if (mType == TypeCode::EG_NULL)
            return nullptr;
        return &mInlineValue;
    }

    // Recursive comparison for two or more dimensions. operator== has already found all sizes
    // equal, so this object's sizes hold for both sides.
    bool Object::equalsLevel(void const* a, void const* b, unsigned int level, Object const& other) const
    {
        int const* sizes = getSizes();
        if (mDimensions > 1 && level < mDimensions - 1)
        {
            // An empty level is equal whatever the pointers are, so a null pointer and a
            // zero-length block match. Otherwise a null block equals only another null block.
            int n = sizes[level];
            if (n <= 0)
                return true;
            if (!a || !b)
                return a == b;
            for (int i = 0; i < n; ++i)
                if (!equalsLevel(static_cast<void* const*>(a)[i], static_cast<void* const*>(b)[i], level + 1, other))
                    return false;
            return true;
        }
        int n = lastLevelSize();
        if (n == 0)
            return true;
        if (!a || !b)
            return a == b;
        return equalElements(mType, mCustomType, a, b, n);
    }

    // Runs from cheap checks to the deep one. Type codes must match exactly, so an INTEGER 5 and a
    // LONG 5 are unequal. A value holding a NaN is unequal even to its own copy.
    bool Object::operator==(Object const& toCompare) const
    {
        if (mType != toCompare.mType || mDimensions != toCompare.mDimensions)
            return false;
        if (mType == TypeCode::CUSTOM && mCustomType != toCompare.mCustomType)
            return false;
        // Every single null is the same value, however it was made.
        if (mType == TypeCode::EG_NULL && mDimensions == 0)
            return true;
        // Single primitives (table keys above all) compare inline.
        if (mDimensions == 0 && !mpData && !toCompare.mpData && TypeCode::isPrimitive(mType))
        {
            // Both sizes are 0 when the fields were set without a value; such values carry nothing
            // to compare and count as equal.
            if (mSize != toCompare.mSize)
                return false;
            if (mSize == 0)
                return true;
            switch (mType)
            {
            case TypeCode::BOOLEAN:
                return (mInlineValue.b != 0) == (toCompare.mInlineValue.b != 0);
            case TypeCode::BYTE:
                return mInlineValue.b == toCompare.mInlineValue.b;
            case TypeCode::SHORT:
                return mInlineValue.k == toCompare.mInlineValue.k;
            case TypeCode::INTEGER:
                return mInlineValue.i == toCompare.mInlineValue.i;
            case TypeCode::LONG:
                return mInlineValue.l == toCompare.mInlineValue.l;
            case TypeCode::FLOAT:
                return mInlineValue.f == toCompare.mInlineValue.f;
            default:
                return mInlineValue.d == toCompare.mInlineValue.d;
            }
        }
        // getSizes gives the address of mSize when there is no sizes array, so the loop also
        // covers single values, which compare one size.
        int const* sizes = getSizes();
        int const* otherSizes = toCompare.getSizes();
        for (unsigned int i = 0; i < (mDimensions ? mDimensions : 1); ++i)
            if (sizes[i] != otherSizes[i])
                return false;
        // Null arrays have no elements, so an equal shape is enough.
        if (mType == TypeCode::EG_NULL)
            return true;
        if (!TypeCode::isSupported(mType))
            return false;
        if (mDimensions <= 1)
        {
            // One level of elements (string keys above all): compared without the level walk.
            int n = lastLevelSize();
            if (n == 0)
                return true;
            void const* a = getData();
            void const* b = toCompare.getData();
            if (!a || !b)
                return a == b;
            return equalElements(mType, mCustomType, a, b, n);
        }
        return equalsLevel(getData(), toCompare.getData(), 0, toCompare);
    }

    JString& Object::toString(JString& retStr, bool withTypes) const
    {
        return toStringHelper(*this, retStr, withTypes, false);
    }

    // Appends to retStr rather than replacing it. The type prefix is written once, before the
    // whole value, and suppressPrefix drops only this outer prefix; nested values still receive
    // withTypes.
    JString& Object::toStringHelper(Object const& obj, JString& retStr, bool withTypes, bool suppressPrefix)
    {
        if (withTypes && !suppressPrefix)
            retStr += obj.payloadTypeToString();
        if (obj.mDimensions == 0 && !obj.getData())
        {
            retStr += JString(L"NULL");
            return retStr;
        }
        obj.printLevel(obj.getData(), 0, retStr, withTypes);
        return retStr;
    }

    // Writes one bracket pair per dimension: INTEGER data with sizes {2, 2} comes out as [[1, 2],
    // [3, 4]]. A single value gets no brackets, and an array without a block prints as [].
    void Object::printLevel(void const* block, unsigned int level, JString& retStr, bool withTypes) const
    {
        int const* sizes = getSizes();
        unsigned int remaining = mDimensions - level;
        if (mDimensions > 1 && remaining > 1)
        {
            int n = sizes[level];
            retStr += JString(L"[");
            for (int i = 0; block && i < n; ++i)
            {
                if (i)
                    retStr += JString(L", ");
                // Sizes {2, 0} with null rows print as [[], []], since a row of size 0 goes on
                // into the recursion; with {2, 3} a null row prints as NULL.
                void const* sub = static_cast<void* const*>(block)[i];
                // A sub-array without data prints as its null view would.
                if (!sub && sizes[level + 1] != 0)
                    retStr += JString(L"NULL");
                else
                    printLevel(sub, level + 1, retStr, withTypes);
            }
            retStr += JString(L"]");
            return;
        }
        if (mDimensions >= 1)
            retStr += JString(L"[");
        if (block)
            printElements(block, mDimensions == 0 ? mSize : sizes[mDimensions - 1], retStr, withTypes);
        else if (mDimensions == 0)
            retStr += JString(L"NULL");
        if (mDimensions >= 1)
            retStr += JString(L"]");
    }

    void Object::printElements(void const* block, int count, JString& retStr, bool withTypes) const
    {
        for (int i = 0; i < count; ++i)
        {
            if (i)
                retStr += JString(L", ");
            // A new string for each element: Object::toString appends, so a shared one would
            // repeat the earlier elements.
            JString text;
            switch (mType)
            {
            case TypeCode::BYTE:
                text = static_cast<unsigned char const*>(block)[i];
                break;
            // Turned into a real bool, so any non-zero byte prints the same and the assignment
            // picks the bool form, not the byte form used above.
            case TypeCode::BOOLEAN:
                text = static_cast<unsigned char const*>(block)[i] != 0;
                break;
            case TypeCode::SHORT:
                text = static_cast<short const*>(block)[i];
                break;
            case TypeCode::INTEGER:
                text = static_cast<int const*>(block)[i];
                break;
            case TypeCode::LONG:
                text = static_cast<long long const*>(block)[i];
                break;
            case TypeCode::FLOAT:
                text = static_cast<float const*>(block)[i];
                break;
            case TypeCode::DOUBLE:
                text = static_cast<double const*>(block)[i];
                break;
            case TypeCode::STRING:
                static_cast<JString const*>(block)[i].toString(text, withTypes);
                break;
            case TypeCode::HASHTABLE:
                static_cast<Hashtable const*>(block)[i].toString(text, withTypes);
                break;
            case TypeCode::OBJECT:
                static_cast<Object const*>(block)[i].toString(text, withTypes);
                break;
            case TypeCode::DICTIONARY:
                static_cast<DictionaryBase const*>(block)[i].toString(text, withTypes);
                break;
            // An index that yields no element adds empty text, but its separator is still written.
            case TypeCode::CUSTOM:
                if (CustomTypeBase const* element =
                        CustomTypeBase::element(block, static_cast<unsigned int>(i), mCustomType))
                    element->toString(text, withTypes);
                break;
            default:
                QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"Error: unsupported type");
                text = L"Error: unsupported type";
                break;
            }
            retStr += text;
        }
    }

    // Names the element type alone. For strings, objects and hashtables a temporary empty instance
    // supplies the name, so it matches what those classes report themselves.
    JString Object::payloadTypeToString() const
    {
        switch (mType)
        {
        case TypeCode::EG_NULL:
            return JString(L"(NULL)");
        case TypeCode::BOOLEAN:
            return JString(L"(") + JString(ToString::QL_STR_BOOL) + JString(L")");
        case TypeCode::BYTE:
            return JString(L"(") + JString(ToString::QL_STR_UCHAR) + JString(L")");
        case TypeCode::SHORT:
            return JString(L"(") + JString(ToString::QL_STR_SHORT) + JString(L")");
        case TypeCode::INTEGER:
            return JString(L"(") + JString(ToString::QL_STR_INT) + JString(L")");
        case TypeCode::LONG:
            return JString(L"(") + JString(ToString::QL_STR_LONGLONG) + JString(L")");
        case TypeCode::FLOAT:
            return JString(L"(") + JString(ToString::QL_STR_FLOAT) + JString(L")");
        case TypeCode::DOUBLE:
            return JString(L"(") + JString(ToString::QL_STR_DOUBLE) + JString(L")");
        case TypeCode::STRING:
            return JString().typeToString();
        case TypeCode::OBJECT:
            return Object().typeToString();
        case TypeCode::HASHTABLE:
            return Hashtable().typeToString();
        case TypeCode::DICTIONARY:
        {
            // The first element of the first sub-array of each level names the class.
            void const* block = mpData;
            // Follows the first pointer of each level down to the element block. For sizes {2, 3}
            // that is one step, to row 0. A level of size 0 ends the walk with null and leads to
            // the generic name below.
            for (unsigned int level = 0; block && mDimensions > 1 && level < mDimensions - 1; ++level)
                block = getSizes()[level] > 0 ? static_cast<void* const*>(block)[0] : nullptr;
            if (block && lastLevelSize() > 0)
                return static_cast<DictionaryBase const*>(block)->typeToString();
            return JString(L"(Dictionary)");
        }
        case TypeCode::CUSTOM:
        {
            // The name of a custom type comes from an instance, so one element is allocated just
            // to be asked and then freed with the same custom code. If none can be made, the
            // generic name is used.
            void* probe = CustomTypeBase::allocObject(1, mCustomType);
            if (!probe)
                return JString(L"(CustomType)");
            JString text = CustomTypeBase::element(probe, 0, mCustomType)->typeToString();
            CustomTypeBase::freeObject(probe, mCustomType);
            return text;
        }
        default:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"Error: unsupported type");
            return JString(L"Error: unsupported type");
        }
    }
} // namespace Quarnel::Common
