/*
 * Turns bytes of the compact little-endian dialect into Object values. A pop reads a type code and
 * hands it to readValue, which builds the value and calls itself, through readPopped and the table
 * and array readers, for whatever is nested inside. A Status travels by reference through the
 * whole descent, keeping the first failure and the table-filling work, which is carried over from
 * one read to the next in mTableWork. The outcome passes through finish, which on failure writes
 * one error line and normally drops the rest of the data. Blocks are built before their target is
 * set, so a failed read leaves the target as it was.
 */
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"

#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include "common/CustomTypeBase.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/Protocol18Codes.h"
#include "common/Helpers/Serialization/TableFill.h"
#include "common/Helpers/Serialization/Utf8Wire.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"

namespace Quarnel::Common::Helpers
{
    using namespace MemoryManagement;
    using namespace Protocol18;

    // readBytes copies shorts, floats and doubles straight from the wire into memory with no byte
    // swap, so the machine's byte order must match the wire's.
    static_assert(std::endian::native == std::endian::little, "the compact dialect is little-endian on the wire");

    // State of one top-level read, passed by reference down to the innermost value. The work in it
    // is seeded from mTableWork and written back afterwards, so the budget covers the reader's
    // whole life and not just one value.
    struct DeserializerImplementationProtocol18::Status
    {
        enum Reason
        {
            NONE,
            TRUNCATED,
            UNSUPPORTED,
            TOO_DEEP,
            BAD_SHAPE,
            BAD_LENGTH,
            TOO_LARGE
        };

        // Only the first failure is kept: it is the one the error line names.
        bool fail(Reason why, unsigned int what = 0)
        {
            // An outer reader may fail again while an inner failure unwinds; that must not replace
            // the cause.
            if (reason == NONE)
            {
                reason = why;
                detail = what;
            }
            // The constant false lets a caller report and leave in one statement: return
            // status.fail(...).
            return false;
        }

        // Takes the cost of filling a table with these pairs (TableFill::fillWork); false once
        // the reader has spent its budget.
        bool spendFill(Object const* pairs, unsigned int count)
        {
            // The cost is added before the comparison and stays added on failure. Once the budget
            // is overspent, later non-empty tables of the same reader fail as well.
            work += TableFill::fillWork(pairs, count);
            return work <= TableFill::MAX_FILL_WORK || fail(TOO_LARGE);
        }

        Reason reason = NONE;
        // Goes with the reason: the offending code for UNSUPPORTED, the length read for
        // BAD_LENGTH, otherwise 0.
        unsigned int detail = 0;
        // Filling work so far, including that of earlier reads by the same reader where the caller
        // seeded it.
        unsigned long long work = 0;
        // An unknown code at the top level leaves the position just behind it.
        bool keepPosition = false;
    };

    // The types of a dictionary, one level per dictionary nested as a value. A dictionary whose
    // values are dictionaries of strings has two levels. Only the last level can have a value type
    // other than DICTIONARY, so that entry ends the walk.
    struct DeserializerImplementationProtocol18::Header
    {
        // Number of entries in use. The arrays hold MAX_NESTING + 1 because level 0 is the outer
        // dictionary itself.
        unsigned int levels = 0;
        unsigned char keyCodes[MAX_NESTING + 1] = {};
        unsigned char valueCodes[MAX_NESTING + 1] = {};
        // Array dimensions of the values, 0 for plain ones. ARRAY prefixes are counted here and
        // are not kept in valueCodes.
        unsigned int valueDimensions[MAX_NESTING + 1] = {};
        unsigned char keyTypes[MAX_NESTING + 1] = {};
        unsigned char valueTypes[MAX_NESTING + 1] = {};
        unsigned char valueCustomType = 0;
    };

    namespace
    {
        // Marks a code that has no type. Lookups compare against it before the result is used as a
        // type.
        constexpr unsigned char NO_TYPE = 0xFF;

        // Indexed by code XOR 0x80, so the compact custom codes come first.
        struct CodeTypeTable
        {
            // A lookup has to apply the same XOR as set does: code 3 sits at index 3 ^ 0x80 = 131.
            unsigned char types[256];
            constexpr CodeTypeTable() : types()
            {
                // Runs before any set call, so a code not listed below reads as NO_TYPE and not as
                // type 0.
                for (unsigned int i = 0; i < 256; ++i)
                    types[i] = NO_TYPE;
                auto set = [this](unsigned int code, unsigned char type) { types[code ^ 0x80] = type; };
                set(UNKNOWN, TypeCode::OBJECT);
                // Several codes share one type. The table gives the type only; whether the code
                // also means an array is worked out apart, by isArrayValueCode.
                for (unsigned int c : {2u, 27u, 28u, 66u})
                    set(c, TypeCode::BOOLEAN);
                for (unsigned int c : {3u, 34u, 67u})
                    set(c, TypeCode::BYTE);
                for (unsigned int c : {4u, 29u, 68u})
                    set(c, TypeCode::SHORT);
                for (unsigned int c : {5u, 32u, 69u})
                    set(c, TypeCode::FLOAT);
                for (unsigned int c : {6u, 33u, 70u})
                    set(c, TypeCode::DOUBLE);
                for (unsigned int c : {7u, 71u})
                    set(c, TypeCode::STRING);
                set(8, TypeCode::EG_NULL);
                for (unsigned int c : {9u, 11u, 12u, 13u, 14u, 30u, 73u})
                    set(c, TypeCode::INTEGER);
                for (unsigned int c : {10u, 15u, 16u, 17u, 18u, 31u, 74u})
                    set(c, TypeCode::LONG);
                set(19, TypeCode::CUSTOM);
                set(83, TypeCode::CUSTOM);
                // The custom type number is lost here, as each code of the range gives plain
                // CUSTOM. readHeader and readValue get it back by subtracting CUSTOM_TYPE_SLIM.
                for (unsigned int c = CUSTOM_TYPE_SLIM; c <= SLIM_CUSTOM_LAST; ++c)
                    set(c, TypeCode::CUSTOM);
                set(20, TypeCode::DICTIONARY);
                set(84, TypeCode::DICTIONARY);
                set(21, TypeCode::HASHTABLE);
                set(85, TypeCode::HASHTABLE);
                set(23, TypeCode::OBJECT);
            }
        };
        constexpr CodeTypeTable codeTypes;

        // Small negative numbers are stored as small unsigned ones, with the sign in the lowest
        // bit: 0, 1, 2, 3 become 0, -1, 1, -2.
        int unzigzag32(unsigned int u)
        {
            // For u = 3 the shift gives 1 and the mask is all ones, so the XOR gives -2. An even u
            // has a zero mask and is just halved. The unsigned arithmetic also covers the ends:
            // 0xFFFFFFFF becomes INT_MIN.
            return static_cast<int>((u >> 1) ^ (0u - (u & 1u)));
        }

        // The 64-bit twin of unzigzag32. The constants must be 64 bits wide too, or the mask would
        // not reach the upper half.
        long long unzigzag64(unsigned long long u)
        {
            return static_cast<long long>((u >> 1) ^ (0ull - (u & 1ull)));
        }

        // Moves a finished value into out without copying its data; value is left null.
        void adopt(Object& out, Object& value)
        {
            // A plain null has no block to hand over, so out becomes null by assignment. A null
            // type with dimensions still has sizes to pass on and takes the path below.
            if (value.getType() == TypeCode::EG_NULL && value.getDimensions() == 0)
            {
                Object const none;
                out = none;
                return;
            }
            // The final false hands over the block itself, unlike the true used where the address
            // of a local is passed.
            if (value.getDimensions() == 0)
                out.set(value.getData(), value.getType(), value.getCustomType(), false);
            else
                out.set(value.getData(), value.getType(), value.getCustomType(), value.getDimensions(),
                        value.getSizes(), false);
            // Both objects refer to the same block at this point. value has to let go of it, or
            // its destructor would release what out now holds.
            value.setSizes(nullptr, 0);
            value.setToNULL();
        }

        // A null value without dimensions owns no block: a value may be built into it in place.
        bool holdsNothing(Object const& o)
        {
            // popType asks this to choose its path: an out that holds something must keep it if
            // the read fails, so such a target goes through a temporary.
            return o.getType() == TypeCode::EG_NULL && o.getDimensions() == 0 && !o.getData();
        }

        bool isArrayValueCode(unsigned char code)
        {
            // OBJECT_ARRAY lies outside the range of the other array codes and needs its own test.
            return code == OBJECT_ARRAY || (code >= ARRAY && code <= 0x7F);
        }

    } // namespace

    DeserializerImplementationProtocol18::DeserializerImplementationProtocol18(unsigned char const* data,
                                                                               unsigned int size)
        : DeserializerImplementation(data, size)
    {
    }

    DeserializerImplementationProtocol18::~DeserializerImplementationProtocol18() = default;

    // Gives 0xFF for a code without a type, so callers must test for that before using the result.
    unsigned char DeserializerImplementationProtocol18::getObjectTypeCodeForCode(unsigned char code)
    {
        // XOR with 0x80 maps the 256 byte values onto each other, so the index cannot leave the
        // table.
        return codeTypes.types[code ^ 0x80];
    }

    // ------------------------------------------------------------------------------------ entry points

    bool DeserializerImplementationProtocol18::pop(Object& out)
    {
        // Having no data is no error: nothing is logged and out stays as it was, so a caller can
        // pop until false comes back.
        if (mReadPosition >= mSize)
            return false;
        unsigned char const code = mpData[mReadPosition++];
        return popType(code, out);
    }

    // Reads one raw byte with no type code in front, unlike pop.
    bool DeserializerImplementationProtocol18::popByte(Object& out)
    {
        if (mReadPosition >= mSize)
            return false;
        unsigned char const byte = mpData[mReadPosition++];
        // byte is a local, so the last argument asks for a copy.
        out.set(&byte, TypeCode::BYTE, 0, true);
        return true;
    }

    // Gives 0 at the end of the data, which a caller cannot tell from a real zero byte.
    unsigned char DeserializerImplementationProtocol18::readByte()
    {
        return mReadPosition < mSize ? mpData[mReadPosition++] : 0;
    }

    // With fewer than two bytes left the result is 0 and nothing is consumed, so a last single
    // byte can still be read by readByte.
    short DeserializerImplementationProtocol18::readShort()
    {
        if (remaining() < 2)
            return 0;
        short value;
        // The position may be odd, so the bytes are copied out and not read through a short
        // pointer.
        std::memcpy(&value, mpData + mReadPosition, 2);
        mReadPosition += 2;
        return value;
    }

    // Reads the payload of a value whose code the caller has already taken. The result is either
    // built directly in out or read into a temporary and moved by finish.
    bool DeserializerImplementationProtocol18::popType(unsigned char code, Object& out)
    {
        Status status;
        // Continues the count of earlier reads, so many middle-sized tables use up the budget just
        // as one huge one does.
        status.work = mTableWork;
        if (holdsNothing(out))
        {
            // Read straight into out: a failing read never touches its target, so out stays as
            // it was, and a value read needs no second move.
            bool const ok = readValue(code, out, 0, status);
            // Stored before the result is looked at: work done for a failed value counts too.
            mTableWork = status.work;
            if (ok)
                return true;
            // finish moves a value only on success, so this empty object merely fills the
            // parameter.
            Object none;
            return finish(false, status, out, none);
        }
        Object value;
        // out already holds something, so the new value is completed apart and replaces the old
        // one only if the whole read succeeds.
        bool const ok = readValue(code, value, 0, status);
        mTableWork = status.work;
        return finish(ok, status, out, value);
    }

    // Common end of the reads started from outside. On success value moves into out; on failure
    // one error line is written and the position is settled. Returns ok unchanged.
    bool DeserializerImplementationProtocol18::finish(bool ok, Status const& status, Object& out, Object& value)
    {
        if (ok)
        {
            adopt(out, value);
            return true;
        }
        // The reason was set by the innermost failing reader, so the line names the cause and not
        // the container it happened in.
        switch (status.reason)
        {
        case Status::UNSUPPORTED:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"unsupported type code %hd", static_cast<short>(status.detail));
            break;
        case Status::TOO_DEEP:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"values nested deeper than %u levels are not supported",
                   MAX_NESTING);
            break;
        case Status::BAD_SHAPE:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS,
                   L"the elements of an array of arrays differ in type or shape or are no arrays");
            break;
        case Status::BAD_LENGTH:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"custom payloads of %u bytes exceed the limit of %u",
                   status.detail, MAX_PAYLOAD);
            break;
        case Status::TOO_LARGE:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"the tables of the value are too large to read (%u bytes)",
                   mSize);
            break;
        case Status::TRUNCATED:
        case Status::NONE:
            QL_LOG(Base::mLogger, DebugLevel::ERRORS, L"the data ends inside a value (%u bytes)", mSize);
            break;
        }
        // After a failure inside a value there is no telling where the next one starts, so the
        // rest is dropped and later pops find no data. The exception is an unknown code at the top
        // level, where the position stays behind the code.
        if (!status.keepPosition)
            mReadPosition = mSize;
        return false;
    }

    // The count of an array comes from the data, so the caller only says whether there is one.
    bool DeserializerImplementationProtocol18::popArrayOfDictionaries(Object& out, unsigned int dimensions)
    {
        Status status;
        status.work = mTableWork;
        Object value;
        // Any non-zero dimensions is read as a one-dimensional array.
        bool const ok = readDictionaries(value, dimensions ? 1 : 0, 0, status);
        mTableWork = status.work;
        return finish(ok, status, out, value);
    }

    // Reads a header and hands out its levels as new arrays. The number of levels is not returned:
    // a caller finds the end at the first value code whose type is not DICTIONARY. The codes come
    // without their ARRAY prefixes, which show up in valueDimensions only. On failure the output
    // pointers are not written.
    bool DeserializerImplementationProtocol18::readDictionaryTypes(unsigned char** keyCodes, unsigned char** valueCodes,
                                                                   unsigned int** valueDimensions,
                                                                   unsigned char* valueCustomType)
    {
        Status status;
        Header header;
        if (!readHeader(header, status))
        {
            // No value is wanted here. The two empty objects only let finish log the cause and
            // move the position.
            Object out, value;
            return finish(false, status, out, value);
        }
        // Each output may be null if the caller has no use for it. They are filled only once the
        // header has been read whole, so there is nothing to free after a failure.
        if (keyCodes)
        {
            *keyCodes = allocateArray<unsigned char>(header.levels);
            std::memcpy(*keyCodes, header.keyCodes, header.levels);
        }
        if (valueCodes)
        {
            *valueCodes = allocateArray<unsigned char>(header.levels);
            std::memcpy(*valueCodes, header.valueCodes, header.levels);
        }
        if (valueDimensions)
        {
            *valueDimensions = allocateArray<unsigned int>(header.levels);
            // The length is in bytes, so the levels are multiplied by the element size, unlike the
            // two byte arrays above.
            std::memcpy(*valueDimensions, header.valueDimensions, header.levels * sizeof(unsigned int));
        }
        if (valueCustomType)
            *valueCustomType = header.valueCustomType;
        return true;
    }

    // Reads one body for a header obtained earlier, as from readDictionaryTypes, so several bodies
    // can share it. The result belongs to the caller; null means failure.
    DictionaryBase* DeserializerImplementationProtocol18::popDictionaryBody(unsigned char* keyCodes,
                                                                            unsigned char* valueCodes,
                                                                            unsigned int* valueDimensions,
                                                                            unsigned char valueCustomType)
    {
        if (!keyCodes || !valueCodes || !valueDimensions)
            return nullptr;
        Header header;
        // Finds the number of levels by walking to the first value type that is not DICTIONARY.
        // The three arrays must reach at least that far; nothing beyond it is read.
        for (unsigned int l = 0; l <= MAX_NESTING; ++l)
        {
            header.keyCodes[l] = keyCodes[l];
            header.valueCodes[l] = valueCodes[l];
            header.valueDimensions[l] = valueDimensions[l];
            header.keyTypes[l] = getObjectTypeCodeForCode(keyCodes[l]);
            header.valueTypes[l] = getObjectTypeCodeForCode(valueCodes[l]);
            header.levels = l + 1;
            // Bad codes from the caller give null without an error line and without moving the
            // position, as no data has been read yet.
            if (header.keyTypes[l] == NO_TYPE || header.valueTypes[l] == NO_TYPE)
                return nullptr;
            if (header.valueTypes[l] != TypeCode::DICTIONARY)
                break;
            // The last slot still says DICTIONARY, so the level that should describe its values
            // has no room.
            if (l == MAX_NESTING)
                return nullptr;
        }
        header.valueCustomType = valueCustomType;
        Status status;
        status.work = mTableWork;
        DictionaryBase* body = allocate<DictionaryBase>(header.keyTypes, header.valueTypes, header.valueDimensions,
                                                        header.valueCustomType);
        bool const ok = readDictionaryBody(*body, header, 0, status);
        // Saved before the result is tested, so the work of a failed body stays on the account.
        mTableWork = status.work;
        if (ok)
            return body;
        // The body may be partly built at this point. It goes before finish logs the failure, and
        // the caller never sees it.
        deallocate(body);
        Object out, value;
        finish(false, status, out, value);
        return nullptr;
    }

    // ------------------------------------------------------------------------------------ primitives

    bool DeserializerImplementationProtocol18::readByteChecked(unsigned char& byte, Status& status)
    {
        // Differs from readByte in that the end of the data is a failure and not a zero.
        if (mReadPosition >= mSize)
            return status.fail(Status::TRUNCATED);
        byte = mpData[mReadPosition++];
        return true;
    }

    // Copies count raw bytes and moves on, or fails without consuming anything.
    bool DeserializerImplementationProtocol18::readBytes(void* target, unsigned int count, Status& status)
    {
        // Compares with what is left instead of adding to the position, so a huge count cannot
        // wrap around and pass.
        if (count > remaining())
            return status.fail(Status::TRUNCATED);
        // With nothing to copy target may be null, which memcpy does not allow even for zero
        // bytes.
        if (count)
            std::memcpy(target, mpData + mReadPosition, count);
        mReadPosition += count;
        return true;
    }

    // Seven bits per byte, lowest group first; a set high bit means another byte follows. The
    // bytes 0xAC 0x02 give 0x2C + (2 << 7) = 44 + 256 = 300. The loop with five bytes at hand and
    // the checked one at the end of the data must decode alike.
    bool DeserializerImplementationProtocol18::readVarint32(unsigned int& value, Status& status)
    {
        // Most counts and lengths fit in one byte.
        if (mReadPosition < mSize && mpData[mReadPosition] < 0x80)
        {
            value = mpData[mReadPosition++];
            return true;
        }
        // Five bytes are the longest form: four groups of seven bits make 28, and the fifth byte
        // supplies the last four.
        if (remaining() >= 5)
        {
            // All five bytes are there: no bounds check per byte.
            unsigned char const* p = mpData + mReadPosition;
            unsigned int v = 0;
            for (unsigned int i = 0; i < 4; ++i)
            {
                v |= static_cast<unsigned int>(p[i] & 0x7F) << (7 * i);
                if (!(p[i] & 0x80))
                {
                    // i is the index of the byte that ended the number, so i + 1 bytes are
                    // consumed.
                    mReadPosition += i + 1;
                    value = v;
                    return true;
                }
            }
            // Only the low four bits of the fifth byte survive the shift by 28. Its high bit is
            // not taken as a sign of more bytes, so the number ends here in any case.
            value = v | static_cast<unsigned int>(p[4]) << 28;
            mReadPosition += 5;
            return true;
        }
        // Near the end of the data each byte is checked. On failure value may hold a partial
        // number, which callers do not use.
        value = 0;
        for (unsigned int i = 0; i < 5; ++i)
        {
            unsigned char b;
            if (!readByteChecked(b, status))
                return false;
            // The fifth byte contributes what fits above bit 28 and ends the number.
            if (i == 4)
            {
                value |= static_cast<unsigned int>(b) << 28;
                return true;
            }
            value |= static_cast<unsigned int>(b & 0x7F) << (7 * i);
            if (!(b & 0x80))
                return true;
        }
        return true;
    }

    // Same scheme as readVarint32 with up to ten bytes: nine groups of seven bits make 63, and the
    // tenth byte supplies bit 63.
    bool DeserializerImplementationProtocol18::readVarint64(unsigned long long& value, Status& status)
    {
        if (remaining() >= 10)
        {
            unsigned char const* p = mpData + mReadPosition;
            unsigned long long v = 0;
            for (unsigned int i = 0; i < 9; ++i)
            {
                v |= static_cast<unsigned long long>(p[i] & 0x7F) << (7 * i);
                if (!(p[i] & 0x80))
                {
                    mReadPosition += i + 1;
                    value = v;
                    return true;
                }
            }
            // The mask keeps the one bit that still fits; the other bits of the tenth byte are
            // ignored.
            value = v | static_cast<unsigned long long>(p[9] & 1) << 63;
            mReadPosition += 10;
            return true;
        }
        value = 0;
        for (unsigned int i = 0; i < 10; ++i)
        {
            unsigned char b;
            if (!readByteChecked(b, status))
                return false;
            // Must match the fast path above: the tenth byte ends the number whatever its high bit
            // says.
            if (i == 9)
            {
                value |= static_cast<unsigned long long>(b & 1) << 63;
                return true;
            }
            value |= static_cast<unsigned long long>(b & 0x7F) << (7 * i);
            if (!(b & 0x80))
                return true;
        }
        return true;
    }

    // Reads an element count and checks it against the rest of the data. bytesEach is the least an
    // element takes on the wire: with 8 for doubles, a count of 1000 needs 8000 bytes to be left.
    bool DeserializerImplementationProtocol18::readCount(unsigned int& count, unsigned long long bytesEach,
                                                         Status& status)
    {
        // A zero count passes and leaves it to the caller to build an empty array. Counts above
        // INT_MAX are refused because sizes are stored as int. The product is formed in 64 bits,
        // so it does not wrap.
        if (!readVarint32(count, status))
            return false;
        // Each element needs at least bytesEach bytes, so a count the rest cannot hold is cut data,
        // found before any storage is allocated.
        if (count > static_cast<unsigned int>(INT_MAX) || count * bytesEach > remaining())
            return status.fail(Status::TRUNCATED);
        return true;
    }

    // Leaves the position at the first byte of the text. The caller decodes the text and then
    // moves past it.
    bool DeserializerImplementationProtocol18::readStringLength(unsigned int& length, Status& status)
    {
        if (!readVarint32(length, status))
            return false;
        if (length > remaining())
            return status.fail(Status::TRUNCATED);
        return true;
    }

    // Builds a string in raw storage at place. When the length is bad nothing has been built
    // there, which the STRING_ARRAY case relies on when it cleans up.
    bool DeserializerImplementationProtocol18::readNewString(JString* place, Status& status)
    {
        unsigned int length;
        if (!readStringLength(length, status))
            return false;
        Utf8Wire::decodeNew(mpData + mReadPosition, length, place);
        mReadPosition += length;
        return true;
    }

    // Like readStringLength, but with an upper limit of its own for custom payloads.
    bool DeserializerImplementationProtocol18::readCustomLength(unsigned int& length, Status& status)
    {
        if (!readVarint32(length, status))
            return false;
        // Tested before the remaining data, so an oversized payload is reported as such even if
        // the data is cut short as well.
        if (length > MAX_PAYLOAD)
            return status.fail(Status::BAD_LENGTH, length);
        if (length > remaining())
            return status.fail(Status::TRUNCATED);
        return true;
    }

    // Reads a length and a payload; the type number has been read or derived by the caller. target
    // is set only when an object of a known type could be allocated, and otherwise stays null
    // while reading goes on behind the payload.
    bool DeserializerImplementationProtocol18::readCustom(unsigned char customType, Object& target, Status& status)
    {
        // An unknown custom type is skipped by its length and read as null.
        if (!CustomTypeBase::checkType(customType))
        {
            // The length is still checked, so an unknown type cannot move the position past the
            // end of the data.
            unsigned int length;
            if (!readCustomLength(length, status))
                return false;
            mReadPosition += length;
            return true;
        }
        unsigned int length;
        if (!readCustomLength(length, status))
            return false;
        // If no object comes back, the payload is passed over and the value stays null, but the
        // read does not fail.
        void* object = CustomTypeBase::allocObject(1, customType);
        if (object)
        {
            CustomTypeBase::deserialize(mpData + mReadPosition, static_cast<short>(length),
                                        CustomTypeBase::element(object, 0, customType), customType);
            target.setWithoutCleanup(object, TypeCode::CUSTOM, customType, false);
        }
        // Moves by the stated length however much deserialize made use of, so the next value
        // starts at the right place.
        mReadPosition += length;
        return true;
    }

    // Layout: count, one type byte for all elements, then a length and a payload for each. The
    // elements carry no type byte of their own.
    bool DeserializerImplementationProtocol18::readCustomArray(Object& target, Status& status)
    {
        unsigned int count;
        unsigned char customType;
        // An element takes at least the one byte of its length, even with an empty payload.
        if (!readCount(count, 1, status) || !readByteChecked(customType, status))
            return false;
        bool const known = CustomTypeBase::checkType(customType);
        void* block = known ? CustomTypeBase::allocObject(count, customType) : nullptr;
        // Runs for an unknown type too, as the lengths have to be walked to find the end of the
        // array.
        for (unsigned int i = 0; i < count; ++i)
        {
            unsigned int length;
            if (!readCustomLength(length, status))
            {
                // The block came from allocObject and goes back through freeObject with the same
                // type, not through deallocateArray.
                if (block)
                    CustomTypeBase::freeObject(block, customType);
                return false;
            }
            if (block)
                CustomTypeBase::deserialize(mpData + mReadPosition, static_cast<short>(length),
                                            CustomTypeBase::element(block, i, customType), customType);
            mReadPosition += length;
        }
        // Without its type registered the whole array reads as null.
        if (block)
            target.setWithoutCleanup(block, TypeCode::CUSTOM, customType, static_cast<int>(count), false);
        return true;
    }

    // ------------------------------------------------------------------------------------ values

    bool DeserializerImplementationProtocol18::readPopped(Object& target, unsigned int depth, Status& status)
    {
        unsigned char code;
        // The short circuit matters: code has no value unless the byte was read.
        return readByteChecked(code, status) && readValue(code, target, depth, status);
    }

    // Builds the value for a code in target, which callers pass in empty. Blocks are completed
    // first and handed over last, so each failing path frees what it allocated and leaves target
    // alone. depth is 0 at the top and rises by one for the contents of a container.
    bool DeserializerImplementationProtocol18::readValue(unsigned char code, Object& target, unsigned int depth,
                                                         Status& status)
    {
        // Bounds the recursion: each nested container reads its contents with depth + 1, so
        // hostile or broken data cannot exhaust the stack.
        if (depth > MAX_NESTING)
            return status.fail(Status::TOO_DEEP);
        // Any number of 0 bytes may stand before a code.
        while (code == UNKNOWN)
            if (!readByteChecked(code, status))
                return false;
        switch (code)
        {
        case BOOLEAN:
        {
            unsigned char b;
            if (!readByteChecked(b, status))
                return false;
            bool const v = b != 0;
            // The address of a local is passed here and in the other fixed-size cases, hence the
            // true for copying. Blocks allocated below are passed with false, which hands them
            // over.
            target.setWithoutCleanup(&v, TypeCode::BOOLEAN, 0, true);
            return true;
        }
        case BYTE:
        {
            unsigned char v;
            if (!readByteChecked(v, status))
                return false;
            target.setWithoutCleanup(&v, TypeCode::BYTE, 0, true);
            return true;
        }
        case SHORT:
        {
            short v;
            // The bytes are already in native order, as the static_assert at the top makes sure.
            if (!readBytes(&v, 2, status))
                return false;
            target.setWithoutCleanup(&v, TypeCode::SHORT, 0, true);
            return true;
        }
        case FLOAT:
        {
            float v;
            if (!readBytes(&v, 4, status))
                return false;
            target.setWithoutCleanup(&v, TypeCode::FLOAT, 0, true);
            return true;
        }
        case DOUBLE:
        {
            double v;
            if (!readBytes(&v, 8, status))
                return false;
            target.setWithoutCleanup(&v, TypeCode::DOUBLE, 0, true);
            return true;
        }
        case STRING:
        {
            // The string is built in its block straight from the text: no empty one first.
            unsigned int length;
            // The length is checked before the block exists, so this exit has nothing to free.
            if (!readStringLength(length, status))
                return false;
            JString* block = allocateArrayStorage<JString>(1);
            Utf8Wire::decodeNew(mpData + mReadPosition, length, block);
            mReadPosition += length;
            target.setWithoutCleanup(block, TypeCode::STRING, 0, false);
            return true;
        }
        // The target is empty already, and nothing follows the code.
        case NULL_VALUE:
            return true;
        case COMPRESSED_INT:
        {
            unsigned int u;
            if (!readVarint32(u, status))
                return false;
            // Lengths and counts use the plain number; signed values are unfolded as well.
            int const v = unzigzag32(u);
            target.setWithoutCleanup(&v, TypeCode::INTEGER, 0, true);
            return true;
        }
        case COMPRESSED_LONG:
        {
            unsigned long long u;
            if (!readVarint64(u, status))
                return false;
            long long const v = unzigzag64(u);
            target.setWithoutCleanup(&v, TypeCode::LONG, 0, true);
            return true;
        }
        // Short forms with the sign in the code and only the magnitude on the wire, in one or two
        // bytes. They cover -65535 to 65535.
        case INT1:
        case INT1_NEGATIVE:
        case INT2:
        case INT2_NEGATIVE:
        case LONG1:
        case LONG1_NEGATIVE:
        case LONG2:
        case LONG2_NEGATIVE:
        {
            bool const wide = code == INT2 || code == INT2_NEGATIVE || code == LONG2 || code == LONG2_NEGATIVE;
            bool const negative =
                code == INT1_NEGATIVE || code == INT2_NEGATIVE || code == LONG1_NEGATIVE || code == LONG2_NEGATIVE;
            // The second byte must start as 0, since the one-byte forms fill only the first and
            // both go into the magnitude.
            unsigned char raw[2] = {0, 0};
            if (!readBytes(raw, wide ? 2 : 1, status))
                return false;
            // Low byte first: 0x2C 0x01 gives 44 + 256 = 300, or -300 for a negative code.
            int const magnitude = raw[0] | raw[1] << 8;
            // Relies on the four INT codes being numbered below the four LONG codes.
            if (code <= INT2_NEGATIVE)
            {
                int const v = negative ? -magnitude : magnitude;
                target.setWithoutCleanup(&v, TypeCode::INTEGER, 0, true);
            }
            else
            {
                long long const v = negative ? -static_cast<long long>(magnitude) : magnitude;
                target.setWithoutCleanup(&v, TypeCode::LONG, 0, true);
            }
            return true;
        }
        // From here to BYTE_ZERO the code itself is the value and no payload is read.
        case BOOLEAN_FALSE:
        case BOOLEAN_TRUE:
        {
            bool const v = code == BOOLEAN_TRUE;
            target.setWithoutCleanup(&v, TypeCode::BOOLEAN, 0, true);
            return true;
        }
        case SHORT_ZERO:
        {
            short const v = 0;
            target.setWithoutCleanup(&v, TypeCode::SHORT, 0, true);
            return true;
        }
        case INT_ZERO:
        {
            int const v = 0;
            target.setWithoutCleanup(&v, TypeCode::INTEGER, 0, true);
            return true;
        }
        case LONG_ZERO:
        {
            long long const v = 0;
            target.setWithoutCleanup(&v, TypeCode::LONG, 0, true);
            return true;
        }
        case FLOAT_ZERO:
        {
            float const v = 0.0f;
            target.setWithoutCleanup(&v, TypeCode::FLOAT, 0, true);
            return true;
        }
        case DOUBLE_ZERO:
        {
            double const v = 0.0;
            target.setWithoutCleanup(&v, TypeCode::DOUBLE, 0, true);
            return true;
        }
        case BYTE_ZERO:
        {
            unsigned char const v = 0;
            target.setWithoutCleanup(&v, TypeCode::BYTE, 0, true);
            return true;
        }
        case CUSTOM:
        {
            unsigned char customType;
            return readByteChecked(customType, status) && readCustom(customType, target, status);
        }
        case HASHTABLE:
        {
            // Allocated as an array of one, so the failure path below has to use deallocateArray.
            Hashtable* block = allocateArray<Hashtable>(1);
            // depth goes on unchanged, because readHashtableBody itself adds one for the keys and
            // values.
            if (!readHashtableBody(block[0], depth, status))
            {
                deallocateArray(block);
                return false;
            }
            target.setWithoutCleanup(block, TypeCode::HASHTABLE, 0, false);
            return true;
        }
        case OBJECT_ARRAY:
        {
            unsigned int count;
            // Each element brings its own code, so it takes at least one byte.
            if (!readCount(count, 1, status))
                return false;
            Object* block = allocateArray<Object>(count);
            for (unsigned int i = 0; i < count; ++i)
                if (!readPopped(block[i], depth + 1, status))
                {
                    // Frees the whole block, including the elements already read.
                    deallocateArray(block);
                    return false;
                }
            target.setWithoutCleanup(block, TypeCode::OBJECT, 0, static_cast<int>(count), false);
            return true;
        }
        case DICTIONARY:
            return readDictionaries(target, 0, depth, status);
        case DICTIONARY_ARRAY:
            return readDictionaries(target, 1, depth, status);
        case ARRAY:
            return readArrayOfArrays(target, depth, status);
        // Packed eight to a byte, lowest bit first.
        case BOOLEAN_ARRAY:
        {
            unsigned int count;
            if (!readVarint32(count, status))
                return false;
            // Rounds up to whole bytes: 10 elements take (10 + 7) / 8 = 2. The sum is formed in 64
            // bits so that a count close to the limit of 32 cannot wrap. readCount does not fit
            // here, as an element takes less than a byte.
            unsigned long long const bytes = (static_cast<unsigned long long>(count) + 7) / 8;
            if (count > static_cast<unsigned int>(INT_MAX) || bytes > remaining())
                return status.fail(Status::TRUNCATED);
            unsigned char* block = allocateArray<unsigned char>(count);
            unsigned char const* packed = mpData + mReadPosition;
            // Element 9 is bit 1 of byte 1. The mask leaves exactly 0 or 1 in each element.
            for (unsigned int k = 0; k < count; ++k)
                block[k] = static_cast<unsigned char>((packed[k / 8] >> (k % 8)) & 1);
            mReadPosition += static_cast<unsigned int>(bytes);
            target.setWithoutCleanup(block, TypeCode::BOOLEAN, 0, static_cast<int>(count), false);
            return true;
        }
        case BYTE_ARRAY:
        case SHORT_ARRAY:
        case FLOAT_ARRAY:
        case DOUBLE_ARRAY:
        {
            unsigned char const type = code == BYTE_ARRAY    ? TypeCode::BYTE
                                       : code == SHORT_ARRAY ? TypeCode::SHORT
                                       : code == FLOAT_ARRAY ? TypeCode::FLOAT
                                                             : TypeCode::DOUBLE;
            // Serves both as the least size on the wire and as the size in memory, which are the
            // same for these four types.
            unsigned int const width = TypeCode::primitiveSize(type);
            unsigned int count;
            if (!readCount(count, width, status))
                return false;
            // The block is filled by the copy below: no zero-fill first. readCount has made sure
            // the bytes are there.
            unsigned char* block = allocateArrayStorage<unsigned char>(static_cast<std::size_t>(count) * width);
            // count * width cannot wrap in 32 bits: readCount has compared the same product,
            // formed in 64 bits, with the data left.
            if (!readBytes(block, count * width, status))
            {
                deallocateArray(block);
                return false;
            }
            target.setWithoutCleanup(block, type, 0, static_cast<int>(count), false);
            return true;
        }
        case STRING_ARRAY:
        {
            unsigned int count;
            if (!readCount(count, 1, status))
                return false;
            // Each element gets the capacity of its own text, never that of the longest.
            JString* block = allocateArrayStorage<JString>(count);
            // The storage is raw, so each element must be constructed before the block can be
            // released. On failure element i has not been built either, which is why the repair
            // loop starts at i.
            for (unsigned int i = 0; i < count; ++i)
                if (!readNewString(block + i, status))
                {
                    // The rest are made empty so the block goes as a whole.
                    for (unsigned int j = i; j < count; ++j)
                        ::new (static_cast<void*>(block + j)) JString();
                    deallocateArray(block);
                    return false;
                }
            target.setWithoutCleanup(block, TypeCode::STRING, 0, static_cast<int>(count), false);
            return true;
        }
        case COMPRESSED_INT_ARRAY:
        {
            unsigned int count;
            // A packed number takes at least one byte, so the count is bounded although the exact
            // size is not known yet.
            if (!readCount(count, 1, status))
                return false;
            int* block = allocateArray<int>(count);
            for (unsigned int i = 0; i < count; ++i)
            {
                unsigned int u;
                if (!readVarint32(u, status))
                {
                    deallocateArray(block);
                    return false;
                }
                // Each element is unfolded on its own; the values are not differences from the one
                // before.
                block[i] = unzigzag32(u);
            }
            target.setWithoutCleanup(block, TypeCode::INTEGER, 0, static_cast<int>(count), false);
            return true;
        }
        case COMPRESSED_LONG_ARRAY:
        {
            unsigned int count;
            if (!readCount(count, 1, status))
                return false;
            long long* block = allocateArray<long long>(count);
            for (unsigned int i = 0; i < count; ++i)
            {
                unsigned long long u;
                if (!readVarint64(u, status))
                {
                    deallocateArray(block);
                    return false;
                }
                block[i] = unzigzag64(u);
            }
            target.setWithoutCleanup(block, TypeCode::LONG, 0, static_cast<int>(count), false);
            return true;
        }
        case CUSTOM_TYPE_ARRAY:
            return readCustomArray(target, status);
        // The elements are bare bodies without a code. Even an empty one takes the byte of its
        // count, hence the 1 in readCount.
        case HASHTABLE_ARRAY:
        {
            unsigned int count;
            if (!readCount(count, 1, status))
                return false;
            Hashtable* block = allocateArray<Hashtable>(count);
            for (unsigned int i = 0; i < count; ++i)
                if (!readHashtableBody(block[i], depth, status))
                {
                    deallocateArray(block);
                    return false;
                }
            target.setWithoutCleanup(block, TypeCode::HASHTABLE, 0, static_cast<int>(count), false);
            return true;
        }
        default:
            // The type number is in the code, so the length follows at once, where CUSTOM has a
            // type byte first.
            if (code >= CUSTOM_TYPE_SLIM && code <= SLIM_CUSTOM_LAST)
                return readCustom(static_cast<unsigned char>(code - CUSTOM_TYPE_SLIM), target, status);
            // Only for the value asked for from outside. Deeper down the enclosing value is
            // already broken, and finish drops the rest.
            if (depth == 0 && status.reason == Status::NONE)
                status.keepPosition = true;
            return status.fail(Status::UNSUPPORTED, code);
        }
    }

    // Reads a count and then key and value pairs, each with its own code. The table is filled only
    // after all pairs have been read, so cut data leaves it untouched.
    bool DeserializerImplementationProtocol18::readHashtableBody(Hashtable& target, unsigned int depth, Status& status)
    {
        unsigned int count;
        // A pair takes at least two bytes, the code of the key and the code of the value.
        if (!readCount(count, 2, status))
            return false;
        // Read first, then filled without copying the values (TableFill).
        TableFill::PairBuffer pairs(count);
        for (unsigned int i = 0; i < count; ++i)
        {
            // The key is at index 0 and the value at index 1.
            Object* entry = pairs.entry(i);
            if (!readPopped(entry[0], depth + 1, status) || !readPopped(entry[1], depth + 1, status))
                return false;
        }
        // The cost is charged before filling, so a table that is too expensive is refused without
        // doing the work. Nested tables were charged while their pairs were read.
        if (count && !status.spendFill(pairs.pairs(), count))
            return false;
        if (count)
            TableFill::fill(target, pairs.pairs(), count);
        return true;
    }

    // Reads elements that are arrays themselves and joins them into one array with one more
    // dimension. Three int arrays of length 4 become an int array with the sizes {3, 4}.
    bool DeserializerImplementationProtocol18::readArrayOfArrays(Object& target, unsigned int depth, Status& status)
    {
        unsigned int count;
        if (!readCount(count, 1, status))
            return false;
        if (count == 0)
        {
            // Without a first element neither the type nor the inner sizes are known, so the
            // result is an empty one-dimensional array of null type.
            target.setWithoutCleanup(nullptr, TypeCode::EG_NULL, 0, 0, false);
            return true;
        }
        Object* elements = allocateArray<Object>(count);
        for (unsigned int i = 0; i < count; ++i)
        {
            if (!readPopped(elements[i], depth + 1, status))
            {
                deallocateArray(elements);
                return false;
            }
            // Every element must be an array of the first one's type and shape: the result is
            // rectangular, and its layout is walked by that shape.
            Object const& e = elements[i];
            Object const& first = elements[0];
            // For the first element the comparison is with itself, so only its number of
            // dimensions is tested. The upper limit keeps the sizes array below within its bounds.
            bool same = e.getDimensions() >= 1 && e.getDimensions() <= MAX_NESTING && e.getType() == first.getType() &&
                        e.getCustomType() == first.getCustomType() && e.getDimensions() == first.getDimensions();
            // Lengths must agree at each level: an int array of 2 next to one of 3 is refused.
            for (unsigned int d = 0; same && d < e.getDimensions(); ++d)
                same = e.getSizes()[d] == first.getSizes()[d];
            if (!same)
            {
                deallocateArray(elements);
                return status.fail(Status::BAD_SHAPE);
            }
        }
        Object const& first = elements[0];
        unsigned int const dimensions = first.getDimensions() + 1;
        // Elements have at most MAX_NESTING dimensions and one is added, so at most MAX_NESTING +
        // 1 entries are used.
        int sizes[MAX_NESTING + 2];
        sizes[0] = static_cast<int>(count);
        for (unsigned int d = 1; d < dimensions; ++d)
            sizes[d] = first.getSizes()[d - 1];
        // Copied now, because first refers to an element that is stripped and freed further down.
        unsigned char const type = first.getType();
        unsigned char const customType = first.getCustomType();
        if (type == TypeCode::EG_NULL)
        {
            // Arrays of empty null-typed arrays hold no data at any level.
            deallocateArray(elements);
            // The sizes are kept even without data: three empty arrays give {3, 0}.
            target.setWithoutCleanup(nullptr, TypeCode::EG_NULL, 0, dimensions, sizes, false);
            return true;
        }
        // The outer level is a list of pointers to the element blocks, so their data stays where
        // it is.
        void** pointers = allocateArray<void*>(count);
        for (unsigned int i = 0; i < count; ++i)
        {
            // The pointer is taken before the element is cleared. After that the element holds
            // nothing, and freeing the elements below leaves the data alone.
            pointers[i] = const_cast<void*>(elements[i].getData());
            elements[i].setSizes(nullptr, 0);
            elements[i].setToNULL();
        }
        deallocateArray(elements);
        target.setWithoutCleanup(pointers, type, customType, dimensions, sizes, false);
        return true;
    }

    // Reads pairs of a key code and a value code until a value type other than DICTIONARY ends the
    // header. A custom type byte, if there is one, stands once at the end.
    bool DeserializerImplementationProtocol18::readHeader(Header& header, Status& status)
    {
        header.levels = 0;
        for (;;)
        {
            // Tested before the arrays are written, so the index stays at MAX_NESTING or below.
            if (header.levels > MAX_NESTING)
                return status.fail(Status::TOO_DEEP);
            unsigned char keyCode;
            unsigned char valueCode;
            if (!readByteChecked(keyCode, status) || !readByteChecked(valueCode, status))
                return false;
            unsigned int prefixes = 0;
            // Each ARRAY code in front of the real value code adds one dimension. The run is
            // limited like any other nesting.
            while (valueCode == ARRAY)
            {
                if (++prefixes > MAX_NESTING)
                    return status.fail(Status::TOO_DEEP);
                if (!readByteChecked(valueCode, status))
                    return false;
            }
            unsigned char const keyType = getObjectTypeCodeForCode(keyCode);
            unsigned char const valueType = getObjectTypeCodeForCode(valueCode);
            // Checked here, so the body readers never meet a header code without a type.
            if (keyType == NO_TYPE)
                return status.fail(Status::UNSUPPORTED, keyCode);
            if (valueType == NO_TYPE)
                return status.fail(Status::UNSUPPORTED, valueCode);
            unsigned int const l = header.levels++;
            header.keyCodes[l] = keyCode;
            header.valueCodes[l] = valueCode;
            // An array code adds its own dimension to the prefixes: one ARRAY prefix before a
            // string array code gives 1 + 1 = 2.
            header.valueDimensions[l] = prefixes + (isArrayValueCode(valueCode) ? 1 : 0);
            header.keyTypes[l] = keyType;
            header.valueTypes[l] = valueType;
            // Tests the type and not the code, so both codes mapped to DICTIONARY, 20 and 84,
            // bring another level.
            if (valueType != TypeCode::DICTIONARY)
                break;
        }
        // The custom type belongs to the innermost values, as those of the levels above are
        // dictionaries.
        unsigned char const last = header.valueCodes[header.levels - 1];
        header.valueCustomType = 0;
        if (last == CUSTOM)
            return readByteChecked(header.valueCustomType, status);
        // The compact form names the custom type in the code itself.
        if (last >= CUSTOM_TYPE_SLIM && last <= SLIM_CUSTOM_LAST)
            header.valueCustomType = static_cast<unsigned char>(last - CUSTOM_TYPE_SLIM);
        return true;
    }

    // Reads one header, then one body or a counted row of them, all with that header's types.
    bool DeserializerImplementationProtocol18::readDictionaries(Object& target, unsigned int dimensions,
                                                                unsigned int depth, Status& status)
    {
        Header header;
        if (!readHeader(header, status))
            return false;
        unsigned int count = 1;
        // The count stands behind the header. A body takes at least the byte of its own count.
        if (dimensions == 1 && !readCount(count, 1, status))
            return false;
        DictionaryBase* block = allocateArray<DictionaryBase>(count);
        for (unsigned int i = 0; i < count; ++i)
        {
            // Built in place with the header's types, so no body is copied.
            block[i].~DictionaryBase();
            ::new (static_cast<void*>(block + i))
                DictionaryBase(header.keyTypes, header.valueTypes, header.valueDimensions, header.valueCustomType);
            // On failure the block can go as a whole: elements up to i have been rebuilt with the
            // header's types, and later ones are still as allocateArray left them.
            if (!readDictionaryBody(block[i], header, depth, status))
            {
                deallocateArray(block);
                return false;
            }
        }
        // The two calls differ in the count: without it the target is a single dictionary, with it
        // an array, even for a count of 1.
        if (dimensions == 0)
            target.setWithoutCleanup(block, TypeCode::DICTIONARY, 0, false);
        else
            target.setWithoutCleanup(block, TypeCode::DICTIONARY, 0, static_cast<int>(count), false);
        return true;
    }

    // Reads a count and the entries into the dictionary's own table. Only level 0 of the header is
    // used: a nested dictionary goes through readValue, which reads a header of its own from the
    // data.
    bool DeserializerImplementationProtocol18::readDictionaryBody(DictionaryBase& target, Header const& header,
                                                                  unsigned int depth, Status& status)
    {
        unsigned char const keyCode = header.keyCodes[0];
        unsigned char const valueCode = header.valueCodes[0];
        unsigned int const valueDimensions = header.valueDimensions[0];
        unsigned int count;
        if (!readCount(count, 1, status))
            return false;
        // The entries live in the dictionary's table; getHashtable is the only way in.
        Hashtable& table = const_cast<Hashtable&>(target.getHashtable());
        // Read first, then filled without copying the values (TableFill).
        TableFill::PairBuffer pairs(count);
        for (unsigned int i = 0; i < count; ++i)
        {
            Object* entry = pairs.entry(i);
            Object& key = entry[0];
            Object& value = entry[1];
            // A fixed key code is given once in the header, so the keys follow without one. With
            // UNKNOWN each key brings its own.
            bool const keyOk =
                keyCode == UNKNOWN ? readPopped(key, depth + 1, status) : readValue(keyCode, key, depth + 1, status);
            if (!keyOk)
                return false;
            bool valueOk;
            // Values of two or more dimensions carry their own code as well, since the header's
            // value code has lost the ARRAY prefixes needed to read them.
            if (valueCode == UNKNOWN || valueDimensions >= 2)
                valueOk = readPopped(value, depth + 1, status);
            else if (valueCode == CUSTOM)
            {
                // Custom type 0 after code 19 leaves the type to each value.
                unsigned char customType = header.valueCustomType;
                // customType starts from the header again for each entry, so a type read for one
                // value does not carry over to the next.
                valueOk =
                    (customType != 0 || readByteChecked(customType, status)) && readCustom(customType, value, status);
            }
            else
                valueOk = readValue(valueCode, value, depth + 1, status);
            if (!valueOk)
                return false;
        }
        // As in readHashtableBody, the work is charged once all entries are read and before the
        // table is touched.
        if (count && !status.spendFill(pairs.pairs(), count))
            return false;
        if (count)
            TableFill::fill(table, pairs.pairs(), count);
        return true;
    }
} // namespace Quarnel::Common::Helpers
