/*
 * Encodes values as Protocol 16 bytes: one-byte type codes, big-endian numbers and 16-bit counts,
 * or 32-bit counts for plain byte arrays. push measures the value, adds up what its tables cost to
 * fill, reserves the space and then runs writeValue, which recurses through writeLevel,
 * writeElement and the table writers while counting nesting. The size functions mirror the
 * branches of the writers, so a change of format has to be made in both. An estimate that falls
 * short does no harm, because the appends grow the buffer themselves. The write overloads enter
 * the same recursion at nesting 0 without push's checks.
 */
#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"

#include <climits>
#include <cstring>

#include "common/CustomTypeBase.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/TableFill.h"
#include "common/Helpers/Serialization/Utf8Wire.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"

// Writer messages name the operation of the dialect that refused the value.
#define QL16_ERROR(function, ...)                                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        if (Base::mLogger.getDebugOutputLevel() >= DebugLevel::ERRORS)                                                 \
            Base::mLogger.log(DebugLevel::ERRORS, QL_WIDEN_LITERAL(__FILE__), function, true, __LINE__, __VA_ARGS__);  \
    } while (false)

namespace Quarnel::Common::Helpers
{
    using namespace MemoryManagement;
    using Protocol16::MAX_COUNT;
    using Protocol16::MAX_NESTING;

    namespace
    {
        // Stands ahead of a count that is followed by an element type; each further dimension is
        // announced by another one, apart from the last of an Object array.
        constexpr unsigned char TYPED_ARRAY = 'y';
        // Announces a one-dimensional byte array, which has a 32-bit count and no element type
        // behind it.
        constexpr unsigned char BYTE_ARRAY = 'x';

        // The type chain of a dictionary, outermost level first. A dictionary from int to
        // dictionaries from string to short has count 2, key types INTEGER and STRING, value types
        // DICTIONARY and SHORT. The pointers borrow from the dictionary, or from the constants in
        // levelsOf, and own nothing.
        struct DictionaryLevels
        {
            unsigned char const* keyTypes;
            unsigned char const* valueTypes;
            unsigned int const* valueDimensions;
            // One custom code is enough: a level above the innermost has DICTIONARY as its value
            // type, so just the innermost can be CUSTOM.
            unsigned char customType;
            unsigned int count;
        };

        // A dictionary without type information holds Objects under Object keys.
        DictionaryLevels levelsOf(DictionaryBase const& data)
        {
            // Static, because the returned struct keeps pointing at them after the call.
            static constexpr unsigned char objectType[1] = {TypeCode::OBJECT};
            static constexpr unsigned int noDimensions[1] = {0};
            DictionaryLevels levels{data.getKeyTypes(), data.getValueTypes(), data.getValueDimensions(),
                                    data.getValueCustomType(), 1};
            // The three arrays are read in parallel, so one that is missing makes the whole
            // dictionary count as untyped.
            if (!levels.keyTypes || !levels.valueTypes || !levels.valueDimensions)
                return {objectType, objectType, noDimensions, 0, 1};
            // Can stop at MAX_NESTING + 1, which is how writeDictionaryHeader recognises a chain
            // that is too deep, and goes no further than that.
            while (levels.count <= MAX_NESTING && levels.valueTypes[levels.count - 1] == TypeCode::DICTIONARY)
                ++levels.count;
            return levels;
        }

        // An array of dictionaries carries one header, taken from its first element, so the others
        // can be read only if their chains equal it. Comparing count first keeps the loop inside
        // both chains.
        bool sameLevels(DictionaryBase const& a, DictionaryBase const& b)
        {
            DictionaryLevels const x = levelsOf(a);
            DictionaryLevels const y = levelsOf(b);
            if (x.count != y.count || x.customType != y.customType)
                return false;
            for (unsigned int i = 0; i < x.count; ++i)
                if (x.keyTypes[i] != y.keyTypes[i] || x.valueTypes[i] != y.valueTypes[i] ||
                    x.valueDimensions[i] != y.valueDimensions[i])
                    return false;
            return true;
        }

        // Key types whose untyped form the reader reads back the same way. A custom key would be
        // written without its code but read with one, a null key not at all.
        bool isKeyType(unsigned char type)
        {
            return type == TypeCode::OBJECT || type == TypeCode::STRING || type == TypeCode::HASHTABLE ||
                   type == TypeCode::DICTIONARY || TypeCode::isPrimitive(type);
        }

        // Adds CUSTOM to the key types: the header has a place for the custom code of a value, but
        // none for that of a key.
        bool isValueType(unsigned char type)
        {
            return isKeyType(type) || type == TypeCode::CUSTOM;
        }

        // One extent per dimension. Entry 0 is also read for a value without dimensions when its
        // data is null, so it has to exist there too.
        int const* sizesOf(Object const& data)
        {
            return data.getSizes();
        }

        // Whether an untyped entry of a dictionary has the form its header announces.
        bool fitsDeclared(Object const& entry, unsigned char type, unsigned int dimensions, unsigned char customType)
        {
            if (entry.getType() != type || entry.getDimensions() != dimensions)
                return false;
            if (type == TypeCode::CUSTOM && entry.getCustomType() != customType)
                return false;
            // Null data passes just with a first extent of 0, as for an empty array.
            return entry.getData() || sizesOf(entry)[0] == 0;
        }

        // Declared ahead, because the table and array walks below call it for what they contain.
        void addTableWork(Object const& data, unsigned long long& work, unsigned int depth);

        // Adds the cost of this table and then descends into its keys and values, which may hold
        // tables themselves. The loop ends once the limit is passed, as push needs no exact total
        // beyond it.
        void addTableWork(Hashtable const& table, unsigned long long& work, unsigned int depth)
        {
            JVector<Object> const& keys = table.getKeys();
            work += TableFill::fillWork(keys.getCArray(), table.getSize(), 1);
            for (unsigned int i = 0; i < table.getSize() && work <= TableFill::MAX_FILL_WORK; ++i)
            {
                addTableWork(keys[i], work, depth + 1);
                addTableWork(table[i], work, depth + 1);
            }
        }

        // Walks one dimension of an array. Levels above the last are blocks of pointers to
        // sub-arrays; the last is a run of elements, so the cast has to follow the element type.
        // level selects the extent, while depth counts toward MAX_NESTING.
        void addLevelWork(void const* data, Object const& array, unsigned int level, unsigned long long& work,
                          unsigned int depth)
        {
            int const count = array.getSizes()[level];
            if (!data || work > TableFill::MAX_FILL_WORK)
                return;
            for (int i = 0; i < count && work <= TableFill::MAX_FILL_WORK; ++i)
            {
                if (level + 1 < array.getDimensions())
                    addLevelWork(static_cast<void const* const*>(data)[i], array, level + 1, work, depth + 1);
                else if (array.getType() == TypeCode::HASHTABLE)
                    addTableWork(static_cast<Hashtable const*>(data)[i], work, depth + 1);
                else if (array.getType() == TypeCode::DICTIONARY)
                    addTableWork(static_cast<DictionaryBase const*>(data)[i].getHashtable(), work, depth + 1);
                else if (array.getType() == TypeCode::OBJECT)
                    addTableWork(static_cast<Object const*>(data)[i], work, depth + 1);
            }
        }

        // The reader bounds the tables one value may fill (their entry counts squared and
        // summed); the writer refuses what the reader would refuse.
        void addTableWork(Object const& data, unsigned long long& work, unsigned int depth)
        {
            // A value nested too deeply adds nothing here and is left to the writers, whose
            // nesting check refuses it with a message.
            unsigned char const type = data.getType();
            if (depth > MAX_NESTING || !data.getData() ||
                (type != TypeCode::HASHTABLE && type != TypeCode::DICTIONARY && type != TypeCode::OBJECT))
                return;
            if (data.getDimensions())
                addLevelWork(data.getData(), data, 0, work, depth);
            else if (type == TypeCode::HASHTABLE)
                addTableWork(*static_cast<Hashtable const*>(data.getData()), work, depth);
            else if (type == TypeCode::DICTIONARY)
                addTableWork(static_cast<DictionaryBase const*>(data.getData())->getHashtable(), work, depth);
        }
    } // namespace

    SerializerImplementationProtocol16::SerializerImplementationProtocol16() : SerializerImplementation(0) {}

    SerializerImplementationProtocol16::~SerializerImplementationProtocol16() = default;

    bool SerializerImplementationProtocol16::push(Object const& data, bool setType)
    {
        // A value that cannot be encoded may measure 0 or too little. That is no error yet, since
        // writeValue makes the decision.
        unsigned long long const size = objectSize(data, setType);
        if (size > static_cast<unsigned long long>(INT_MAX))
        {
            QL16_ERROR(L"push", L"the value would take more than %d bytes", INT_MAX);
            return false;
        }
        // Totalled before the first byte is written, so a value refused for its tables leaves the
        // buffer untouched.
        unsigned long long work = 0;
        addTableWork(data, work, 0);
        if (work > TableFill::MAX_FILL_WORK)
        {
            QL16_ERROR(L"push", L"the tables of this value hold too many entries for one value.");
            return false;
        }
        // One reservation for the whole value spares the appends below repeated moves of the
        // block.
        if (!extendInternalBuffer(static_cast<int>(size)))
            return false;
        return writeValue(data, setType, 0);
    }

    // ------------------------------------------------------------------ writing

    bool SerializerImplementationProtocol16::write(Object const& data, bool setType)
    {
        // Neither measures the value nor applies the table limit; the buffer grows piece by piece
        // as the value is written.
        return writeValue(data, setType, 0);
    }

    // Chooses among three shapes: a byte array with its 32-bit count, a single element, and an
    // array written level by level. With setType false the leading code is left out, so the reader
    // must know the type already.
    bool SerializerImplementationProtocol16::writeValue(Object const& data, bool setType, unsigned int nesting)
    {
        unsigned char const type = data.getType();
        // Null is a code without a body. It is therefore written even when setType is false, and
        // at any depth, and objectSize counts one byte for it.
        if (type == TypeCode::EG_NULL)
            return appendByte(TypeCode::EG_NULL);
        if (nesting > MAX_NESTING)
        {
            QL16_ERROR(L"write", L"values nested deeper than %u levels are not supported.", MAX_NESTING);
            return false;
        }
        void const* block = data.getData();
        // An array of extent 0 may come without a block; missing data with another extent is
        // refused before a code goes out.
        if (!block && sizesOf(data)[0] != 0)
        {
            QL16_ERROR(L"write", L"failed due to unsupported data type.");
            return false;
        }
        unsigned int const dimensions = data.getDimensions();
        if (dimensions == 1 && type == TypeCode::BYTE)
        {
            if (setType && !appendByte(BYTE_ARRAY))
                return false;
            return writeByteArray(static_cast<unsigned char const*>(block), sizesOf(data)[0]);
        }
        if (dimensions == 0)
        {
            if (setType)
            {
                if (!appendByte(type))
                    return false;
                if (type == TypeCode::CUSTOM && !appendByte(data.getCustomType()))
                    return false;
            }
            // Index 0 makes a dictionary write its header ahead of its entries.
            return writeElement(block, type, data.getCustomType(), 0, nesting);
        }
        // A one-dimensional Object array is named by its first code and gets no element type
        // later; the others that arrive here start with 'y'. Two four-byte ints give 'y', 00 02,
        // the INTEGER code and 8 bytes, 12 in all.
        if (setType && !appendByte(type == TypeCode::OBJECT && dimensions == 1 ? TypeCode::OBJECT : TYPED_ARRAY))
            return false;
        return writeLevel(block, type, data.getCustomType(), dimensions, sizesOf(data), 0, nesting);
    }

    bool SerializerImplementationProtocol16::writeArray(Object const& data, bool setType)
    {
        if (data.getDimensions() == 0)
            return writeValue(data, setType, 0);
        // In contrast to writeValue, a one-dimensional byte array takes the 'y' form here too,
        // with a 16-bit count.
        if (setType && !appendByte(data.getType() == TypeCode::OBJECT && data.getDimensions() == 1 ? TypeCode::OBJECT
                                                                                                   : TYPED_ARRAY))
            return false;
        return writeLevel(data.getData(), data.getType(), data.getCustomType(), data.getDimensions(), sizesOf(data), 0,
                          0);
    }

    bool SerializerImplementationProtocol16::writeArrayHelper(void const* data, unsigned char type,
                                                              unsigned char customType, unsigned int dimensions,
                                                              int const* sizes, unsigned int level)
    {
        return writeLevel(data, type, customType, dimensions, sizes, level, 0);
    }

    // Writes the count of one dimension, the code of what it holds, then the content. Behind its
    // 'y', a 2 by 3 array of four-byte ints gives 00 02 'y' and twice 00 03, INTEGER and 12 bytes:
    // 3 + 2 * 15 = 33. Each dimension adds one to nesting, so dimensions and nested values share
    // one limit.
    bool SerializerImplementationProtocol16::writeLevel(void const* data, unsigned char type, unsigned char customType,
                                                        unsigned int dimensions, int const* sizes, unsigned int level,
                                                        unsigned int nesting)
    {
        int const count = sizes[level];
        if (!data && count != 0)
            return false;
        if (nesting > MAX_NESTING)
        {
            QL16_ERROR(L"writeArrayHelper", L"values nested deeper than %u levels are not supported.", MAX_NESTING);
            return false;
        }
        if (!writeCount(count))
            return false;
        if (level + 1 < dimensions)
        {
            // The level above the last of an Object array names 'z': its sub-arrays are counts
            // followed by typed values.
            bool const objects = type == TypeCode::OBJECT && level + 2 == dimensions;
            if (!appendByte(objects ? TypeCode::OBJECT : TYPED_ARRAY))
                return false;
            // A block above the last level holds one pointer per sub-array. The sub-arrays of a
            // level share the extent sizes[level + 1], so arrays are rectangular.
            void const* const* sub = static_cast<void const* const*>(data);
            for (int i = 0; i < count; ++i)
                if (!writeLevel(sub[i], type, customType, dimensions, sizes, level + 1, nesting + 1))
                    return false;
            return true;
        }
        switch (type)
        {
        case TypeCode::BYTE:
            // Single bytes have no order to reverse, so the block is copied in one go.
            return appendByte(type) && append(data, static_cast<unsigned int>(count));
        case TypeCode::BOOLEAN:
            if (!appendByte(type))
                return false;
            for (int i = 0; i < count; ++i)
                if (!appendByte(static_cast<bool const*>(data)[i] ? 1 : 0))
                    return false;
            return true;
        case TypeCode::SHORT:
        case TypeCode::INTEGER:
        case TypeCode::FLOAT:
        case TypeCode::LONG:
        case TypeCode::DOUBLE:
        case TypeCode::STRING:
        case TypeCode::HASHTABLE:
            if (!appendByte(type))
                return false;
            break;
        case TypeCode::CUSTOM:
            // The custom code is written once for the level; the elements then consist of just
            // their size and payload.
            if (!appendByte(type) || !appendByte(customType))
                return false;
            break;
        case TypeCode::DICTIONARY:
        {
            if (!appendByte(type))
                return false;
            DictionaryBase const* dictionaries = static_cast<DictionaryBase const*>(data);
            // Compared before the header is written, because the bodies behind it are read by the
            // types of the first dictionary.
            for (int i = 1; i < count; ++i)
                if (!sameLevels(dictionaries[0], dictionaries[i]))
                {
                    QL16_ERROR(L"writeArrayHelper",
                               L"the dictionaries of an array must share their key and value types.");
                    return false;
                }
            // The header travels even when no dictionary follows, so the reader always finds one.
            if (count == 0)
                return appendByte(0) && appendByte(0);
            if (!writeDictionaryHeader(dictionaries[0]))
                return false;
            for (int i = 0; i < count; ++i)
                if (!writeDictionaryBody(dictionaries[i], nesting + 1))
                    return false;
            return true;
        }
        case TypeCode::OBJECT:
        {
            // No element type goes out for Objects, as the OBJECT code belongs ahead of the count
            // and each value brings its own code.
            Object const* objects = static_cast<Object const*>(data);
            for (int i = 0; i < count; ++i)
                if (!writeValue(objects[i], true, nesting + 1))
                    return false;
            return true;
        }
        default:
            QL16_ERROR(L"writeArrayHelper", L"failed due to the datatype not being supported by the protocol.");
            return false;
        }
        // Reached by the types that left the switch with break. Their elements follow without
        // codes, since the level has just named the type.
        for (int i = 0; i < count; ++i)
            if (!writeElement(data, type, customType, i, nesting + 1))
                return false;
        return true;
    }

    bool SerializerImplementationProtocol16::writeArrayType(void const* data, unsigned char type,
                                                            unsigned char customType, short index)
    {
        return writeElement(data, type, customType, index, 0);
    }

    // Writes one element of a block without its type code. The index does more than address the
    // element: a dictionary writes its header at index 0 and just its body elsewhere, because
    // neighbours in a block share the header.
    bool SerializerImplementationProtocol16::writeElement(void const* data, unsigned char type,
                                                          unsigned char customType, int index, unsigned int nesting)
    {
        if (!data)
            return false;
        std::size_t const i = static_cast<std::size_t>(index);
        switch (type)
        {
        case TypeCode::BYTE:
            return appendByte(static_cast<unsigned char const*>(data)[i]);
        case TypeCode::BOOLEAN:
            return appendByte(static_cast<bool const*>(data)[i] ? 1 : 0);
        case TypeCode::SHORT:
        case TypeCode::INTEGER:
        case TypeCode::FLOAT:
        case TypeCode::LONG:
        case TypeCode::DOUBLE:
        {
            unsigned int const width = TypeCode::primitiveSize(type);
            // Reserved here because writeData returns nothing and would drop the value silently if
            // the buffer could not grow.
            if (!extendInternalBuffer(static_cast<int>(width)))
                return false;
            writeData(static_cast<unsigned char const*>(data) + i * width, static_cast<int>(width));
            return true;
        }
        case TypeCode::STRING:
            return writeString(static_cast<JString const*>(data)[i]);
        case TypeCode::CUSTOM:
        {
            // The distance between elements depends on the custom code, so the address is computed
            // in bytes. A stride of 0 could not tell one element from the next and is refused.
            unsigned int const stride = CustomTypeBase::getSizeof(customType);
            if (!stride)
                return false;
            return writeCustom(static_cast<unsigned char const*>(data) + i * stride, customType);
        }
        case TypeCode::HASHTABLE:
            return writeHashtable(static_cast<Hashtable const*>(data)[i], nesting);
        case TypeCode::DICTIONARY:
            return writeDictionary(static_cast<DictionaryBase const*>(data)[i], index == 0, nesting);
        default:
            QL16_ERROR(L"writeArrayType", L"failed due to unsupported data type.");
            return false;
        }
    }

    bool SerializerImplementationProtocol16::write(JString const& data, bool)
    {
        return writeString(data);
    }

    bool SerializerImplementationProtocol16::writeString(JString const& data)
    {
        // ASCII text, the usual case, is copied in one pass: its UTF-8 size is its length.
        unsigned int const length = data.length();
        if (length <= static_cast<unsigned int>(MAX_COUNT))
        {
            // The text is copied behind a gap of two bytes and the count filled in afterwards, so
            // mDataOffset moves only once the copy has succeeded. The string Hi becomes 00 02 48
            // 69.
            if (!extendInternalBuffer(static_cast<int>(2 + length)))
                return false;
            unsigned char* out = mpBuffer + mDataOffset;
            if (Utf8Wire::copyAscii(data, out + 2))
            {
                out[0] = static_cast<unsigned char>(length >> 8);
                out[1] = static_cast<unsigned char>(length);
                mDataOffset += static_cast<int>(2 + length);
                return true;
            }
            // Bytes behind dataOffset stay zero.
            std::memset(out + 2, 0, length);
        }
        // The limit applies to encoded bytes, not characters: é takes two, C3 A9, so 20000 of them
        // need 40000 bytes and are refused although the length alone would pass.
        unsigned int const n = Utf8Wire::size(data);
        if (n > static_cast<unsigned int>(MAX_COUNT))
        {
            QL16_ERROR(L"write",
                       L"Strings that exceed a UTF8-encoded size of 32767 (SHRT_MAX) are not supported. Yours is: %d",
                       static_cast<int>(n));
            return false;
        }
        // encode writes straight into the buffer, so the n bytes have to be free before it runs.
        if (!writeCount(static_cast<int>(n)) || !extendInternalBuffer(static_cast<int>(n)))
            return false;
        mDataOffset += static_cast<int>(Utf8Wire::encode(data, mpBuffer + mDataOffset));
        return true;
    }

    bool SerializerImplementationProtocol16::write(CustomTypeBase const& data, unsigned char customType)
    {
        return writeCustom(&data, customType);
    }

    // Calls the type's serializer twice: with a null target to learn the size, which has to
    // precede the payload, and then with a block to fill. A type whose two calls disagree is
    // refused.
    bool SerializerImplementationProtocol16::writeCustom(void const* object, unsigned char customType)
    {
        short const n = CustomTypeBase::serialize(object, nullptr, customType);
        // serialize reports in 16 signed bits; a negative size is a payload the dialect cannot carry.
        if (n < 0)
        {
            QL16_ERROR(L"write", L"custom payloads over %d bytes are not supported.", MAX_COUNT);
            return false;
        }
        if (!writeCount(n))
            return false;
        // An empty payload is complete with its count 00 00 and needs no block.
        if (!n)
            return true;
        unsigned char* payload = allocateArray<unsigned char>(static_cast<std::size_t>(n));
        short const written = CustomTypeBase::serialize(object, payload, customType);
        // A payload of another length than announced is not appended, because the reader would
        // then look for the next value at the wrong place.
        bool const ok = written == n && append(payload, static_cast<unsigned int>(n));
        // Released on success and failure alike, ahead of the message and the return.
        deallocateArray(payload);
        if (written != n)
            QL16_ERROR(L"write", L"custom type %d wrote %d bytes after announcing %d.", customType, written, n);
        return ok;
    }

    bool SerializerImplementationProtocol16::write(unsigned char const* data, int count)
    {
        return writeByteArray(data, count);
    }

    bool SerializerImplementationProtocol16::writeByteArray(unsigned char const* data, int count)
    {
        // An empty array may come with a null pointer, as append does not touch the source for
        // size 0.
        if (count < 0 || (!data && count))
            return false;
        // With 32 bits, a byte array may be longer than MAX_COUNT: 70000 bytes are announced as 00
        // 01 11 70.
        unsigned char header[4] = {static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
                                   static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
        return append(header, 4) && append(data, static_cast<unsigned int>(count));
    }

    bool SerializerImplementationProtocol16::write(unsigned char data, bool)
    {
        return appendByte(data);
    }

    bool SerializerImplementationProtocol16::write(Hashtable const& data, bool)
    {
        return writeHashtable(data, 0);
    }

    // Writes the count and then keys and values in turn, both with their codes, since a hashtable
    // declares no types. The code of the hashtable itself is the caller's part, so an empty one is
    // just 00 00.
    bool SerializerImplementationProtocol16::writeHashtable(Hashtable const& data, unsigned int nesting)
    {
        if (nesting > MAX_NESTING)
        {
            QL16_ERROR(L"write", L"values nested deeper than %u levels are not supported.", MAX_NESTING);
            return false;
        }
        unsigned int const n = data.getSize();
        // Clamped, because a size above INT_MAX would turn negative in the cast; writeCount then
        // refuses INT_MAX and reports it.
        if (!writeCount(static_cast<int>(n > static_cast<unsigned int>(INT_MAX) ? INT_MAX : n)))
            return false;
        JVector<Object> const& keys = data.getKeys();
        // Key and value belong together by position, so both vectors are read with the same index.
        for (unsigned int i = 0; i < n; ++i)
            if (!writeValue(keys[i], true, nesting + 1) || !writeValue(data[i], true, nesting + 1))
                return false;
        return true;
    }

    bool SerializerImplementationProtocol16::write(DictionaryBase const& data, bool withHeader)
    {
        return writeDictionary(data, withHeader, 0);
    }

    // The nesting limit is tested in both parts: the header bounds the declared chain of types,
    // the body the depth actually reached.
    bool SerializerImplementationProtocol16::writeDictionary(DictionaryBase const& data, bool withHeader,
                                                             unsigned int nesting)
    {
        if (withHeader && !writeDictionaryHeader(data))
            return false;
        return writeDictionaryBody(data, nesting);
    }

    // Writes a key code and a value code per level, outermost first, and one custom code at the
    // end if the innermost value needs it. A dictionary from string to int arrays gives STRING,
    // 'y', INTEGER, the 3 bytes dictionarySize counts.
    bool SerializerImplementationProtocol16::writeDictionaryHeader(DictionaryBase const& data)
    {
        DictionaryLevels const levels = levelsOf(data);
        if (levels.count > MAX_NESTING)
        {
            QL16_ERROR(L"write", L"values nested deeper than %u levels are not supported.", MAX_NESTING);
            return false;
        }
        for (unsigned int i = 0; i < levels.count; ++i)
        {
            unsigned char const key = levels.keyTypes[i];
            unsigned char const value = levels.valueTypes[i];
            unsigned int const dimensions = levels.valueDimensions[i];
            if (!isKeyType(key) || !isValueType(value) || dimensions > MAX_NESTING)
            {
                QL16_ERROR(L"write", L"failed due to unsupported data type.");
                return false;
            }
            // 0 stands for Object keys, which then carry a code each in the body.
            if (!appendByte(key == TypeCode::OBJECT ? 0 : key))
                return false;
            if (value == TypeCode::OBJECT)
            {
                // n dimensions of Objects: n - 1 'y' and the 'z', which the reader counts as one.
                for (unsigned int d = 1; d < dimensions; ++d)
                    if (!appendByte(TYPED_ARRAY))
                        return false;
                // Two dimensions of Objects give 'y' and 'z'; none gives 0, which means that each
                // value brings its own code.
                if (!appendByte(dimensions ? TypeCode::OBJECT : 0))
                    return false;
                continue;
            }
            for (unsigned int d = 0; d < dimensions; ++d)
                if (!appendByte(TYPED_ARRAY))
                    return false;
            // If this is DICTIONARY, the next turn of the loop continues with the key code of the
            // nested level.
            if (!appendByte(value))
                return false;
        }
        if (levels.valueTypes[levels.count - 1] == TypeCode::CUSTOM)
            return appendByte(levels.customType);
        return true;
    }

    // Writes the entries by the types of the outermost level. A dictionary that is itself a value
    // is passed on with index 0, so it puts its own header ahead of its entries, and the size
    // functions count it that way.
    bool SerializerImplementationProtocol16::writeDictionaryBody(DictionaryBase const& data, unsigned int nesting)
    {
        if (nesting > MAX_NESTING)
        {
            QL16_ERROR(L"write", L"values nested deeper than %u levels are not supported.", MAX_NESTING);
            return false;
        }
        DictionaryLevels const levels = levelsOf(data);
        unsigned char const keyType = levels.keyTypes[0];
        unsigned char const valueType = levels.valueTypes[0];
        unsigned int const dimensions = levels.valueDimensions[0];
        Hashtable const& table = data.getHashtable();
        unsigned int const n = table.getSize();
        if (!writeCount(static_cast<int>(n > static_cast<unsigned int>(INT_MAX) ? INT_MAX : n)))
            return false;
        JVector<Object> const& keys = table.getKeys();
        for (unsigned int i = 0; i < n; ++i)
        {
            Object const& key = keys[i];
            Object const& value = table[i];
            // Object keys go out with a code each. Typed keys rely on the header alone, so a key
            // of another type would be misread and is refused.
            if (keyType == TypeCode::OBJECT)
            {
                if (!writeValue(key, true, nesting + 1))
                    return false;
            }
            else if (!fitsDeclared(key, keyType, 0, 0))
            {
                QL16_ERROR(L"write", L"a key does not have the dictionary's key type.");
                return false;
            }
            else if (!writeElement(key.getData(), keyType, 0, 0, nesting + 1))
                return false;

            // Values declared as single Objects may differ in type from entry to entry, so there
            // is nothing to compare them with.
            if (valueType == TypeCode::OBJECT && dimensions == 0)
            {
                if (!writeValue(value, true, nesting + 1))
                    return false;
                continue;
            }
            // Nothing inside the entry could tell the reader of a different type, hence the test
            // before writing. An array value of 3 bytes then takes 00 03, the BYTE code and the
            // data, 6 bytes, with no 'x' and no 32-bit count.
            if (!fitsDeclared(value, valueType, dimensions, levels.customType))
            {
                QL16_ERROR(L"write", L"a value does not have the dictionary's value type.");
                return false;
            }
            // Array values are level bodies, byte arrays included, as the header announces them.
            bool const ok = dimensions
                                ? writeLevel(value.getData(), valueType, value.getCustomType(), dimensions,
                                             sizesOf(value), 0, nesting + 1)
                                : writeElement(value.getData(), valueType, value.getCustomType(), 0, nesting + 1);
            if (!ok)
                return false;
        }
        return true;
    }

    // The 16-bit counts written here go through this function, apart from the ASCII path of
    // writeString, which tests its length itself. 515 goes out as 02 03.
    bool SerializerImplementationProtocol16::writeCount(int count)
    {
        if (count < 0 || count > MAX_COUNT)
        {
            QL16_ERROR(L"write", L"counts over %d are not supported. Yours is: %d", MAX_COUNT, count);
            return false;
        }
        unsigned char const bytes[2] = {static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
        return append(bytes, 2);
    }

    // Reverses the bytes for big-endian output. It fits one number at a time: several in one call
    // would come out in reverse order as well.
    void SerializerImplementationProtocol16::writeData(void const* data, int byteCount)
    {
        if (byteCount <= 0 || !extendInternalBuffer(byteCount))
            return;
        unsigned char const* in = static_cast<unsigned char const*>(data);
        unsigned char* out = mpBuffer + mDataOffset;
        for (int i = 0; i < byteCount; ++i)
            out[i] = in[byteCount - 1 - i];
        mDataOffset += byteCount;
    }

    // ------------------------------------------------------------------ sizes
    // Sizes stay silent: the write that follows reports what cannot be encoded.

    unsigned int SerializerImplementationProtocol16::getObjectSize(Object const& data, bool setType) const
    {
        unsigned long long const size = objectSize(data, setType);
        // Saturates instead of wrapping, so a huge value cannot appear small.
        return size > static_cast<unsigned long long>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(size);
    }

    // Mirrors writeValue. The sum is kept in 64 bits so that push can compare it with INT_MAX
    // before narrowing: a short takes 2 bytes, or 3 with its code.
    unsigned long long SerializerImplementationProtocol16::objectSize(Object const& data, bool setType) const
    {
        unsigned char const type = data.getType();
        if (type == TypeCode::EG_NULL)
            return 1;
        void const* block = data.getData();
        // 0 marks a value that writeValue refuses for its missing data.
        if (!block && sizesOf(data)[0] != 0)
            return 0;
        unsigned long long const code = setType ? 1 : 0;
        unsigned int const dimensions = data.getDimensions();
        // Four count bytes and no element type, matching writeByteArray.
        if (dimensions == 1 && type == TypeCode::BYTE)
            return code + 4 + static_cast<unsigned long long>(sizesOf(data)[0]);
        if (dimensions == 0)
        {
            if (type == TypeCode::CUSTOM)
                return 2 * code + elementSize(block, type, data.getCustomType(), 0);
            return code + elementSize(block, type, data.getCustomType(), 0);
        }
        unsigned long long size = code;
        // A failed levelSize leaves a partial sum in size, which is dropped here.
        if (!levelSize(block, type, data.getCustomType(), dimensions, sizesOf(data), 0, size))
            return 0;
        return size;
    }

    unsigned long long SerializerImplementationProtocol16::elementSize(void const* data, unsigned char type,
                                                                       unsigned char customType, int index) const
    {
        if (!data)
            return 0;
        std::size_t const i = static_cast<std::size_t>(index);
        switch (type)
        {
        case TypeCode::BYTE:
        case TypeCode::BOOLEAN:
        case TypeCode::SHORT:
        case TypeCode::INTEGER:
        case TypeCode::FLOAT:
        case TypeCode::LONG:
        case TypeCode::DOUBLE:
            return TypeCode::primitiveSize(type);
        case TypeCode::STRING:
            return stringSize(static_cast<JString const*>(data)[i]);
        case TypeCode::CUSTOM:
        {
            unsigned int const stride = CustomTypeBase::getSizeof(customType);
            return stride ? customSize(static_cast<unsigned char const*>(data) + i * stride, customType) : 0;
        }
        case TypeCode::HASHTABLE:
            return hashtableSize(static_cast<Hashtable const*>(data)[i]);
        case TypeCode::DICTIONARY:
            // Has to use the same index rule as writeElement, or headers would be counted that are
            // not written.
            return dictionarySize(static_cast<DictionaryBase const*>(data)[i], index == 0);
        default:
            return 0;
        }
    }

    bool SerializerImplementationProtocol16::calcArraySize(void const* data, unsigned char type,
                                                           unsigned char customType, unsigned int dimensions,
                                                           int const* sizes, unsigned int level,
                                                           unsigned int& size) const
    {
        // size is a running total that the array is added to; if the array cannot be measured, it
        // keeps its old value.
        unsigned long long total = size;
        if (!levelSize(data, type, customType, dimensions, sizes, level, total))
            return false;
        size = total > static_cast<unsigned long long>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(total);
        return true;
    }

    // Adds what writeLevel would write for this dimension and those below it. On false, size may
    // already contain part of the array.
    bool SerializerImplementationProtocol16::levelSize(void const* data, unsigned char type, unsigned char customType,
                                                       unsigned int dimensions, int const* sizes, unsigned int level,
                                                       unsigned long long& size) const
    {
        int const count = sizes[level];
        // A negative count is caught before it is cast to unsigned below. The bound on level ends
        // the recursion for arrays with too many dimensions, which writeLevel refuses by its
        // nesting count.
        if ((!data && count != 0) || count < 0 || level > MAX_NESTING)
            return false;
        bool const last = level + 1 >= dimensions;
        size += 2;
        // Two bytes of count and one for the code behind it, either that of the sub-arrays or the
        // element type. The last level of an Object array has no such code and stays at 2.
        if (!last || type != TypeCode::OBJECT)
            size += 1;
        if (!last)
        {
            void const* const* sub = static_cast<void const* const*>(data);
            for (int i = 0; i < count; ++i)
                if (!levelSize(sub[i], type, customType, dimensions, sizes, level + 1, size))
                    return false;
            return true;
        }
        unsigned long long const n = static_cast<unsigned long long>(count);
        switch (type)
        {
        case TypeCode::BYTE:
        case TypeCode::BOOLEAN:
        case TypeCode::SHORT:
        case TypeCode::INTEGER:
        case TypeCode::FLOAT:
        case TypeCode::LONG:
        case TypeCode::DOUBLE:
            size += n * TypeCode::primitiveSize(type);
            return true;
        case TypeCode::CUSTOM:
            // The custom code, counted once per level; the elements are then summed as for
            // strings.
            size += 1;
            [[fallthrough]];
        case TypeCode::STRING:
        case TypeCode::HASHTABLE:
            for (int i = 0; i < count; ++i)
                size += elementSize(data, type, customType, i);
            return true;
        case TypeCode::DICTIONARY:
        {
            DictionaryBase const* dictionaries = static_cast<DictionaryBase const*>(data);
            // Matches the two zero bytes writeLevel puts out as the header of an empty array.
            if (count == 0)
                size += 2;
            for (int i = 0; i < count; ++i)
                size += dictionarySize(dictionaries[i], i == 0);
            return true;
        }
        case TypeCode::OBJECT:
        {
            Object const* objects = static_cast<Object const*>(data);
            // Measured with the code, as writeLevel passes true for setType on elements of an
            // Object array.
            for (int i = 0; i < count; ++i)
                size += objectSize(objects[i], true);
            return true;
        }
        default:
            return false;
        }
    }

    unsigned int SerializerImplementationProtocol16::getTypeSize(JString const& data) const
    {
        return static_cast<unsigned int>(stringSize(data));
    }

    unsigned long long SerializerImplementationProtocol16::stringSize(JString const& data) const
    {
        // The count takes two bytes and the text its UTF-8 length, so Hi needs 4.
        return 2ULL + Utf8Wire::size(data);
    }

    unsigned int SerializerImplementationProtocol16::getTypeSize(Hashtable const& data) const
    {
        unsigned long long const size = hashtableSize(data);
        return size > static_cast<unsigned long long>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(size);
    }

    // Two count bytes plus keys and values with their codes: a single entry from short to short
    // takes 2 + 3 + 3 = 8.
    unsigned long long SerializerImplementationProtocol16::hashtableSize(Hashtable const& data) const
    {
        unsigned long long size = 2;
        JVector<Object> const& keys = data.getKeys();
        for (unsigned int i = 0; i < data.getSize(); ++i)
            size += objectSize(keys[i], true) + objectSize(data[i], true);
        return size;
    }

    unsigned int SerializerImplementationProtocol16::getTypeSize(DictionaryBase const& data) const
    {
        // A dictionary measured on its own includes its header; inside an array just the first one
        // does.
        unsigned long long const size = dictionarySize(data, true);
        return size > static_cast<unsigned long long>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(size);
    }

    // A dictionary from string to short with the one entry ab to 5 needs 2 bytes for the count, 2
    // for the header, 4 for the key and 2 for the value, 10 in all.
    unsigned long long SerializerImplementationProtocol16::dictionarySize(DictionaryBase const& data,
                                                                          bool withHeader) const
    {
        DictionaryLevels const levels = levelsOf(data);
        unsigned long long size = 2;
        if (withHeader)
        {
            // One byte for the key code, then the codes of the value. Object arrays need one byte
            // less than others, since their last dimension is the 'z' itself: two dimensions take
            // 2 bytes, against 3 for int.
            for (unsigned int i = 0; i < levels.count; ++i)
                size += 1 + (levels.valueTypes[i] == TypeCode::OBJECT
                                 ? (levels.valueDimensions[i] ? levels.valueDimensions[i] : 1)
                                 : levels.valueDimensions[i] + 1ULL);
            if (levels.valueTypes[levels.count - 1] == TypeCode::CUSTOM)
                size += 1;
        }
        unsigned char const keyType = levels.keyTypes[0];
        unsigned char const valueType = levels.valueTypes[0];
        unsigned int const dimensions = levels.valueDimensions[0];
        Hashtable const& table = data.getHashtable();
        JVector<Object> const& keys = table.getKeys();
        for (unsigned int i = 0; i < table.getSize(); ++i)
        {
            Object const& key = keys[i];
            Object const& value = table[i];
            // A typed key is measured by the type it really has. If that differs from the declared
            // one, writeDictionaryBody refuses the entry anyway.
            size +=
                keyType == TypeCode::OBJECT ? objectSize(key, true) : elementSize(key.getData(), key.getType(), 0, 0);
            // Array values are measured by their own dimensions and extents, which keeps the index
            // into sizes in range even where they differ from the header. A false from levelSize
            // is ignored, as the write that follows meets the same problem.
            if (valueType == TypeCode::OBJECT && dimensions == 0)
                size += objectSize(value, true);
            else if (dimensions && value.getDimensions())
                levelSize(value.getData(), value.getType(), value.getCustomType(), value.getDimensions(),
                          sizesOf(value), 0, size);
            else
                size += elementSize(value.getData(), value.getType(), value.getCustomType(), 0);
        }
        return size;
    }

    unsigned int SerializerImplementationProtocol16::getCustomSize(CustomTypeBase const& data,
                                                                   unsigned char customType) const
    {
        return static_cast<unsigned int>(customSize(&data, customType));
    }

    unsigned long long SerializerImplementationProtocol16::customSize(void const* object,
                                                                      unsigned char customType) const
    {
        // Runs the serializer with a null target for the size alone. A negative result counts as
        // no payload and leaves 2 bytes; writeCustom refuses such a value.
        short const n = CustomTypeBase::serialize(object, nullptr, customType);
        return 2ULL + (n > 0 ? static_cast<unsigned long long>(n) : 0);
    }

    unsigned int SerializerImplementationProtocol16::getByteArraySize(int count) const
    {
        // Agrees with writeByteArray: four count bytes plus the data. A negative count gives 4
        // instead of wrapping to a huge size.
        return count > 0 ? static_cast<unsigned int>(count) + 4 : 4;
    }
} // namespace Quarnel::Common::Helpers
