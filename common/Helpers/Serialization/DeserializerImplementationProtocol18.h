#pragma once

#include "common/Helpers/Serialization/DeserializerImplementation.h"

namespace Quarnel::Common
{
    class DictionaryBase;
    class Hashtable;

    namespace Helpers
    {
        // Reader of the compact dialect. The bytes come from servers and other players: every
        // count and length is checked against what is left before anything is allocated, nesting
        // is bounded, and a malformed value fails as a whole with one error line.
        class DeserializerImplementationProtocol18 : public DeserializerImplementation
        {
        public:
            DeserializerImplementationProtocol18(unsigned char const* data, unsigned int size);
            ~DeserializerImplementationProtocol18() override;

            bool pop(Object& out) override;
            bool popByte(Object& out) override;
            unsigned char readByte() override;
            short readShort() override;

            // The value of a code already read (or given by a dictionary header). On failure out is
            // unchanged and, unless the code itself is unknown, the position moves to the end.
            bool popType(unsigned char code, Object& out);
            // The Object type of a code, or 0xFF for none.
            static unsigned char getObjectTypeCodeForCode(unsigned char code);
            // A header and one body (dimensions 0) or a count and that many bodies (dimensions 1).
            bool popArrayOfDictionaries(Object& out, unsigned int dimensions);
            // A dictionary header into three new count-prefixed arrays (one element per level) and
            // the value custom type; the caller frees the arrays with deallocateArray.
            bool readDictionaryTypes(unsigned char** keyCodes, unsigned char** valueCodes,
                                     unsigned int** valueDimensions, unsigned char* valueCustomType);
            // One body for the given header; the caller owns the result (deallocate).
            DictionaryBase* popDictionaryBody(unsigned char* keyCodes, unsigned char* valueCodes,
                                              unsigned int* valueDimensions, unsigned char valueCustomType);

            struct Status;
            struct Header;

        private:
            bool finish(bool ok, Status const& status, Object& out, Object& value);
            bool readValue(unsigned char code, Object& target, unsigned int depth, Status& status);
            bool readPopped(Object& target, unsigned int depth, Status& status);
            bool readByteChecked(unsigned char& byte, Status& status);
            bool readBytes(void* target, unsigned int count, Status& status);
            bool readVarint32(unsigned int& value, Status& status);
            bool readVarint64(unsigned long long& value, Status& status);
            bool readCount(unsigned int& count, unsigned long long bytesEach, Status& status);
            bool readStringLength(unsigned int& length, Status& status);
            // Constructs the string at place; on failure place is left unconstructed.
            bool readNewString(JString* place, Status& status);
            bool readCustom(unsigned char customType, Object& target, Status& status);
            bool readCustomLength(unsigned int& length, Status& status);
            bool readCustomArray(Object& target, Status& status);
            bool readHashtableBody(Hashtable& target, unsigned int depth, Status& status);
            bool readArrayOfArrays(Object& target, unsigned int depth, Status& status);
            bool readHeader(Header& header, Status& status);
            bool readDictionaries(Object& target, unsigned int dimensions, unsigned int depth, Status& status);
            bool readDictionaryBody(DictionaryBase& target, Header const& header, unsigned int depth, Status& status);

            // What the tables read so far have cost; the budget holds for everything one reader reads.
            unsigned long long mTableWork = 0;
        };
    } // namespace Helpers
} // namespace Quarnel::Common
