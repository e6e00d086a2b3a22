/*
 * Turns an Object and whatever it contains into a compact little-endian byte stream of one-byte
 * type codes, varint counts and zigzag integers. The push calls first size the value and grow the
 * buffer, then hand over to the recursive writers; the write calls start writing without that
 * reservation. Control passes through writeValue, which sends single values to writeElement and
 * arrays to writeLevel, and both come back to it through the entries of tables and Object arrays.
 * The writers share mpBuffer and mDataOffset, so code that writes through a raw pointer must
 * extend the buffer first and advance mDataOffset afterwards. A nesting number travels down the
 * recursion to bound its depth. The size methods mirror the writers form by form, so a change to
 * one side needs the same change on the other.
 */
#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"

#include <bit>
#include <climits>
#include <cstring>

#include "common/CustomTypeBase.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/Protocol18Codes.h"
#include "common/Helpers/Serialization/Utf8Wire.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"

namespace Quarnel::Common::Helpers
{
    using namespace MemoryManagement;
    using namespace Protocol18;

    // Fixed-width numbers are copied as they lie in memory.
    static_assert(std::endian::native == std::endian::little, "the compact dialect is little-endian on the wire");

    namespace
    {
        // Each wire byte carries seven bits of the value, so the loop counts seven-bit groups.
        // Zero still takes one byte, 127 takes one, 128 takes two and 300 takes two. Must agree
        // with writeVarint, which produces the bytes counted here.
        unsigned int varintSize(unsigned long long value)
        {
            unsigned int n = 1;
            while (value >= 0x80)
            {
                value >>= 7;
                ++n;
            }
            return n;
        }

        // Interleaves the signs so that small magnitudes give short varints: 0, -1, 1, -2 become
        // 0, 1, 2, 3. The right shift yields all ones for a negative value and zero otherwise, and
        // the XOR then flips the doubled bits. The doubling is done unsigned because the top bit
        // is shifted out for large values.
        unsigned int zigzag32(int value)
        {
            return (static_cast<unsigned int>(value) << 1) ^ static_cast<unsigned int>(value >> 31);
        }

        unsigned long long zigzag64(long long value)
        {
            return (static_cast<unsigned long long>(value) << 1) ^ static_cast<unsigned long long>(value >> 63);
        }

        // One level of a dictionary's type information.
        struct Level
        {
            // Keys have no dimension count of their own: a declared key is a single value. For the
            // value, 0 dimensions means a single value and 1 or more an array.
            unsigned char keyType;
            unsigned char valueType;
            unsigned int valueDimensions;
        };

        // The type information of a dictionary; one without any is keyed and valued by Objects.
        struct DictionaryTypes
        {
            // Keeps the pointers the dictionary hands out and copies nothing, so the arrays behind
            // them must outlive this object. Index 0 describes the dictionary itself, index 1 the
            // dictionaries it holds as values, and so on.
            explicit DictionaryTypes(DictionaryBase const& d)
                : keys(d.getKeyTypes()), values(d.getValueTypes()), dimensions(d.getValueDimensions()),
                  customType(d.getValueCustomType())
            {
                if (!keys || !values || !dimensions)
                {
                    keys = &OBJECT_TYPE;
                    values = &OBJECT_TYPE;
                    dimensions = &NO_DIMENSIONS;
                    customType = 0;
                }
            }
            // The value types form a chain that ends at the first one that is not DICTIONARY:
            // values of {DICTIONARY, STRING} give 2 levels. No length is stored, so the array must
            // contain such an end or the loop runs past it.
            unsigned int levels() const
            {
                unsigned int n = 1;
                while (values[n - 1] == TypeCode::DICTIONARY)
                    ++n;
                return n;
            }
            Level level(unsigned int i) const { return {keys[i], values[i], dimensions[i]}; }
            // Compares contents, not pointers, so two dictionaries with separate type arrays can
            // be equal. The level counts are compared first because the loop then stays within
            // both sets of arrays.
            bool operator==(DictionaryTypes const& other) const
            {
                unsigned int const n = levels();
                if (n != other.levels() || customType != other.customType)
                    return false;
                for (unsigned int i = 0; i < n; ++i)
                    if (keys[i] != other.keys[i] || values[i] != other.values[i] ||
                        dimensions[i] != other.dimensions[i])
                        return false;
                return true;
            }

            // These two are used through their addresses as arrays of length one. Being static,
            // they stay valid however long a DictionaryTypes lives.
            static constexpr unsigned char OBJECT_TYPE = TypeCode::OBJECT;
            static constexpr unsigned int NO_DIMENSIONS = 0;
            unsigned char const* keys;
            unsigned char const* values;
            unsigned int const* dimensions;
            unsigned char customType;
        };

        // Types a dictionary may declare for its keys and values.
        bool isDeclarableType(unsigned char type)
        {
            return TypeCode::isSupported(type);
        }

        // Picks the code that ends a level's value description. A low custom type is folded into
        // the code itself; a higher one gives plain CUSTOM, and writeDictionaryHeader must then
        // add the type byte. The dimension count is capped at 1 for the other types, because a
        // larger one would yield ARRAY and lose the element type; headerPrefixes accounts for the
        // remaining dimensions.
        unsigned char valueCodeOf(Level const& level, unsigned char customType)
        {
            if (level.valueType == TypeCode::CUSTOM && level.valueDimensions == 0)
                return customType < SLIM_CUSTOM_LIMIT ? static_cast<unsigned char>(CUSTOM_TYPE_SLIM + customType)
                                                      : static_cast<unsigned char>(CUSTOM);
            if (level.valueType == TypeCode::OBJECT)
                return level.valueDimensions == 0 ? 0 : static_cast<unsigned char>(OBJECT_ARRAY);
            return SerializerImplementationProtocol18::getTypeCode18ForTypeCode(level.valueType,
                                                                                level.valueDimensions ? 1 : 0);
        }

        // The reader counts a dimension per 0x40 prefix and one more when the code itself names an
        // array, so a value code without an array form (null) takes a prefix for every dimension.
        unsigned int headerPrefixes(Level const& level, unsigned char code)
        {
            // For an INTEGER value of 3 dimensions the code is COMPRESSED_INT_ARRAY, which stands
            // for one dimension, so two prefixes go in front of it. With 1 dimension none is
            // needed.
            if (level.valueDimensions == 0)
                return 0;
            bool const arrayCode = code == OBJECT_ARRAY || (code >= ARRAY && code <= 0x7F);
            return level.valueDimensions - (arrayCode ? 1 : 0);
        }

        // A table's keys and values each lie in one block: walked by pointer, without a virtual
        // call and an index check per entry.
        Object const* keysOf(Hashtable const& table)
        {
            // The writers and size methods pair keys[i] with the i-th value from valuesOf, so both
            // blocks must be in the same order.
            return table.getKeys().getCArray();
        }
        Object const* valuesOf(Hashtable const& table)
        {
            // An empty table has no entry 0 to take the address of, hence the null; the callers
            // loop up to the table's size and so do not touch it. Naming the class in the call
            // bypasses virtual dispatch.
            return table.getSize() ? &table.Hashtable::operator[](0u) : nullptr;
        }

        // The outermost value has nesting 0, and a value at exactly MAX_NESTING is still accepted.
        // The size methods test the same limit on their own, without logging, so a refusal is
        // reported by the writer.
        bool tooDeep(unsigned int nesting)
        {
            if (nesting <= MAX_NESTING)
                return false;
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"values nested deeper than %u levels are not supported",
                   MAX_NESTING);
            return true;
        }
    } // namespace

    SerializerImplementationProtocol18::SerializerImplementationProtocol18() : SerializerImplementation(1) {}

    SerializerImplementationProtocol18::~SerializerImplementationProtocol18() = default;

    // ------------------------------------------------------------------------------------ entry points

    bool SerializerImplementationProtocol18::growFor(unsigned long long size)
    {
        // Sizes are added up in 64 bits, while extendInternalBuffer takes an int. Without this
        // test a large total would be narrowed to a small or negative number and the buffer would
        // be extended by the wrong amount.
        if (size > static_cast<unsigned long long>(INT_MAX))
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"the serialized data would exceed %d bytes", INT_MAX);
            return false;
        }
        return extendInternalBuffer(static_cast<int>(size));
    }

    // Reserves first so that a simple value needs one growth, then writes at nesting 0. If the
    // reservation fails, nothing has been written; if the write fails part way, the bytes appended
    // so far are not taken back here.
    bool SerializerImplementationProtocol18::push(Object const& data, bool setType)
    {
        if (!growFor(reserveSize(data, setType) + (setType ? 1 : 0)))
            return false;
        return writeValue(data, setType, 0);
    }

    unsigned long long SerializerImplementationProtocol18::reserveSize(Object const& data, bool setType) const
    {
        // Containers are not walked twice: they get a lower bound, and their appends grow the
        // buffer past it as they go. Everything else is sized exactly, which costs next to nothing
        // and keeps the buffer at one growth per push.
        unsigned char const type = data.getType();
        unsigned int const dimensions = data.getDimensions();
        if (dimensions == 1 && type == TypeCode::BYTE && data.getData())
        {
            // The usual payload: its code (counted whether or not written), count and bytes.
            std::size_t const n = static_cast<unsigned int>(data.getSizes()[0] < 0 ? 0 : data.getSizes()[0]);
            // A negative element count was turned into 0 above, so it cannot become a huge
            // reservation; writeValue rejects it afterwards. For 200 bytes the result is 1 + 2 +
            // 200 = 203.
            return 1 + varintSize(n) + n;
        }
        // Flat means that the size follows without visiting nested values. INTEGER and LONG arrays
        // are left out because their elements are varints of differing length, and an exact size
        // would have to look at each one.
        bool const flat = dimensions == 0 ? type != TypeCode::HASHTABLE && type != TypeCode::DICTIONARY
                                          : dimensions == 1 && TypeCode::isPrimitive(type) &&
                                                type != TypeCode::INTEGER && type != TypeCode::LONG;
        if (dimensions == 0 && type == TypeCode::STRING && data.getData())
        {
            // Exact for ASCII text, a lower bound otherwise; a string too long to write is sized
            // (and reported) as before.
            unsigned int const length = static_cast<JString const*>(data.getData())->length();
            // The character count equals the byte count when the text is ASCII: a typed string of
            // 5 characters gives 1 + 1 + 5 = 7. Other text needs more, and write extends the
            // buffer again for it.
            if (length <= MAX_PAYLOAD)
                return (setType ? 1 : 0) + varintSize(length) + length;
        }
        if (flat && dimensions == 1 && data.getData())
        {
            // The code (counted whether or not written), the count and the elements.
            std::size_t const n = static_cast<unsigned int>(data.getSizes()[0] < 0 ? 0 : data.getSizes()[0]);
            // Booleans are packed eight to a byte, so 10 of them need (10 + 7) / 8 = 2 bytes and
            // the result is 1 + 1 + 2 = 4.
            return 1 + varintSize(n) + (type == TypeCode::BOOLEAN ? (n + 7) / 8 : n * TypeCode::primitiveSize(type));
        }
        // The casts below dereference getData(), so a value without data must leave here. Nulls
        // and unsupported types go the same way, since they have no entries to count.
        if (flat || !data.getData() || type == TypeCode::EG_NULL || !TypeCode::isSupported(type))
            return objectSize(data, setType, 0);
        // Every entry takes at least a byte (a key and a value two).
        unsigned long long entries;
        // For an array of several dimensions this counts the outermost one, whose sub-arrays take
        // at least a byte each. A Hashtable of 3 pairs gives 6 entries and a result of 7, the
        // extra byte being the shortest possible count; push adds the type code.
        if (dimensions >= 1)
            entries = static_cast<unsigned int>(data.getSizes()[0] < 0 ? 0 : data.getSizes()[0]);
        else if (type == TypeCode::HASHTABLE)
            entries = 2ull * static_cast<Hashtable const*>(data.getData())->getSize();
        else
            entries = 2ull * static_cast<DictionaryBase const*>(data.getData())->getHashtable().getSize();
        return 1 + entries;
    }

    // Treats the pointer as an array of one element and uses index 0, so the element code for size
    // and writing serves here as well. The value must really have the C++ type that belongs to the
    // type code, since it is read through a cast.
    bool SerializerImplementationProtocol18::pushPrimitive(void const* value, unsigned char type, bool setType)
    {
        if (!growFor(elementSize(value, type, 0, setType, 0, 0)))
            return false;
        return writeType(value, type, 0, setType, 0);
    }

    bool SerializerImplementationProtocol18::pushPrimitiveArray(void const* array, unsigned char type, int count,
                                                                bool setType)
    {
        // Presents the plain count as the size list of a one-dimensional array, the form levelSize
        // and writeArrayHelper expect.
        int const sizes[1] = {count};
        unsigned long long size = 0;
        // Sizing doubles as validation: a negative count, a null pointer with a count above 0 or
        // an unsupported type ends the call before the buffer is touched. levelSize leaves out the
        // outermost type code, so it is added to the size below.
        if (!levelSize(array, type, 0, 1, sizes, 0, size, 0))
            return false;
        if (!growFor(size + (setType ? 1 : 0)))
            return false;
        return writeArrayHelper(array, type, 0, 1, sizes, setType, 0);
    }

    bool SerializerImplementationProtocol18::write(Object const& data, bool setType)
    {
        return writeValue(data, setType, 0);
    }

    bool SerializerImplementationProtocol18::writeType(void const* data, unsigned char type, unsigned char customType,
                                                       bool setType, int index)
    {
        return writeElement(data, type, customType, setType, index, 0);
    }

    bool SerializerImplementationProtocol18::writeArray(Object const& data, bool setType)
    {
        return writeArrayHelper(data.getData(), data.getType(), data.getCustomType(), data.getDimensions(),
                                data.getSizes(), setType, 0);
    }

    bool SerializerImplementationProtocol18::writeArrayHelper(void const* data, unsigned char type,
                                                              unsigned char customType, unsigned int dimensions,
                                                              int const* sizes, bool setType, unsigned int depth)
    {
        // The starting depth also serves as the starting nesting, so a call that begins at an
        // inner dimension counts the outer ones towards the limit.
        return writeLevel(data, type, customType, dimensions, sizes, setType, depth, depth);
    }

    bool SerializerImplementationProtocol18::write(JString const& data, bool setType)
    {
        if (setType && !appendByte(STRING))
            return false;
        // ASCII text, the usual case, is copied in one pass: its UTF-8 size is its length.
        unsigned int const length = data.length();
        if (length <= MAX_PAYLOAD)
        {
            // The text is placed behind the room its prefix will need, and the prefix is filled in
            // only once the copy has succeeded. mDataOffset does not move until then, so a failed
            // attempt leaves no trace in the stream.
            unsigned int const prefix = varintSize(length);
            if (!extendInternalBuffer(static_cast<int>(prefix + length)))
                return false;
            if (Utf8Wire::copyAscii(data, mpBuffer + mDataOffset + prefix))
            {
                // Same byte form as writeVarint, written directly because the space is already
                // there. A length of 300 becomes 0xAC 0x02: the low seven bits with the
                // continuation bit, then the remaining 2.
                unsigned char* out = mpBuffer + mDataOffset;
                unsigned int v = length;
                for (; v >= 0x80; v >>= 7)
                    *out++ = static_cast<unsigned char>(v | 0x80);
                *out = static_cast<unsigned char>(v);
                mDataOffset += static_cast<int>(prefix + length);
                return true;
            }
            // Bytes behind dataOffset stay zero.
            std::memset(mpBuffer + mDataOffset + prefix, 0, length);
        }
        // Reached by text with non-ASCII characters and by text whose length alone is over the
        // limit. The limit applies to encoded bytes, not characters, so a string shorter than
        // MAX_PAYLOAD can still be refused here.
        unsigned int const size = Utf8Wire::size(data);
        if (size > MAX_PAYLOAD)
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS,
                   L"Strings that exceed a UTF8-encoded size of 32767 (SHRT_MAX) are not supported. Yours is: %d",
                   static_cast<int>(size));
            return false;
        }
        // Encoded straight into the buffer: no converter call, no temporary string.
        if (!writeVarint(size) || !extendInternalBuffer(static_cast<int>(size)))
            return false;
        // The length prefix is already in the stream, so encode has to produce exactly the number
        // of bytes that Utf8Wire::size announced; otherwise a reader would lose its place.
        mDataOffset += static_cast<int>(Utf8Wire::encode(data, mpBuffer + mDataOffset));
        return true;
    }

    bool SerializerImplementationProtocol18::write(Hashtable const& data, bool setType)
    {
        return writeHashtable(data, setType, 0);
    }

    bool SerializerImplementationProtocol18::write(DictionaryBase const& data, bool setType)
    {
        return writeDictionary(data, setType, 0);
    }

    bool SerializerImplementationProtocol18::write(CustomTypeBase const& data, unsigned char customType, bool setType)
    {
        // Low custom types share one byte with the code, higher ones need CUSTOM followed by the
        // type. Without setType neither is written, and the type has to reach the reader another
        // way, as in writeLevel, which writes it once for the whole array.
        if (setType)
        {
            if (customType < SLIM_CUSTOM_LIMIT)
            {
                if (!appendByte(static_cast<unsigned char>(CUSTOM_TYPE_SLIM + customType)))
                    return false;
            }
            else if (!appendByte(CUSTOM) || !appendByte(customType))
                return false;
        }
        return writeCustomPayload(data, customType);
    }

    // Packs the values eight to a byte, lowest bit first, and writes no count; writeLevel has
    // already written it. Ten values with true at positions 0 and 9 become 0x01 0x02, since 9 / 8
    // selects the second byte and 9 % 8 its bit 1.
    bool SerializerImplementationProtocol18::write(bool const* data, int count, bool)
    {
        if (count <= 0)
            return true;
        unsigned int const bytes = (static_cast<unsigned int>(count) + 7) / 8;
        if (!extendInternalBuffer(static_cast<int>(bytes)))
            return false;
        // A bool that arrived from outside may hold any non-zero byte: every one of them is true.
        unsigned char const* in = reinterpret_cast<unsigned char const*>(data);
        unsigned char* out = mpBuffer + mDataOffset;
        // Bits are only ever ORed in, so the bytes must start at zero. This also makes the unused
        // high bits of the last byte zero.
        std::memset(out, 0, bytes);
        for (int k = 0; k < count; ++k)
            if (in[k])
                out[k / 8] = static_cast<unsigned char>(out[k / 8] | (1u << (k % 8)));
        mDataOffset += static_cast<int>(bytes);
        return true;
    }

    bool SerializerImplementationProtocol18::write(unsigned char data, bool setType)
    {
        if (!setType)
            return appendByte(data);
        // The zero code replaces both code and payload and saves a byte. It depends on a code
        // being written at all, which is why the untyped form above sends a zero as an ordinary
        // byte.
        if (data == 0)
            return appendByte(BYTE_ZERO);
        return appendByte(BYTE) && appendByte(data);
    }

    bool SerializerImplementationProtocol18::write(bool data, bool setType)
    {
        // The code itself carries the value, so no payload follows. The untyped form has no code
        // to carry it and writes a byte of 1 or 0.
        if (setType)
            return appendByte(data ? BOOLEAN_TRUE : BOOLEAN_FALSE);
        return appendByte(data ? 1 : 0);
    }

    bool SerializerImplementationProtocol18::writeData(void const* data, int size)
    {
        // An empty block counts as success and append is not called, so the pointer does not
        // matter in that case.
        return size <= 0 || append(data, static_cast<unsigned int>(size));
    }

    unsigned char SerializerImplementationProtocol18::getTypeCode18ForTypeCode(unsigned char type,
                                                                               unsigned int dimensions)
    {
        // ARRAY says only that another array follows, not of what; the element type appears with
        // the innermost dimension. Callers therefore pass the dimensions still remaining at the
        // current level.
        if (dimensions > 1)
            return ARRAY;
        bool const array = dimensions == 1;
        switch (type)
        {
        // Null has no array form, so the dimension count makes no difference here. headerPrefixes
        // allows for this by giving such a value one prefix per dimension.
        case TypeCode::EG_NULL:
            return NULL_VALUE;
        case TypeCode::BOOLEAN:
            return array ? BOOLEAN_ARRAY : BOOLEAN;
        case TypeCode::BYTE:
            return array ? BYTE_ARRAY : BYTE;
        case TypeCode::SHORT:
            return array ? SHORT_ARRAY : SHORT;
        // Integers are announced as compressed because their untyped form is a zigzag varint. The
        // shorter codes such as INT1 depend on the value and are chosen in writeInt and writeLong.
        case TypeCode::INTEGER:
            return array ? COMPRESSED_INT_ARRAY : COMPRESSED_INT;
        case TypeCode::LONG:
            return array ? COMPRESSED_LONG_ARRAY : COMPRESSED_LONG;
        case TypeCode::FLOAT:
            return array ? FLOAT_ARRAY : FLOAT;
        case TypeCode::DOUBLE:
            return array ? DOUBLE_ARRAY : DOUBLE;
        case TypeCode::STRING:
            return array ? STRING_ARRAY : STRING;
        case TypeCode::HASHTABLE:
            return array ? HASHTABLE_ARRAY : HASHTABLE;
        case TypeCode::DICTIONARY:
            return array ? DICTIONARY_ARRAY : DICTIONARY;
        case TypeCode::CUSTOM:
            return array ? CUSTOM_TYPE_ARRAY : CUSTOM;
        case TypeCode::OBJECT:
            return array ? OBJECT_ARRAY : UNKNOWN;
        default:
            // The result is the same UNKNOWN that a single Object gets, so a caller cannot detect
            // the failure from it. writeLevel and writeDictionaryHeader check the type before they
            // ask for a code.
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"the specified datatype is not supported by the protocol.");
            return UNKNOWN;
        }
    }

    // ------------------------------------------------------------------------------------ writing

    bool SerializerImplementationProtocol18::writeValue(Object const& data, bool setType, unsigned int nesting)
    {
        // Containers call back into this method with nesting + 1 for their entries, so this test
        // stops the recursion for Objects nested in each other.
        if (tooDeep(nesting))
            return false;
        // Flat arrays of fixed-width numbers, the common payload, go out as code, count and one copy.
        unsigned char const type = data.getType();
        // Produces the same bytes as writeLevel would for these four types: optional code, count,
        // raw elements. The other types need a transformation or a walk over their elements and go
        // the longer way.
        if (data.getDimensions() == 1 && data.getData() &&
            (type == TypeCode::BYTE || type == TypeCode::SHORT || type == TypeCode::FLOAT || type == TypeCode::DOUBLE))
        {
            int const n = data.getSizes()[0];
            if (n < 0)
                return false;
            unsigned char const code = type == TypeCode::BYTE    ? BYTE_ARRAY
                                       : type == TypeCode::SHORT ? SHORT_ARRAY
                                       : type == TypeCode::FLOAT ? FLOAT_ARRAY
                                                                 : DOUBLE_ARRAY;
            if (setType && !appendByte(code))
                return false;
            return writeVarint(static_cast<unsigned int>(n)) &&
                   appendBlock(data.getData(), static_cast<std::size_t>(n) * TypeCode::primitiveSize(type));
        }
        // A null is a code with no payload, so it is written whatever setType says; without it the
        // value would leave no mark in the stream.
        if (data.getType() == TypeCode::EG_NULL)
            return appendByte(NULL_VALUE);
        // Missing data is acceptable for an array whose first size is 0. A single value without
        // data that passes this test is still refused by writeElement.
        if (!data.getData() && data.getSizes()[0] != 0)
            return false;
        if (data.getDimensions() == 0)
            return writeElement(data.getData(), data.getType(), data.getCustomType(), setType, 0, nesting);
        return writeLevel(data.getData(), data.getType(), data.getCustomType(), data.getDimensions(), data.getSizes(),
                          setType, 0, nesting);
    }

    // Above INT_MAX growFor logs and returns false, so that branch only reports the failure. Size
    // 0 succeeds without calling append, which lets an empty array come with a null pointer.
    bool SerializerImplementationProtocol18::appendBlock(void const* data, std::size_t size)
    {
        // Checked before the narrowing: a block of 4 GB or more must not wrap to a short copy.
        if (size > static_cast<std::size_t>(INT_MAX))
            return growFor(size);
        return size == 0 || append(data, static_cast<unsigned int>(size));
    }

    // With setType the shortest form is chosen by magnitude: 0 takes 1 byte, 200 takes 2, 1000
    // takes 3, and 65536 takes 4 as a code and a three-byte varint. Without it no code can tell
    // the reader which form was used, so the value is a zigzag varint throughout. elementSize
    // repeats these ranges and must change with them.
    bool SerializerImplementationProtocol18::writeInt(int value, bool setType)
    {
        if (!setType)
            return writeVarint(zigzag32(value));
        if (value == 0)
            return appendByte(INT_ZERO);
        if (value > 0 && value <= 255)
            return appendByte(INT1) && appendByte(static_cast<unsigned char>(value));
        if (value > 0 && value <= 65535)
        {
            unsigned short const v = static_cast<unsigned short>(value);
            return appendByte(INT2) && append(&v, 2);
        }
        // The sign lives in the code and the payload holds the magnitude, so -200 becomes
        // INT1_NEGATIVE and 200. Negating cannot overflow because the range has been checked
        // first.
        if (value < 0 && value >= -255)
            return appendByte(INT1_NEGATIVE) && appendByte(static_cast<unsigned char>(-value));
        if (value < 0 && value >= -65535)
        {
            unsigned short const v = static_cast<unsigned short>(-value);
            return appendByte(INT2_NEGATIVE) && append(&v, 2);
        }
        return appendByte(COMPRESSED_INT) && writeVarint(zigzag32(value));
    }

    // Follows the same ranges as writeInt but uses codes of its own, so the reader can tell a
    // small LONG from an INTEGER. As an example, -300 becomes LONG2_NEGATIVE, 0x2C, 0x01, the
    // magnitude with its low byte first.
    bool SerializerImplementationProtocol18::writeLong(long long value, bool setType)
    {
        if (!setType)
            return writeVarint(zigzag64(value));
        if (value == 0)
            return appendByte(LONG_ZERO);
        if (value > 0 && value <= 255)
            return appendByte(LONG1) && appendByte(static_cast<unsigned char>(value));
        if (value > 0 && value <= 65535)
        {
            unsigned short const v = static_cast<unsigned short>(value);
            return appendByte(LONG2) && append(&v, 2);
        }
        if (value < 0 && value >= -255)
            return appendByte(LONG1_NEGATIVE) && appendByte(static_cast<unsigned char>(-value));
        if (value < 0 && value >= -65535)
        {
            unsigned short const v = static_cast<unsigned short>(-value);
            return appendByte(LONG2_NEGATIVE) && append(&v, 2);
        }
        return appendByte(COMPRESSED_LONG) && writeVarint(zigzag64(value));
    }

    bool SerializerImplementationProtocol18::writeVarint(unsigned long long value)
    {
        if (value < 0x80)
            return appendByte(static_cast<unsigned char>(value));
        // Ten bytes are enough for 64 bits: nine groups of seven cover 63 and the last takes the
        // remaining one. The lowest group goes first, and a set high bit means that more follow,
        // so 16384 becomes 0x80 0x80 0x01.
        unsigned char bytes[10];
        unsigned int n = 0;
        do
        {
            unsigned char b = static_cast<unsigned char>(value & 0x7F);
            value >>= 7;
            if (value)
                b |= 0x80;
            bytes[n++] = b;
        } while (value);
        return append(bytes, n);
    }

    bool SerializerImplementationProtocol18::writeCustomPayload(CustomTypeBase const& data, unsigned char)
    {
        // Called with null, serialize is used here only for the length it returns; the call
        // further down writes the bytes. Both calls must agree on the length, because the prefix
        // and the advance of mDataOffset come from this first one.
        short const length = data.serialize(nullptr);
        if (length < 0)
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"custom type %d reports a negative payload size: %d",
                   data.getTypeCode(), length);
            return false;
        }
        if (!writeVarint(static_cast<unsigned int>(length)))
            return false;
        // An empty payload consists of its zero length alone, and serialize is not called a second
        // time.
        if (!length)
            return true;
        // Serialized straight into the buffer (zero-filled behind dataOffset, as a scratch block
        // would be): no block of its own and no copy.
        if (!extendInternalBuffer(length))
            return false;
        data.serialize(mpBuffer + mDataOffset);
        mDataOffset += length;
        return true;
    }

    // Writes element index of a typed block; single values come in as index 0. With setType the
    // code goes in front, and a zero number shrinks to a code of its own. Without it the full
    // payload is needed, since the array or dictionary header has fixed the type but says nothing
    // about the value.
    bool SerializerImplementationProtocol18::writeElement(void const* data, unsigned char type,
                                                          unsigned char customType, bool setType, int index,
                                                          unsigned int nesting)
    {
        if (!data)
            return false;
        std::size_t const i = static_cast<std::size_t>(index);
        switch (type)
        {
        case TypeCode::BOOLEAN:
            return write(static_cast<unsigned char const*>(data)[i] != 0, setType);
        case TypeCode::BYTE:
            return write(static_cast<unsigned char const*>(data)[i], setType);
        case TypeCode::SHORT:
        {
            short const v = static_cast<short const*>(data)[i];
            if (setType && v == 0)
                return appendByte(SHORT_ZERO);
            return (!setType || appendByte(SHORT)) && append(&v, 2);
        }
        case TypeCode::FLOAT:
        {
            float const v = static_cast<float const*>(data)[i];
            if (setType && v == 0.0f)
                return appendByte(FLOAT_ZERO);
            return (!setType || appendByte(FLOAT)) && append(&v, 4);
        }
        case TypeCode::DOUBLE:
        {
            double const v = static_cast<double const*>(data)[i];
            if (setType && v == 0.0)
                return appendByte(DOUBLE_ZERO);
            return (!setType || appendByte(DOUBLE)) && append(&v, 8);
        }
        case TypeCode::INTEGER:
            return writeInt(static_cast<int const*>(data)[i], setType);
        case TypeCode::LONG:
            return writeLong(static_cast<long long const*>(data)[i], setType);
        case TypeCode::STRING:
            return write(static_cast<JString const*>(data)[i], setType);
        case TypeCode::HASHTABLE:
            return writeHashtable(static_cast<Hashtable const*>(data)[i], setType, nesting);
        case TypeCode::DICTIONARY:
            return writeDictionary(static_cast<DictionaryBase const*>(data)[i], setType, nesting);
        case TypeCode::CUSTOM:
        {
            // Custom elements are located through element() and not by indexing, because stepping
            // a CustomTypeBase pointer would use the size of the base class and not that of the
            // actual type.
            CustomTypeBase const* element = CustomTypeBase::element(data, static_cast<unsigned int>(index), customType);
            return element && write(*element, customType, setType);
        }
        // OBJECT ends up here too: a single Object has no form of its own, and arrays of them are
        // handled by writeLevel.
        default:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"failed due to unsupported data type.");
            return false;
        }
    }

    // setType governs only the table's own code. Keys and values are written with theirs in either
    // case, because a Hashtable declares no types that a reader could fall back on. The count
    // precedes the pairs, and each key is directly followed by its value.
    bool SerializerImplementationProtocol18::writeHashtable(Hashtable const& data, bool setType, unsigned int nesting)
    {
        if (tooDeep(nesting))
            return false;
        if (setType && !appendByte(HASHTABLE))
            return false;
        unsigned int const n = data.getSize();
        if (!writeVarint(n))
            return false;
        Object const* const keys = keysOf(data);
        Object const* const values = valuesOf(data);
        for (unsigned int i = 0; i < n; ++i)
            if (!writeValue(keys[i], true, nesting + 1) || !writeValue(values[i], true, nesting + 1))
                return false;
        return true;
    }

    // Writes key code, array prefixes and value code for each level, going on as long as the value
    // is a dictionary. INTEGER keys holding dictionaries from STRING to BOOLEAN give
    // COMPRESSED_INT, DICTIONARY, STRING, BOOLEAN. getDictionaryHeaderSize counts the same bytes.
    bool SerializerImplementationProtocol18::writeDictionaryHeader(DictionaryBase const& data)
    {
        DictionaryTypes const types(data);
        unsigned int const levels = types.levels();
        for (unsigned int l = 0; l < levels; ++l)
        {
            Level const level = types.level(l);
            if (!isDeclarableType(level.keyType) || !isDeclarableType(level.valueType))
            {
                QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"the specified datatype is not supported by the protocol.");
                return false;
            }
            if (!appendByte(level.keyType == TypeCode::OBJECT ? static_cast<unsigned char>(UNKNOWN)
                                                              : getTypeCode18ForTypeCode(level.keyType, 0)))
                return false;
            // Object values of two or more dimensions get their prefixes as well: the reader counts
            // dimensions from them.
            unsigned char const code = valueCodeOf(level, types.customType);
            for (unsigned int d = headerPrefixes(level, code); d > 0; --d)
                if (!appendByte(ARRAY))
                    return false;
            if (!appendByte(code))
                return false;
            // A slim code already contains the custom type, so only plain CUSTOM is followed by
            // it. Arrays of custom types get no byte here, because writeLevel puts it into each
            // array.
            if (code == CUSTOM && !appendByte(types.customType))
                return false;
        }
        return true;
    }

    // With setType false just the count and entries are written, and the caller must have sent the
    // types beforehand, as writeLevel does once for an array and writeTypedEntry for a dictionary
    // inside another.
    bool SerializerImplementationProtocol18::writeDictionary(DictionaryBase const& data, bool setType,
                                                             unsigned int nesting)
    {
        if (tooDeep(nesting))
            return false;
        if (setType && (!appendByte(DICTIONARY) || !writeDictionaryHeader(data)))
            return false;
        return writeDictionaryBody(data, nesting);
    }

    bool SerializerImplementationProtocol18::writeDictionaryBody(DictionaryBase const& data, unsigned int nesting)
    {
        DictionaryTypes const types(data);
        // Only the outermost level matters for these entries. A dictionary held as a value looks
        // up its own types when its body is written.
        Level const first = types.level(0);
        Hashtable const& table = data.getHashtable();
        unsigned int const n = table.getSize();
        if (!writeVarint(n))
            return false;
        Object const* const keys = keysOf(table);
        Object const* const values = valuesOf(table);
        for (unsigned int i = 0; i < n; ++i)
        {
            // Keys declared as OBJECT may differ in type, so each carries its code. Typed keys
            // omit it and must match the declared type; the custom type passed is 0 because it is
            // not compared for keys.
            bool const keyOk = first.keyType == TypeCode::OBJECT
                                   ? writeValue(keys[i], true, nesting + 1)
                                   : writeTypedEntry(keys[i], first.keyType, 0, 0, true, nesting + 1);
            if (!keyOk)
                return false;
            // Only single Objects are written with a code in front. An array of Objects is fixed
            // by the header like other arrays, so it goes through writeTypedEntry, and its
            // elements get their codes in writeLevel.
            bool const valueOk = first.valueType == TypeCode::OBJECT && first.valueDimensions == 0
                                     ? writeValue(values[i], true, nesting + 1)
                                     : writeTypedEntry(values[i], first.valueType, first.valueDimensions,
                                                       types.customType, false, nesting + 1);
            if (!valueOk)
                return false;
        }
        return true;
    }

    bool SerializerImplementationProtocol18::writeTypedEntry(Object const& entry, unsigned char type,
                                                             unsigned int dimensions, unsigned char customType,
                                                             bool isKey, unsigned int nesting)
    {
        if (tooDeep(nesting))
            return false;
        // The header fixes the type: anything else would be read back as that type.
        if (entry.getType() != type || entry.getDimensions() != dimensions ||
            (type == TypeCode::CUSTOM && dimensions == 0 && !isKey && entry.getCustomType() != customType))
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"a dictionary %ls does not match the dictionary's types.",
                   isKey ? L"key" : L"value");
            return false;
        }
        // The header already says that the entry is null, so there is nothing left to write.
        if (type == TypeCode::EG_NULL)
            return true;
        if (!entry.getData() && entry.getSizes()[0] != 0)
            return false;
        // setType is false, so a one-dimensional array starts directly with its count. With two or
        // more dimensions writeLevel still writes the codes of the levels.
        if (dimensions >= 1)
            return writeLevel(entry.getData(), type, entry.getCustomType(), dimensions, entry.getSizes(), false, 0,
                              nesting);
        if (type == TypeCode::CUSTOM && isKey)
        {
            // Keys declare no custom type in the header: each one carries its own.
            CustomTypeBase const* element = CustomTypeBase::element(entry.getData(), 0, entry.getCustomType());
            return element && appendByte(entry.getCustomType()) && writeCustomPayload(*element, entry.getCustomType());
        }
        if (type == TypeCode::DICTIONARY)
        {
            DictionaryBase const& dictionary = *static_cast<DictionaryBase const*>(entry.getData());
            // A dictionary nested as a key or value gets a header of its own in front of its body.
            // dictionarySize adds that header in the same cases.
            return writeDictionaryHeader(dictionary) && writeDictionary(dictionary, false, nesting);
        }
        return writeElement(entry.getData(), type, entry.getCustomType(), false, 0, nesting);
    }

    bool SerializerImplementationProtocol18::writeLevel(void const* data, unsigned char type, unsigned char customType,
                                                        unsigned int dimensions, int const* sizes, bool setType,
                                                        unsigned int depth, unsigned int nesting)
    {
        // The depth test also rejects an array of 0 dimensions, which protects both the access to
        // sizes and the subtraction dimensions - 1 below.
        if (tooDeep(nesting) || !sizes || depth >= dimensions)
            return false;
        int const n = sizes[depth];
        if (n < 0 || (!data && n != 0))
            return false;
        bool const innermost = depth == dimensions - 1;
        if (!TypeCode::isSupported(type) || type == TypeCode::EG_NULL)
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"failed due to datatype not supported by the protocol.");
            return false;
        }
        // With two or more dimensions each level starts with its code whatever setType says. An
        // INTEGER array of 2 by 3 becomes ARRAY, 2, then twice COMPRESSED_INT_ARRAY, 3 and three
        // varints, because dimensions - depth is 2 at the outer level and 1 at the inner one.
        if ((setType || dimensions >= 2) && !appendByte(getTypeCode18ForTypeCode(type, dimensions - depth)))
            return false;
        // The types of a dictionary array go between code and count, once for all elements, whose
        // bodies then follow without a header. That is why the elements must agree on their types
        // before anything of the header is written.
        if (innermost && type == TypeCode::DICTIONARY)
        {
            DictionaryBase const* elements = static_cast<DictionaryBase const*>(data);
            if (n == 0)
            {
                // No element to take the types from: Object keys and values, which any reader accepts.
                if (!appendByte(UNKNOWN) || !appendByte(UNKNOWN))
                    return false;
            }
            else
            {
                DictionaryTypes const firstTypes(elements[0]);
                for (int i = 1; i < n; ++i)
                    if (!(DictionaryTypes(elements[i]) == firstTypes))
                    {
                        QL_LOG(Base::mLogger, DebugLevel::ERRORS,
                               L"the dictionaries of an array must share their key and value types.");
                        return false;
                    }
                if (!writeDictionaryHeader(elements[0]))
                    return false;
            }
        }
        if (!writeVarint(static_cast<unsigned int>(n)))
            return false;
        // One type byte after the count covers the whole array, so the elements below are written
        // with setType false.
        if (innermost && type == TypeCode::CUSTOM && !appendByte(customType))
            return false;
        if (!innermost)
        {
            // Outer dimensions are blocks of pointers to the next one. The sizes list is shared by
            // all branches, so sub-arrays at the same depth have the same length.
            void* const* subArrays = static_cast<void* const*>(data);
            for (int i = 0; i < n; ++i)
                if (!writeLevel(subArrays[i], type, customType, dimensions, sizes, true, depth + 1, nesting + 1))
                    return false;
            return true;
        }
        std::size_t const count = static_cast<std::size_t>(n);
        switch (type)
        {
        case TypeCode::BYTE:
        case TypeCode::SHORT:
        case TypeCode::FLOAT:
        case TypeCode::DOUBLE:
            return appendBlock(data, count * TypeCode::primitiveSize(type));
        case TypeCode::BOOLEAN:
            return write(static_cast<bool const*>(data), n, false);
        // The array code does not say what the Objects hold, so each element is written with its
        // own code and counts as one nesting level deeper.
        case TypeCode::OBJECT:
            for (std::size_t i = 0; i < count; ++i)
                if (!writeValue(static_cast<Object const*>(data)[i], true, nesting + 1))
                    return false;
            return true;
        default:
            for (int i = 0; i < n; ++i)
                if (!writeElement(data, type, customType, false, i, nesting))
                    return false;
            return true;
        }
    }

    // ------------------------------------------------------------------------------------ sizes

    unsigned int SerializerImplementationProtocol18::getObjectSize(Object const& data, bool setType) const
    {
        // The sum is kept in 64 bits and capped here, so an oversized value reports UINT_MAX and
        // not a small wrapped number.
        unsigned long long const size = objectSize(data, setType, 0);
        return size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(size);
    }

    unsigned int SerializerImplementationProtocol18::getTypeSize(JString const& data, bool setType) const
    {
        unsigned int const size = Utf8Wire::size(data);
        if (size > MAX_PAYLOAD)
        {
            QL_LOG(Base::mLogger, DebugLevel::ERRORS,
                   L"Strings that exceed a UTF8-encoded size of 32767 (SHRT_MAX) are not supported. Yours is: %d",
                   static_cast<int>(size));
            // Text that write would refuse is counted as its code alone.
            return setType ? 1 : 0;
        }
        return (setType ? 1 : 0) + varintSize(size) + size;
    }

    unsigned int SerializerImplementationProtocol18::getTypeSize(Hashtable const& data, bool setType) const
    {
        unsigned long long const size = hashtableSize(data, setType, 0);
        return size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(size);
    }

    unsigned int SerializerImplementationProtocol18::getTypeSize(DictionaryBase const& data, bool setType) const
    {
        unsigned long long const size = dictionarySize(data, setType, 0);
        return size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(size);
    }

    unsigned int SerializerImplementationProtocol18::getCustomSize(CustomTypeBase const& data, unsigned char) const
    {
        return static_cast<unsigned int>(customSize(data));
    }

    // Adds to the number the caller passes in, and leaves it unchanged if the array cannot be
    // sized. The code of the starting level is not included.
    bool SerializerImplementationProtocol18::calcArraySize(void const* data, unsigned char type,
                                                           unsigned char customType, unsigned int dimensions,
                                                           int const* sizes, unsigned int depth,
                                                           unsigned int& size) const
    {
        unsigned long long total = size;
        if (!levelSize(data, type, customType, dimensions, sizes, depth, total, 0))
            return false;
        size = total > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(total);
        return true;
    }

    unsigned int SerializerImplementationProtocol18::getByteArraySize(int count) const
    {
        return count < 0 ? 1 : static_cast<unsigned int>(count) + varintSize(static_cast<unsigned int>(count));
    }

    // The 2 stands for a key code and a value code. A level with an INTEGER value of 2 dimensions
    // takes 3 bytes, since one ARRAY prefix is added.
    unsigned int SerializerImplementationProtocol18::getDictionaryHeaderSize(DictionaryBase const& data) const
    {
        DictionaryTypes const types(data);
        unsigned int const levels = types.levels();
        unsigned int size = 0;
        for (unsigned int l = 0; l < levels; ++l)
        {
            Level const level = types.level(l);
            size += 2 + headerPrefixes(level, valueCodeOf(level, types.customType));
            if (level.valueType == TypeCode::CUSTOM && level.valueDimensions == 0 &&
                types.customType >= SLIM_CUSTOM_LIMIT)
                size += 1;
        }
        return size;
    }

    // Covers length prefix and payload; code and custom type are added by the callers where they
    // apply.
    unsigned long long SerializerImplementationProtocol18::customSize(CustomTypeBase const& data) const
    {
        short const length = data.serialize(nullptr);
        if (length < 0)
            return 1;
        return varintSize(static_cast<unsigned int>(length)) + static_cast<unsigned int>(length);
    }

    unsigned long long SerializerImplementationProtocol18::objectSize(Object const& data, bool setType,
                                                                      unsigned int nesting) const
    {
        // Ends the recursion at the same depth at which the writer refuses the value, so the
        // number returned does not matter for a successful write.
        if (nesting > MAX_NESTING)
            return 1;
        if (data.getType() == TypeCode::EG_NULL)
            return 1;
        if (!data.getData() && data.getSizes()[0] != 0)
            return 0;
        if (data.getDimensions() >= 1)
        {
            // Starts at 1 for the outermost code, which levelSize leaves out. It is counted even
            // without setType, so the result can be one above what is written: three untyped
            // shorts give 8 and take 7.
            unsigned long long size = 1;
            if (!levelSize(data.getData(), data.getType(), data.getCustomType(), data.getDimensions(), data.getSizes(),
                           0, size, nesting))
                return 1;
            return size;
        }
        return elementSize(data.getData(), data.getType(), data.getCustomType(), setType, 0, nesting);
    }

    unsigned long long SerializerImplementationProtocol18::elementSize(void const* data, unsigned char type,
                                                                       unsigned char customType, bool setType,
                                                                       int index, unsigned int nesting) const
    {
        unsigned int const s = setType ? 1 : 0;
        if (!data)
            return s;
        std::size_t const i = static_cast<std::size_t>(index);
        switch (type)
        {
        case TypeCode::BOOLEAN:
            return 1;
        case TypeCode::BYTE:
            // A zero byte takes one byte in both forms, as BYTE_ZERO or as the plain byte.
            return static_cast<unsigned char const*>(data)[i] == 0 ? 1 : s + 1;
        case TypeCode::SHORT:
            return setType && static_cast<short const*>(data)[i] == 0 ? 1 : s + 2;
        case TypeCode::FLOAT:
            return setType && static_cast<float const*>(data)[i] == 0.0f ? 1 : s + 4;
        case TypeCode::DOUBLE:
            return setType && static_cast<double const*>(data)[i] == 0.0 ? 1 : s + 8;
        case TypeCode::INTEGER:
        {
            int const v = static_cast<int const*>(data)[i];
            // Same limits as writeInt: typed, 300 takes 3 bytes as INT2 and two payload bytes.
            // Untyped, it is zigzagged to 600, which fits a varint of 2.
            if (setType && v >= -65535 && v <= 65535)
                return v == 0 ? 1 : (v >= -255 && v <= 255 ? 2 : 3);
            return s + varintSize(zigzag32(v));
        }
        case TypeCode::LONG:
        {
            long long const v = static_cast<long long const*>(data)[i];
            if (setType && v >= -65535 && v <= 65535)
                return v == 0 ? 1 : (v >= -255 && v <= 255 ? 2 : 3);
            return s + varintSize(zigzag64(v));
        }
        case TypeCode::STRING:
            return getTypeSize(static_cast<JString const*>(data)[i], setType);
        case TypeCode::HASHTABLE:
            return hashtableSize(static_cast<Hashtable const*>(data)[i], setType, nesting);
        case TypeCode::DICTIONARY:
            return dictionarySize(static_cast<DictionaryBase const*>(data)[i], setType, nesting);
        case TypeCode::CUSTOM:
        {
            CustomTypeBase const* element = CustomTypeBase::element(data, static_cast<unsigned int>(index), customType);
            // Allows two bytes for code and type. A slim code needs one, so the result is then one
            // byte higher than what is written.
            return element ? customSize(*element) + (setType ? 2 : 0) : s;
        }
        default:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"failed due to unsupported data type.");
            return 0;
        }
    }

    unsigned long long SerializerImplementationProtocol18::hashtableSize(Hashtable const& data, bool setType,
                                                                         unsigned int nesting) const
    {
        unsigned int const n = data.getSize();
        // A typed table that maps the INTEGER 5 to the string "ab" comes to 1 + 1 for code and
        // count, 2 for the key and 4 for the value, 8 in total.
        unsigned long long size = (setType ? 1 : 0) + varintSize(n);
        Object const* const keys = keysOf(data);
        Object const* const values = valuesOf(data);
        for (unsigned int i = 0; i < n; ++i)
            size += objectSize(keys[i], true, nesting + 1) + objectSize(values[i], true, nesting + 1);
        return size;
    }

    unsigned long long SerializerImplementationProtocol18::dictionarySize(DictionaryBase const& data, bool setType,
                                                                          unsigned int nesting) const
    {
        DictionaryTypes const types(data);
        Level const first = types.level(0);
        Hashtable const& table = data.getHashtable();
        unsigned int const n = table.getSize();
        unsigned long long size = (setType ? 1 + getDictionaryHeaderSize(data) : 0) + varintSize(n);
        Object const* const keys = keysOf(table);
        Object const* const values = valuesOf(table);
        for (unsigned int i = 0; i < n; ++i)
        {
            Object const& key = keys[i];
            Object const& value = values[i];
            // Typed keys follow the special cases of writeTypedEntry: a custom key adds its type
            // byte, a dictionary key its own header. The test looks at the key itself and not at
            // the declared type, which comes to the same thing for any key the writer accepts.
            if (first.keyType == TypeCode::OBJECT)
                size += objectSize(key, true, nesting + 1);
            else if (key.getType() == TypeCode::CUSTOM && key.getDimensions() == 0)
                size += 1 + objectSize(key, false, nesting + 1);
            else if (key.getType() == TypeCode::DICTIONARY && key.getDimensions() == 0 && key.getData())
                size += getDictionaryHeaderSize(*static_cast<DictionaryBase const*>(key.getData())) +
                        objectSize(key, false, nesting + 1);
            else
                size += objectSize(key, false, nesting + 1);
            if (first.valueType == TypeCode::DICTIONARY && first.valueDimensions == 0 &&
                value.getType() == TypeCode::DICTIONARY && value.getDimensions() == 0 && value.getData())
                size += getDictionaryHeaderSize(*static_cast<DictionaryBase const*>(value.getData()));
            // The value gets a code only when it is declared as a single Object, the same
            // condition that writeDictionaryBody uses.
            size += objectSize(value, first.valueType == TypeCode::OBJECT && first.valueDimensions == 0, nesting + 1);
        }
        return size;
    }

    // Adds the count and contents of one dimension to size, without the code in front of it. On
    // failure size may already contain part of the sum, so callers discard it.
    bool SerializerImplementationProtocol18::levelSize(void const* data, unsigned char type, unsigned char customType,
                                                       unsigned int dimensions, int const* sizes, unsigned int depth,
                                                       unsigned long long& size, unsigned int nesting) const
    {
        if (nesting > MAX_NESTING || !sizes || depth >= dimensions)
            return false;
        int const n = sizes[depth];
        if (n < 0 || (!data && n != 0))
            return false;
        std::size_t const count = static_cast<std::size_t>(n);
        size += varintSize(count);
        if (depth < dimensions - 1)
        {
            // One byte for the code in front of each sub-array. An INTEGER array of 2 by 3 zeros
            // gives 1 + 2 + 2 * (1 + 3) = 11, and the outermost code brings it to the 12 bytes
            // written.
            size += count;
            void* const* subArrays = static_cast<void* const*>(data);
            for (std::size_t i = 0; i < count; ++i)
                if (!levelSize(subArrays[i], type, customType, dimensions, sizes, depth + 1, size, nesting + 1))
                    return false;
            return true;
        }
        switch (type)
        {
        case TypeCode::BYTE:
        case TypeCode::SHORT:
        case TypeCode::FLOAT:
        case TypeCode::DOUBLE:
            size += count * TypeCode::primitiveSize(type);
            return true;
        case TypeCode::BOOLEAN:
            size += (count + 7) / 8;
            return true;
        case TypeCode::OBJECT:
            for (std::size_t i = 0; i < count; ++i)
                size += objectSize(static_cast<Object const*>(data)[i], true, nesting + 1);
            return true;
        case TypeCode::DICTIONARY:
            // The array has one header, taken from its first element; an empty one has the two
            // UNKNOWN codes instead. The bodies are then added by the shared loop below.
            size += count ? getDictionaryHeaderSize(*static_cast<DictionaryBase const*>(data)) : 2;
            [[fallthrough]];
        case TypeCode::INTEGER:
        case TypeCode::LONG:
        case TypeCode::STRING:
        case TypeCode::HASHTABLE:
        case TypeCode::CUSTOM:
            // The single custom type byte that writeLevel puts after the count.
            if (type == TypeCode::CUSTOM)
                size += 1;
            for (int i = 0; i < n; ++i)
                size += elementSize(data, type, customType, false, i, nesting);
            return true;
        default:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"failed due to datatype not supported by the protocol.");
            return false;
        }
    }
} // namespace Quarnel::Common::Helpers
