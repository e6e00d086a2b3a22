/*
 * Reads values of a tagged, big-endian binary format into Objects. The calls that read whole
 * values build a Cursor, which shares the reader's position by reference and recurses from value
 * through payload into strings, tables, arrays and dictionaries, with a depth that grows on the
 * way. Element counts are checked against the bytes left before room for the elements is
 * allocated. pop, popType and popArrayOfDictionaries move their result to out only on success;
 * after a failure out is unchanged, but the position stays where reading stopped.
 * readDictionaryTypes and popDictionaryBody read one dictionary in two steps, header first.
 */
#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"

#include <climits>
#include <cstring>

#include "common/CustomTypeBase.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/TableFill.h"
#include "common/Helpers/Serialization/Utf8Wire.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"

// Reader messages name the operation of the dialect that refused the bytes.
#define QL16_ERROR(function, ...)                                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        if (Base::mLogger.getDebugOutputLevel() >= DebugLevel::ERRORS)                                                 \
            Base::mLogger.log(DebugLevel::ERRORS, QL_WIDEN_LITERAL(__FILE__), function, true, __LINE__, __VA_ARGS__);  \
    } while (false)

namespace Quarnel::Common::Helpers
{
    using namespace MemoryManagement;
    using Protocol16::MAX_NESTING;
    using TableFill::detach;
    using TableFill::fill;
    using TableFill::moveInto;

    namespace
    {
        // Opens an array whose elements share one type. As the element code of such an array it
        // says that the elements are arrays themselves, and in a dictionary header each one adds a
        // dimension to the values.
        constexpr unsigned char TYPED_ARRAY = 'y';

        // Sub-arrays can form one array only if this holds for all of them. levels is at least 1,
        // so the first size is compared even at 0 dimensions. Sizes {2, 3} and {2, 4} differ at i
        // = 1 and give false.
        bool sameShape(Object const& a, Object const& b)
        {
            if (a.getType() != b.getType() || a.getCustomType() != b.getCustomType() ||
                a.getDimensions() != b.getDimensions())
                return false;
            unsigned int const levels = a.getDimensions() ? a.getDimensions() : 1;
            for (unsigned int i = 0; i < levels; ++i)
                if (a.getSizes()[i] != b.getSizes()[i])
                    return false;
            return true;
        }

        // One dictionary header: a key type, value type and value dimension count per level.
        struct Header
        {
            // One slot per level. Both places that fill a Header refuse to go on once levels
            // exceeds MAX_NESTING, so MAX_NESTING is the last index written.
            unsigned char keyTypes[MAX_NESTING + 1];
            unsigned char valueTypes[MAX_NESTING + 1];
            // 0 stands for a single value and n for an array of n dimensions.
            unsigned int valueDimensions[MAX_NESTING + 1];
            unsigned int levels = 0;
            // In the data this code comes once, after the last level, and only if that level's
            // values are of a custom type; otherwise header() leaves 0 here.
            unsigned char customType = 0;
        };

        bool isKeyType(unsigned char type)
        {
            return type == TypeCode::OBJECT || type == TypeCode::STRING || type == TypeCode::HASHTABLE ||
                   type == TypeCode::DICTIONARY || TypeCode::isPrimitive(type);
        }

        bool isValueType(unsigned char type)
        {
            return isKeyType(type) || type == TypeCode::CUSTOM;
        }

        // The walk over the caller's bytes. Every failure logs once, where it is found; the callers
        // above only pass the false on.
        class Cursor
        {
        public:
            Cursor(unsigned char const* data, unsigned int size, unsigned int& position)
                : mpData(data), mSize(size), mPosition(position)
            {
            }

            // depth is 0 for the value the caller asked for and grows with each container around a
            // value. The functions recurse, so without the limit of MAX_NESTING a long chain of
            // nested containers could use up the stack.
            bool value(Object& out, unsigned int depth);
            bool payload(unsigned char type, Object& out, unsigned int depth);
            bool dictionaries(Object& out, int count, unsigned int dimensions, unsigned int depth);
            bool header(Header& header);
            bool dictionaryBody(DictionaryBase& target, Header const& header, unsigned int level, unsigned int depth);

        private:
            // Needs mPosition <= mSize: the difference is unsigned and would otherwise wrap to a
            // huge number, and need() would let reads beyond the end pass.
            unsigned int left() const { return mSize - mPosition; }
            bool need(unsigned long long bytes, wchar_t const* function);
            bool byte(unsigned char& out, wchar_t const* function);
            bool count16(int& out, unsigned long long minimumBytesEach, wchar_t const* function);
            bool deep(unsigned int depth, wchar_t const* function);
            bool fillWork(Object const* pairs, int count, wchar_t const* function);
            void bigEndian(void* target, unsigned int width);

            bool string(JString& out);
            bool byteArray(Object& out);
            bool custom(unsigned char customType, Object& out);
            bool hashtable(Hashtable& out, unsigned int depth);
            bool objectArray(Object& out, unsigned int depth);
            bool typedArray(Object& out, unsigned int depth);
            bool lastLevel(unsigned char element, int count, Object& out, unsigned int depth);
            bool rows(int count, Object& out, unsigned int depth);
            bool dictionaryValue(Object& out, Header const& header, unsigned int level, unsigned int depth);

            unsigned char const* mpData;
            unsigned int mSize;
            // Refers to the reader's own position, so bytes the Cursor has consumed stay consumed,
            // also when the value fails later.
            unsigned int& mPosition;
            // Starts at 0 with each Cursor and adds up over the tables it reads, nested ones
            // included, so many small tables count like one large one.
            unsigned long long mTableWork = 0;
        };

        // Filling a table costs a step per hashed key, but compares every other key with the
        // ones before it (TableFill::fillWork): the value read by one call may not ask for more
        // than the limit, so a short message cannot stall the reader for seconds.
        bool Cursor::fillWork(Object const* pairs, int count, wchar_t const* function)
        {
            mTableWork += TableFill::fillWork(pairs, static_cast<unsigned int>(count));
            if (mTableWork <= TableFill::MAX_FILL_WORK)
                return true;
            QL16_ERROR(function, L"tables of %d entries exceed what one value may hold.", count);
            return false;
        }

        bool Cursor::need(unsigned long long bytes, wchar_t const* function)
        {
            // Only tests and does not advance; reading and moving the position is left to the
            // caller. Asking for exactly the bytes left succeeds, and so does asking for 0 at the
            // end of the data.
            if (bytes <= left())
                return true;
            QL16_ERROR(function, L"the data ends inside a value (%llu bytes needed at position %u of %u).", bytes,
                       mPosition, mSize);
            return false;
        }

        bool Cursor::byte(unsigned char& out, wchar_t const* function)
        {
            if (!need(1, function))
                return false;
            out = mpData[mPosition++];
            return true;
        }

        bool Cursor::count16(int& out, unsigned long long minimumBytesEach, wchar_t const* function)
        {
            if (!need(2, function))
                return false;
            // High byte first: 01 2C is 1 * 256 + 44 = 300. FF FF turns into -1 through the cast
            // and is refused below, so 32767 is the largest count.
            short const n = static_cast<short>(mpData[mPosition] << 8 | mpData[mPosition + 1]);
            mPosition += 2;
            if (n < 0)
            {
                QL16_ERROR(function, L"negative count or length %d.", static_cast<int>(n));
                return false;
            }
            // Nothing is allocated for more elements than the data can still hold.
            if (static_cast<unsigned long long>(n) * minimumBytesEach > left())
            {
                QL16_ERROR(function, L"count or length %d is larger than the %u bytes left.", static_cast<int>(n),
                           left());
                return false;
            }
            // With minimumBytesEach 2, a count of 300 gets this far only if at least 600 bytes
            // follow the count.
            out = n;
            return true;
        }

        // True means too deep, with the message already logged, so callers return false on true.
        bool Cursor::deep(unsigned int depth, wchar_t const* function)
        {
            if (depth <= MAX_NESTING)
                return false;
            QL16_ERROR(function, L"values nested deeper than %u levels are not supported.", MAX_NESTING);
            return true;
        }

        void Cursor::bigEndian(void* target, unsigned int width)
        {
            // Stores the last byte of the data first, the order of little-endian memory: 00 00 01
            // 2C becomes 2C 01 00 00, which is 300. There is no check against the end here, so
            // need() must have passed for these bytes before the call.
            unsigned char* out = static_cast<unsigned char*>(target);
            // Numbers are at most 8 bytes wide; the bound also tells the optimiser so.
            for (unsigned int i = 0; i < width && i < 8; ++i)
                out[i] = mpData[mPosition + width - 1 - i];
            mPosition += width;
        }

        // Reads a type code and leaves the rest to payload. Elements that bring their own code
        // come back here one by one: keys and values of a hashtable, elements of an Object array,
        // and dictionary keys or values declared as OBJECT.
        bool Cursor::value(Object& out, unsigned int depth)
        {
            unsigned char code = 0;
            if (!byte(code, L"pop"))
                return false;
            return payload(code, out, depth);
        }

        // Reads what follows a type code. The code need not come from the data: a dictionary
        // header or the caller of popType can supply it. If the supplied type is 0, the next
        // non-zero byte of the data is taken as the code.
        bool Cursor::payload(unsigned char type, Object& out, unsigned int depth)
        {
            // Any run of 0 codes is skipped, without recursion.
            while (type == 0)
                if (!byte(type, L"pop"))
                    return false;
            if (deep(depth, L"pop"))
                return false;
            switch (type)
            {
            case TypeCode::EG_NULL:
                out.setToNULL();
                return true;
            case TypeCode::BYTE:
            case TypeCode::BOOLEAN:
            case TypeCode::SHORT:
            case TypeCode::INTEGER:
            case TypeCode::FLOAT:
            case TypeCode::LONG:
            case TypeCode::DOUBLE:
            {
                unsigned int const width = TypeCode::primitiveSize(type);
                if (!need(width, L"pop"))
                    return false;
                // Starts at 0 because bigEndian fills only width bytes, while the boolean test
                // below looks at all eight. A boolean byte of 05 gives raw = 5 and is stored as 1.
                unsigned long long raw = 0;
                bigEndian(&raw, width);
                // A bool holds 0 or 1 whatever byte arrived.
                if (type == TypeCode::BOOLEAN)
                    raw = raw ? 1 : 0;
                out.set(&raw, type, 0, true);
                return true;
            }
            case TypeCode::STRING:
            {
                // Until out.set has taken the block, a failure must free it here; after that call
                // this function leaves it alone. The other blocks passed to set with false follow
                // the same order.
                JString* block = allocateArray<JString>(1);
                if (!string(*block))
                {
                    deallocateArray(block);
                    return false;
                }
                out.set(block, type, 0, false);
                return true;
            }
            case 'x':
                return byteArray(out);
            case TypeCode::CUSTOM:
            {
                unsigned char customType = 0;
                return byte(customType, L"pop") && custom(customType, out);
            }
            case TypeCode::HASHTABLE:
            {
                Hashtable* block = allocateArray<Hashtable>(1);
                if (!hashtable(*block, depth))
                {
                    deallocateArray(block);
                    return false;
                }
                out.set(block, type, 0, false);
                return true;
            }
            case TypeCode::DICTIONARY:
                // A plain dictionary is read as one body with 0 array dimensions, its own header
                // in front.
                return dictionaries(out, 1, 0, depth);
            case TYPED_ARRAY:
                return typedArray(out, depth);
            case TypeCode::OBJECT:
                return objectArray(out, depth);
            default:
                QL16_ERROR(L"pop", L"unsupported type code %hd", static_cast<short>(type));
                return false;
            }
        }

        bool Cursor::string(JString& out)
        {
            // The length counts UTF-8 bytes and not characters: 2 may stand for the single
            // character é. The position moves by this length whatever decode makes of the bytes,
            // so the next value starts in the right place.
            int length = 0;
            if (!count16(length, 1, L"pop"))
                return false;
            Utf8Wire::decode(mpData + mPosition, static_cast<unsigned int>(length), out);
            mPosition += static_cast<unsigned int>(length);
            return true;
        }

        bool Cursor::byteArray(Object& out)
        {
            if (!need(4, L"pop"))
                return false;
            // This length has four bytes where the other counts have two, so more than 32767 bytes
            // can follow. It is signed, and the test for negative numbers comes before the casts
            // to unsigned types, which would make a huge number of it.
            int count = 0;
            bigEndian(&count, 4);
            if (count < 0)
            {
                QL16_ERROR(L"pop", L"negative count or length %d.", count);
                return false;
            }
            if (!need(static_cast<unsigned long long>(count), L"pop"))
                return false;
            // A count of 0 goes on with a null block; the result is then an array of type BYTE and
            // size 0, not a null value.
            unsigned char* block = nullptr;
            if (count)
            {
                block = allocateArray<unsigned char>(static_cast<std::size_t>(count));
                std::memcpy(block, mpData + mPosition, static_cast<std::size_t>(count));
                mPosition += static_cast<unsigned int>(count);
            }
            out.set(block, TypeCode::BYTE, 0, count, false);
            return true;
        }

        bool Cursor::custom(unsigned char customType, Object& out)
        {
            int length = 0;
            if (!count16(length, 1, L"pop"))
                return false;
            // Taken before the position moves on, since deserialize needs the start of the
            // payload. An unregistered type with length 4 is passed over by those 4 bytes and
            // returns true, so the values behind it can still be read.
            unsigned char const* payload = mpData + mPosition;
            // The payload's length is honoured whatever the custom type makes of it.
            mPosition += static_cast<unsigned int>(length);
            void* object = CustomTypeBase::allocObject(1, customType);
            if (!object)
            {
                // Unregistered (the registry said so): the value is skipped and reads as null.
                out.setToNULL();
                return true;
            }
            CustomTypeBase::deserialize(payload, static_cast<short>(length),
                                        CustomTypeBase::element(object, 0, customType), customType);
            out.set(object, TypeCode::CUSTOM, customType, false);
            return true;
        }

        bool Cursor::hashtable(Hashtable& out, unsigned int depth)
        {
            int count = 0;
            // The depth is tested first, so a table that lies too deep is refused even when it is
            // empty. An entry takes at least two bytes, the type code of the key and that of the
            // value.
            if (deep(depth + 1, L"pop") || !count16(count, 2, L"pop"))
                return false;
            // All entries are read into this buffer before the table is filled. A bad entry
            // therefore leaves out as it was, and fillWork can judge the cost before fill causes
            // it.
            TableFill::PairBuffer pairs(static_cast<unsigned int>(count));
            for (int i = 0; i < count; ++i)
            {
                Object* entry = pairs.entry(static_cast<unsigned int>(i));
                if (!value(entry[0], depth + 1) || !value(entry[1], depth + 1))
                    return false;
            }
            if (count && !fillWork(pairs.pairs(), count, L"pop"))
                return false;
            if (count)
                fill(out, pairs.pairs(), static_cast<unsigned int>(count));
            return true;
        }

        bool Cursor::objectArray(Object& out, unsigned int depth)
        {
            int count = 0;
            // Each element carries its own type code and may differ in type from the others, so
            // one byte is the least an element can take. A null element is just that code.
            if (!count16(count, 1, L"pop"))
                return false;
            Object* block = count ? allocateArray<Object>(static_cast<std::size_t>(count)) : nullptr;
            for (int i = 0; i < count; ++i)
                if (!value(block[i], depth + 1))
                {
                    deallocateArray(block);
                    return false;
                }
            out.set(block, TypeCode::OBJECT, 0, count, false);
            return true;
        }

        // Reads a two-byte count, an element code and the elements. If the element code is 'y'
        // again, each element is a complete array with its own count and code, read by a recursive
        // call. A count of 2 with 'y', followed by two arrays of 3 integers, gives 2 dimensions
        // with sizes {2, 3}.
        bool Cursor::typedArray(Object& out, unsigned int depth)
        {
            int count = 0;
            unsigned char element = 0;
            if (deep(depth + 1, L"popArray") || !need(3, L"popArray"))
                return false;
            // The count is checked against the data once the element code says what each costs.
            short const n = static_cast<short>(mpData[mPosition] << 8 | mpData[mPosition + 1]);
            element = mpData[mPosition + 2];
            if (n < 0)
            {
                mPosition += 2;
                QL16_ERROR(L"popArray", L"negative count or length %d.", static_cast<int>(n));
                return false;
            }
            count = n;
            mPosition += 3;
            // Any other code ends the recursion, and lastLevel reads the elements themselves.
            if (element != TYPED_ARRAY)
                return lastLevel(element, count, out, depth);

            // Sub-arrays: each one at least its count and element code.
            if (static_cast<unsigned long long>(count) * 3 > left())
            {
                QL16_ERROR(L"popArray", L"count or length %d is larger than the %u bytes left.", count, left());
                return false;
            }
            if (!count)
            {
                // The element type does not travel with an empty outer level.
                int const zero = 0;
                // EG_NULL with one dimension of size 0 marks an empty array of unknown type.
                // Inside a dictionary, dictionaryValue replaces it with the type from the header.
                out.set(nullptr, TypeCode::EG_NULL, 0, 1u, &zero, false);
                return true;
            }
            Object* subs = allocateArray<Object>(static_cast<std::size_t>(count));
            bool ok = true;
            for (int i = 0; ok && i < count; ++i)
            {
                ok = typedArray(subs[i], depth + 1);
                // Every sub-array has the first one's type and shape, or the value is refused.
                if (ok && i > 0 && !sameShape(subs[0], subs[i]))
                {
                    QL16_ERROR(L"popArray", L"the sub-arrays of an array differ in type or shape.");
                    ok = false;
                }
            }
            if (!ok)
            {
                deallocateArray(subs);
                return false;
            }
            // This is a reference into subs, so whatever is needed from it has to be copied before
            // subs is freed. That is why sizes is filled before the next branch, and type and
            // customType are saved before the last deallocateArray.
            Object const& first = subs[0];
            if (first.getDimensions() == 0)
            {
                // Sub-arrays of an unregistered custom type: skipped, the value reads as null.
                deallocateArray(subs);
                out.setToNULL();
                return true;
            }
            unsigned int const dimensions = first.getDimensions() + 1;
            if (dimensions > MAX_NESTING + 1)
            {
                deallocateArray(subs);
                QL16_ERROR(L"popArray", L"values nested deeper than %u levels are not supported.", MAX_NESTING);
                return false;
            }
            // The test above limits dimensions to MAX_NESTING + 1, one less than the room here.
            // The new outer count goes first and the sizes of the sub-arrays move up by one place:
            // {3, 4} under a count of 2 becomes {2, 3, 4}.
            int sizes[MAX_NESTING + 2];
            sizes[0] = count;
            for (unsigned int i = 1; i < dimensions; ++i)
                sizes[i] = first.getSizes()[i - 1];
            // The sub-arrays are empty and of unknown type. There are no elements to keep, so only
            // the shape is passed on, with a null block.
            if (first.getType() == TypeCode::EG_NULL)
            {
                deallocateArray(subs);
                out.set(nullptr, TypeCode::EG_NULL, 0, dimensions, sizes, false);
                return true;
            }
            // The outer level is an array of pointers, one for each sub-array. They come from
            // detach because subs is freed below, while the data they point to has to live on in
            // out.
            void** block = allocateArray<void*>(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
            {
                block[i] = detach(subs[i]);
            }
            unsigned char const type = first.getType();
            unsigned char const customType = first.getCustomType();
            deallocateArray(subs);
            out.set(block, type, customType, dimensions, sizes, false);
            return true;
        }

        // Reads elements whose type code stands once in front of them all, so strings, tables and
        // custom values follow one another without codes of their own. For these, count is first
        // held against 2 bytes each, the length or count that even an empty element has.
        bool Cursor::lastLevel(unsigned char element, int count, Object& out, unsigned int depth)
        {
            switch (element)
            {
            case TypeCode::BYTE:
            case TypeCode::BOOLEAN:
            case TypeCode::SHORT:
            case TypeCode::INTEGER:
            case TypeCode::FLOAT:
            case TypeCode::LONG:
            case TypeCode::DOUBLE:
            {
                unsigned int const width = TypeCode::primitiveSize(element);
                // The whole block is tested at once, so the loop over bigEndian needs no check of
                // its own: 1000 numbers of 8 bytes need 8000 bytes here.
                unsigned long long const bytes = static_cast<unsigned long long>(count) * width;
                if (!need(bytes, L"popArray"))
                    return false;
                unsigned char* block = nullptr;
                if (count)
                {
                    block = allocateArray<unsigned char>(static_cast<std::size_t>(bytes));
                    // Single bytes have no byte order and are copied in one go. Wider elements are
                    // turned round one at a time; with width 4, element 3 lands at offset 12 of
                    // the block.
                    if (width == 1)
                    {
                        std::memcpy(block, mpData + mPosition, static_cast<std::size_t>(count));
                        mPosition += static_cast<unsigned int>(count);
                        if (element == TypeCode::BOOLEAN)
                            for (int i = 0; i < count; ++i)
                                block[i] = block[i] ? 1 : 0;
                    }
                    else
                        for (int i = 0; i < count; ++i)
                            bigEndian(block + static_cast<std::size_t>(i) * width, width);
                }
                out.set(block, element, 0, count, false);
                return true;
            }
            case TypeCode::STRING:
            {
                if (static_cast<unsigned long long>(count) * 2 > left())
                {
                    QL16_ERROR(L"popArray", L"count or length %d is larger than the %u bytes left.", count, left());
                    return false;
                }
                // Each string gets room for its own length only.
                JString* block = count ? allocateArray<JString>(static_cast<std::size_t>(count)) : nullptr;
                for (int i = 0; i < count; ++i)
                    if (!string(block[i]))
                    {
                        deallocateArray(block);
                        return false;
                    }
                out.set(block, element, 0, count, false);
                return true;
            }
            case TypeCode::HASHTABLE:
            {
                if (static_cast<unsigned long long>(count) * 2 > left())
                {
                    QL16_ERROR(L"popArray", L"count or length %d is larger than the %u bytes left.", count, left());
                    return false;
                }
                Hashtable* block = count ? allocateArray<Hashtable>(static_cast<std::size_t>(count)) : nullptr;
                for (int i = 0; i < count; ++i)
                    if (!hashtable(block[i], depth + 1))
                    {
                        deallocateArray(block);
                        return false;
                    }
                out.set(block, element, 0, count, false);
                return true;
            }
            case TypeCode::CUSTOM:
            {
                unsigned char customType = 0;
                if (!byte(customType, L"popArray"))
                    return false;
                if (static_cast<unsigned long long>(count) * 2 > left())
                {
                    QL16_ERROR(L"popArray", L"count or length %d is larger than the %u bytes left.", count, left());
                    return false;
                }
                // Lengths first, so a bad one fails before the registry allocates anything.
                unsigned int const start = mPosition;
                // For two values of 3 and 0 bytes that start at position 10, this pass moves over
                // 2 + 3 and 2 + 0 bytes and ends at 17. The second pass then starts at 10 again
                // and does the reading.
                for (int i = 0; i < count; ++i)
                {
                    int length = 0;
                    if (!count16(length, 1, L"popArray"))
                        return false;
                    mPosition += static_cast<unsigned int>(length);
                }
                unsigned int const end = mPosition;
                if (!count)
                {
                    // The custom type code has been read by now, so an empty array still keeps it.
                    out.set(nullptr, element, customType, 0, false);
                    return true;
                }
                // At this moment the position is already behind the last value. If the type is not
                // registered, the whole array reads as null and the reader stands at the next
                // value.
                void* block = CustomTypeBase::allocObject(static_cast<unsigned int>(count), customType);
                if (!block)
                {
                    out.setToNULL();
                    return true;
                }
                mPosition = start;
                for (int i = 0; i < count; ++i)
                {
                    // Needs no test for sign or end of data: the first pass put the same two bytes
                    // through count16, so the length lies between 0 and 32767 and the payload is
                    // inside the data.
                    int const length = mpData[mPosition] << 8 | mpData[mPosition + 1];
                    mPosition += 2;
                    CustomTypeBase::deserialize(
                        mpData + mPosition, static_cast<short>(length),
                        CustomTypeBase::element(block, static_cast<unsigned int>(i), customType), customType);
                    mPosition += static_cast<unsigned int>(length);
                }
                mPosition = end;
                out.set(block, element, customType, count, false);
                return true;
            }
            case TypeCode::DICTIONARY:
                return dictionaries(out, count, 1, depth);
            case TypeCode::OBJECT:
                return rows(count, out, depth);
            default:
                // 'x' inside a typed array has no form the writer produces: refused like the rest.
                QL16_ERROR(L"popArray", L"unsupported type");
                return false;
            }
        }

        // count Object arrays of one length: a two-dimensional Object array.
        bool Cursor::rows(int count, Object& out, unsigned int depth)
        {
            if (static_cast<unsigned long long>(count) * 2 > left())
            {
                QL16_ERROR(L"popArray", L"count or length %d is larger than the %u bytes left.", count, left());
                return false;
            }
            // The second size is set by the first row, and the later rows must match it. With rows
            // of 3, 3 and 2 elements the third one is refused at i = 2.
            int sizes[2] = {count, 0};
            if (!count)
            {
                out.set(nullptr, TypeCode::OBJECT, 0, 2u, sizes, false);
                return true;
            }
            void** block = allocateArray<void*>(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
            {
                Object row;
                if (!objectArray(row, depth + 1))
                {
                    // block holds plain pointers, so freeing it would not free the rows. Only the
                    // slots below i are filled at this point; the rest must not be touched.
                    for (int j = 0; j < i; ++j)
                        deallocateArray(static_cast<Object*>(block[j]));
                    deallocateArray(block);
                    return false;
                }
                if (i == 0)
                    sizes[1] = row.getSizes()[0];
                else if (row.getSizes()[0] != sizes[1])
                {
                    for (int j = 0; j < i; ++j)
                        deallocateArray(static_cast<Object*>(block[j]));
                    deallocateArray(block);
                    QL16_ERROR(L"popArray", L"the sub-arrays of an array differ in type or shape.");
                    return false;
                }
                // row goes out of scope at the end of this turn, but its elements must stay, so
                // block keeps the pointer from detach.
                block[i] = detach(row);
            }
            out.set(block, TypeCode::OBJECT, 0, 2u, sizes, false);
            return true;
        }

        // Reads a key type and a value type for each level and goes on while the value type is
        // DICTIONARY. A string key with a dictionary value, followed by an integer key with a
        // string value, gives levels = 2.
        bool Cursor::header(Header& header)
        {
            header.levels = 0;
            header.customType = 0;
            unsigned char value = 0;
            do
            {
                if (header.levels > MAX_NESTING)
                {
                    QL16_ERROR(L"readDictionaryTypes", L"values nested deeper than %u levels are not supported.",
                               MAX_NESTING);
                    return false;
                }
                unsigned char key = 0;
                if (!byte(key, L"readDictionaryTypes") || !byte(value, L"readDictionaryTypes"))
                    return false;
                // Counts the 'y' codes in front of the value type, one for each array dimension:
                // 'y', 'y' and an integer code leave arrays at 2 and value at INTEGER.
                unsigned int arrays = 0;
                while (value == TYPED_ARRAY)
                {
                    if (++arrays > MAX_NESTING || !byte(value, L"readDictionaryTypes"))
                    {
                        if (arrays > MAX_NESTING)
                            QL16_ERROR(L"readDictionaryTypes",
                                       L"values nested deeper than %u levels are not supported.", MAX_NESTING);
                        return false;
                    }
                }
                // With key type OBJECT, which a 0 byte also means, the header fixes no key type,
                // and dictionaryBody expects a type code in front of each key.
                unsigned char const keyType = key ? key : TypeCode::OBJECT;
                unsigned char const valueType = value ? value : TypeCode::OBJECT;
                // A 0 value byte stands for a single Object; arrays of Objects end in 'z'.
                if (!isKeyType(keyType) || !isValueType(valueType) || (!value && arrays))
                {
                    QL16_ERROR(L"readDictionaryTypes", L"unsupported type code %hd",
                               static_cast<short>(isKeyType(keyType) ? value : key));
                    return false;
                }
                header.keyTypes[header.levels] = keyType;
                header.valueTypes[header.levels] = valueType;
                // Tests value and not valueType, because a 0 byte and 'z' are both stored as
                // OBJECT but only 'z' is itself an array. A 0 byte gives 0 dimensions, 'z' gives
                // 1, and 'y' with 'z' gives 2.
                header.valueDimensions[header.levels] = value == TypeCode::OBJECT ? arrays + 1 : arrays;
                ++header.levels;
            } while (value == TypeCode::DICTIONARY);
            if (value == TypeCode::CUSTOM && !byte(header.customType, L"readDictionaryTypes"))
                return false;
            return true;
        }

        // Reads one header and then count bodies that share its types. payload asks for one body
        // and 0 dimensions, which gives a single dictionary; lastLevel passes the count of the
        // array and 1 dimension.
        bool Cursor::dictionaries(Object& out, int count, unsigned int dimensions, unsigned int depth)
        {
            if (deep(depth + 1, L"popArrayOfDictionaries"))
                return false;
            Header types;
            if (!header(types))
                return false;
            // Each body is at least its count.
            if (static_cast<unsigned long long>(count) * 2 > left())
            {
                QL16_ERROR(L"popArrayOfDictionaries", L"count or length %d is larger than the %u bytes left.", count,
                           left());
                return false;
            }
            // The header has been consumed even though no body follows, so an empty array leaves
            // the position at the next value.
            if (!count)
            {
                out.set(nullptr, TypeCode::DICTIONARY, 0, static_cast<int>(0), false);
                return true;
            }
            // dictionaryBody fills only the hashtable inside a dictionary. The key and value types
            // must be there before, and each element gets them by assignment from this prototype.
            DictionaryBase const prototype(types.keyTypes, types.valueTypes, types.valueDimensions, types.customType);
            DictionaryBase* block = allocateArray<DictionaryBase>(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
            {
                block[i] = prototype;
                if (!dictionaryBody(block[i], types, 0, depth + 1))
                {
                    deallocateArray(block);
                    return false;
                }
            }
            if (dimensions == 0)
                out.set(block, TypeCode::DICTIONARY, 0, false);
            else
                out.set(block, TypeCode::DICTIONARY, 0, count, false);
            return true;
        }

        // Reads a two-byte count and the entries, leaving out whatever the header has already
        // fixed. With string keys and single OBJECT values, an entry is the length and bytes of
        // the key, then a type code and the value.
        bool Cursor::dictionaryBody(DictionaryBase& target, Header const& header, unsigned int level,
                                    unsigned int depth)
        {
            int count = 0;
            if (!count16(count, 2, L"popDictionaryBody"))
                return false;
            unsigned char const keyType = header.keyTypes[level];
            TableFill::PairBuffer pairs(static_cast<unsigned int>(count));
            for (int i = 0; i < count; ++i)
            {
                Object* entry = pairs.entry(static_cast<unsigned int>(i));
                // Only OBJECT keys have a code in the data. For the other types payload gets the
                // type from the header; calling value there would take the first byte of the key
                // for a type code.
                bool const keyRead =
                    keyType == TypeCode::OBJECT ? value(entry[0], depth + 1) : payload(keyType, entry[0], depth + 1);
                if (!keyRead || !dictionaryValue(entry[1], header, level, depth + 1))
                    return false;
            }
            if (count && !fillWork(pairs.pairs(), count, L"popDictionaryBody"))
                return false;
            // target changes only here, after the entries have been read and their cost accepted.
            // On a failure before this, the callers throw the whole dictionary away.
            if (count)
                fill(target.getHashtable(), pairs.pairs(), static_cast<unsigned int>(count));
            return true;
        }

        // Picks the reading function by the header's type and dimensions. One-dimensional OBJECT
        // values have just a count and then elements with codes, which is what objectArray reads.
        // Other arrays go through typedArray, which finds an element code in the data although the
        // header names the type too, so the two are compared at the end.
        bool Cursor::dictionaryValue(Object& out, Header const& header, unsigned int level, unsigned int depth)
        {
            unsigned char const type = header.valueTypes[level];
            unsigned int const dimensions = header.valueDimensions[level];
            bool const lastLevel = level + 1 == header.levels;
            if (dimensions == 0)
            {
                if (type == TypeCode::OBJECT)
                    return value(out, depth);
                // The header's custom type is the code of every value, 0 included.
                if (type == TypeCode::CUSTOM)
                    return custom(lastLevel ? header.customType : 0, out);
                return payload(type, out, depth);
            }
            Object array;
            if (type == TypeCode::OBJECT && dimensions == 1)
            {
                if (!objectArray(array, depth))
                    return false;
            }
            else
            {
                if (!need(2, L"popDictionaryBody"))
                    return false;
                // A level body as in 'y', without the leading code.
                if (!typedArray(array, depth))
                    return false;
                if (array.getDimensions() && array.getSizes()[0] == 0)
                {
                    // An empty outer level does not carry the element type: it is the header's.
                    int zeros[MAX_NESTING + 2] = {};
                    // typedArray returns an outer count of 0 under 'y' as EG_NULL with one
                    // dimension, and the comparison below would refuse that for a header of
                    // two-dimensional integers. Set to the header's type and dimensions, with
                    // sizes {0, 0}, it passes.
                    array.set(nullptr, type, type == TypeCode::CUSTOM ? header.customType : 0, dimensions, zeros,
                              false);
                }
            }
            // An array of an unregistered custom type arrives as null with 0 dimensions. It is let
            // through as a null value, so one unknown type does not cost the whole dictionary.
            bool const skippedCustom =
                array.getType() == TypeCode::EG_NULL && array.getDimensions() == 0 && type == TypeCode::CUSTOM;
            // Holds a value to what the header declared: where it says one-dimensional integers, a
            // non-empty array of strings fails the dictionary.
            if (!skippedCustom && (array.getType() != type || array.getDimensions() != dimensions))
            {
                QL16_ERROR(L"popDictionaryBody", L"a value does not have the dictionary's value type.");
                return false;
            }
            moveInto(out, array);
            return true;
        }
    } // namespace

    // A size of 0 or less makes a reader without data, whose pop returns false at once.
    DeserializerImplementationProtocol16::DeserializerImplementationProtocol16(unsigned char const* data, int size)
        : DeserializerImplementation(data, size > 0 ? static_cast<unsigned int>(size) : 0)
    {
    }

    DeserializerImplementationProtocol16::~DeserializerImplementationProtocol16() = default;

    bool DeserializerImplementationProtocol16::pop(Object& out)
    {
        // The end of the data is a plain false with nothing logged, so a loop over pop can stop
        // there without an error message. A value that is broken or cut short also returns false,
        // but logs the reason.
        if (mReadPosition >= mSize)
            return false;
        Object value;
        if (!Cursor(mpData, mSize, mReadPosition).value(value, 0))
            return false;
        moveInto(out, value);
        return true;
    }

    // For data in which the type code does not stand in front of the value. There is no quiet test
    // for the end as in pop: with nothing left, a type that needs bytes fails with a message.
    bool DeserializerImplementationProtocol16::popType(unsigned char type, Object& out)
    {
        Object value;
        if (!Cursor(mpData, mSize, mReadPosition).payload(type, value, 0))
            return false;
        moveInto(out, value);
        return true;
    }

    bool DeserializerImplementationProtocol16::popByte(Object& out)
    {
        if (mReadPosition >= mSize)
            return false;
        unsigned char const b = mpData[mReadPosition++];
        out.set(&b, TypeCode::BYTE, 0, true);
        return true;
    }

    unsigned char DeserializerImplementationProtocol16::readByte()
    {
        if (mReadPosition >= mSize)
            return 0;
        return mpData[mReadPosition++];
    }

    short DeserializerImplementationProtocol16::readShort()
    {
        // With a single byte left the result is 0 and the position stays. A 0 alone does not tell
        // a stored 0 from the end of the data; whether the position moved does.
        if (mSize - mReadPosition < 2 || mReadPosition >= mSize)
            return 0;
        short const value = static_cast<short>(mpData[mReadPosition] << 8 | mpData[mReadPosition + 1]);
        mReadPosition += 2;
        return value;
    }

    // The count comes from the caller and is not read here, so the position must stand at the
    // dictionary header, with the bodies behind it.
    bool DeserializerImplementationProtocol16::popArrayOfDictionaries(Object& out, int count, unsigned int dimensions)
    {
        if (count < 0)
            return false;
        Object value;
        if (!Cursor(mpData, mSize, mReadPosition).dictionaries(value, count, dimensions, 0))
            return false;
        moveInto(out, value);
        return true;
    }

    bool DeserializerImplementationProtocol16::readDictionaryTypes(unsigned char** keyTypes, unsigned char** valueTypes,
                                                                   unsigned int** valueDimensions,
                                                                   unsigned char* valueCustomType)
    {
        Header header;
        // The pointers are tested before anything is read, so a null one leaves the position where
        // it was. On success the caller owns three arrays with one entry per level. The number of
        // levels is not returned: the last level is the first one whose value type is not
        // DICTIONARY.
        if (!keyTypes || !valueTypes || !valueDimensions || !valueCustomType ||
            !Cursor(mpData, mSize, mReadPosition).header(header))
            return false;
        *keyTypes = allocateArray<unsigned char>(header.levels);
        *valueTypes = allocateArray<unsigned char>(header.levels);
        *valueDimensions = allocateArray<unsigned int>(header.levels);
        std::memcpy(*keyTypes, header.keyTypes, header.levels);
        std::memcpy(*valueTypes, header.valueTypes, header.levels);
        std::memcpy(*valueDimensions, header.valueDimensions, header.levels * sizeof(unsigned int));
        *valueCustomType = header.customType;
        return true;
    }

    // Counts the levels as header does, up to the first value type that is not DICTIONARY, so the
    // three arrays must reach at least that far; those from readDictionaryTypes do. The position
    // must stand at the count of the body. The caller owns the result. Null means that an array
    // was missing, that there were too many levels or that the body could not be read.
    DictionaryBase* DeserializerImplementationProtocol16::popDictionaryBody(unsigned char const* keyTypes,
                                                                            unsigned char const* valueTypes,
                                                                            unsigned int const* valueDimensions,
                                                                            unsigned char valueCustomType)
    {
        if (!keyTypes || !valueTypes || !valueDimensions)
            return nullptr;
        Header header;
        header.customType = valueCustomType;
        do
        {
            if (header.levels > MAX_NESTING)
                return nullptr;
            header.keyTypes[header.levels] = keyTypes[header.levels];
            header.valueTypes[header.levels] = valueTypes[header.levels];
            header.valueDimensions[header.levels] = valueDimensions[header.levels];
            ++header.levels;
        } while (header.valueTypes[header.levels - 1] == TypeCode::DICTIONARY);
        DictionaryBase* result = allocate<DictionaryBase>(keyTypes, valueTypes, valueDimensions, valueCustomType);
        if (!Cursor(mpData, mSize, mReadPosition).dictionaryBody(*result, header, 0, 0))
        {
            deallocate(result);
            return nullptr;
        }
        return result;
    }
} // namespace Quarnel::Common::Helpers
