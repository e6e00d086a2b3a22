#pragma once

#include "common/Helpers/Serialization/SerializerImplementation.h"

namespace Quarnel::Common
{
    class CustomTypeBase;
    class DictionaryBase;
    class Hashtable;
    class JString;
    class Object;

    namespace Helpers
    {
        namespace Protocol16
        {
            // Containers nested deeper than this are refused by the writer and the reader alike,
            // so input from outside cannot exhaust the stack.
            inline constexpr unsigned int MAX_NESTING = 64;
            // Counts, string lengths and custom payload lengths travel in 16 signed bits.
            inline constexpr int MAX_COUNT = 32767;
            // What the tables of one value may cost to fill: TableFill::MAX_FILL_WORK (one step per
            // hashed key, quadratic only for tables with other keys), so the reader reads what the
            // writer writes up to the count limit above.
        } // namespace Protocol16

        // Writer of the byte-oriented dialect: big-endian numbers, a one-letter code in front of
        // every typed value, 16-bit counts and lengths.
        class SerializerImplementationProtocol16 : public SerializerImplementation
        {
        public:
            SerializerImplementationProtocol16();
            ~SerializerImplementationProtocol16() override;

            using SerializerImplementation::push;
            bool push(Object const& data, bool setType) override;

            // Each write appends one form and returns false when the value cannot be encoded; the
            // bytes appended before a failure stay.
            bool write(Object const& data, bool setType);
            bool writeArrayType(void const* data, unsigned char type, unsigned char customType, short index);
            bool write(JString const& data, bool setType);
            bool write(CustomTypeBase const& data, unsigned char customType);
            bool write(unsigned char const* data, int count);
            bool write(unsigned char data, bool setType);
            bool write(Hashtable const& data, bool setType);
            bool write(DictionaryBase const& data, bool withHeader);
            bool writeArray(Object const& data, bool setType);
            bool writeArrayHelper(void const* data, unsigned char type, unsigned char customType,
                                  unsigned int dimensions, int const* sizes, unsigned int level);
            void writeData(void const* data, int byteCount);

            // Byte counts of the forms above; never below what the write appends. 0 (or false)
            // when the value cannot be encoded.
            unsigned int getObjectSize(Object const& data, bool setType) const;
            unsigned int getTypeSize(JString const& data) const;
            unsigned int getTypeSize(Hashtable const& data) const;
            unsigned int getTypeSize(DictionaryBase const& data) const;
            unsigned int getCustomSize(CustomTypeBase const& data, unsigned char customType) const;
            unsigned int getByteArraySize(int count) const;
            bool calcArraySize(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                               int const* sizes, unsigned int level, unsigned int& size) const;

        private:
            // nesting counts the containers around the value being written.
            bool writeValue(Object const& data, bool setType, unsigned int nesting);
            bool writeElement(void const* data, unsigned char type, unsigned char customType, int index,
                              unsigned int nesting);
            bool writeLevel(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                            int const* sizes, unsigned int level, unsigned int nesting);
            bool writeHashtable(Hashtable const& data, unsigned int nesting);
            bool writeDictionary(DictionaryBase const& data, bool withHeader, unsigned int nesting);
            bool writeDictionaryHeader(DictionaryBase const& data);
            bool writeDictionaryBody(DictionaryBase const& data, unsigned int nesting);
            bool writeString(JString const& data);
            bool writeCustom(void const* object, unsigned char customType);
            bool writeCount(int count);
            bool writeByteArray(unsigned char const* data, int count);

            unsigned long long objectSize(Object const& data, bool setType) const;
            unsigned long long elementSize(void const* data, unsigned char type, unsigned char customType,
                                           int index) const;
            bool levelSize(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                           int const* sizes, unsigned int level, unsigned long long& size) const;
            unsigned long long hashtableSize(Hashtable const& data) const;
            unsigned long long dictionarySize(DictionaryBase const& data, bool withHeader) const;
            unsigned long long stringSize(JString const& data) const;
            unsigned long long customSize(void const* object, unsigned char customType) const;
        };
    } // namespace Helpers
} // namespace Quarnel::Common
