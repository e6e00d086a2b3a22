#pragma once

#include "common/Helpers/Serialization/DeserializerImplementation.h"

namespace Quarnel::Common
{
    class DictionaryBase;

    namespace Helpers
    {
        // Reader of the byte-oriented dialect. The bytes come from servers and other players:
        // every count and length is checked against what is left before anything is allocated,
        // nesting is bounded, nested arrays must agree in shape, and a malformed value fails as a
        // whole with one error line. On failure out is left unchanged.
        class DeserializerImplementationProtocol16 : public DeserializerImplementation
        {
        public:
            // A negative size reads as no data.
            DeserializerImplementationProtocol16(unsigned char const* data, int size);
            ~DeserializerImplementationProtocol16() override;

            bool pop(Object& out) override;
            bool popByte(Object& out) override;
            unsigned char readByte() override;
            short readShort() override;

            // The payload of a value whose code has just been read.
            bool popType(unsigned char type, Object& out);
            // One header, then count bodies: a single dictionary (dimensions 0, count 1) or a
            // one-dimensional array of them (dimensions 1).
            bool popArrayOfDictionaries(Object& out, int count, unsigned int dimensions);
            // A header into three new count-prefixed arrays (one element per level) and the value
            // custom type; the caller frees the arrays with deallocateArray.
            bool readDictionaryTypes(unsigned char** keyTypes, unsigned char** valueTypes,
                                     unsigned int** valueDimensions, unsigned char* valueCustomType);
            // One body for the given header; the caller owns the result (deallocate). Null on
            // failure.
            DictionaryBase* popDictionaryBody(unsigned char const* keyTypes, unsigned char const* valueTypes,
                                              unsigned int const* valueDimensions, unsigned char valueCustomType);
        };
    } // namespace Helpers
} // namespace Quarnel::Common
