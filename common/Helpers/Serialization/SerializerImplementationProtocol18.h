/*
 * Turns typed values into the bytes of one wire dialect, with a measuring side that mirrors the
 * writing side. The public writes and size queries take no nesting argument; private twins such as
 * writeValue, writeLevel, objectSize and levelSize carry it through the recursion into arrays and
 * tables. reserveSize gives push the room to claim before data goes out, so a change to what a
 * write appends needs the same change in its size function. Sizes are summed in 64 bits inside and
 * handed out as unsigned int by the public getters.
 */
#pragma once

#include <cstddef>

#include "common/Helpers/Serialization/SerializerImplementation.h"

namespace Quarnel::Common
{
    // References and pointers are all this header needs of these types; code that looks inside
    // them has to include their own headers.
    class CustomTypeBase;
    class DictionaryBase;
    class Hashtable;
    class JString;
    class Object;

    namespace Helpers
    {
        // Writer of the compact dialect: little-endian numbers, varint counts and lengths, zigzag
        // integers, one-byte zero and boolean codes.
        class SerializerImplementationProtocol18 : public SerializerImplementation
        {
        public:
            SerializerImplementationProtocol18();
            ~SerializerImplementationProtocol18() override;

            using SerializerImplementation::push;
            // An override hides the inherited push overloads of the same name, so the
            // using-declaration above has to stay for them to remain callable here.
            bool push(Object const& data, bool setType) override;

            bool write(Object const& data, bool setType);
            // data has lost its static type, so type and customType must describe the real block;
            // index picks the element in it.
            bool writeType(void const* data, unsigned char type, unsigned char customType, bool setType, int index);
            bool writeArray(Object const& data, bool setType);
            bool writeArrayHelper(void const* data, unsigned char type, unsigned char customType,
                                  unsigned int dimensions, int const* sizes, bool setType, unsigned int depth);
            bool writeDictionaryHeader(DictionaryBase const& data);
            bool write(JString const& data, bool setType);
            bool write(Hashtable const& data, bool setType);
            bool write(DictionaryBase const& data, bool setType);
            bool write(CustomTypeBase const& data, unsigned char customType, bool setType);
            // The count keeps arrays apart from single values: a bare pointer followed by setType
            // would convert to bool and select write(bool, bool).
            bool write(bool const* data, int count, bool setType);
            // An int argument converts equally well to unsigned char and to bool, which makes the
            // call ambiguous; pass the exact type.
            bool write(unsigned char data, bool setType);
            bool write(bool data, bool setType);
            bool writeData(void const* data, int size);

            // Static, so the code depends on type and dimensions alone and on no state of a
            // serializer.
            static unsigned char getTypeCode18ForTypeCode(unsigned char type, unsigned int dimensions);

            // Sizes never fall below what the matching write appends.
            unsigned int getObjectSize(Object const& data, bool setType) const;
            // Neither argument changes the answer: one byte for true or false, with or without the
            // type.
            unsigned int getTypeSize(bool, bool) const { return 1; }
            unsigned int getTypeSize(JString const& data, bool setType) const;
            unsigned int getTypeSize(Hashtable const& data, bool setType) const;
            unsigned int getTypeSize(DictionaryBase const& data, bool setType) const;
            unsigned int getCustomSize(CustomTypeBase const& data, unsigned char customType) const;
            // The byte count comes back through size, as the return value is a bool.
            bool calcArraySize(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                               int const* sizes, unsigned int depth, unsigned int& size) const;
            unsigned int getByteArraySize(int count) const;
            unsigned int getDictionaryHeaderSize(DictionaryBase const& data) const;

            // The frame's push templates: one primitive, or a one-dimensional array of them.
            bool pushPrimitive(void const* value, unsigned char type, bool setType);
            bool pushPrimitiveArray(void const* array, unsigned char type, int count, bool setType);

        private:
            // nesting counts the containers around the value being written.
            bool writeValue(Object const& data, bool setType, unsigned int nesting);
            bool writeElement(void const* data, unsigned char type, unsigned char customType, bool setType, int index,
                              unsigned int nesting);
            // depth is the level inside one array, nesting the containers around it. Both are
            // unsigned int, so swapping them still compiles.
            bool writeLevel(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                            int const* sizes, bool setType, unsigned int depth, unsigned int nesting);
            bool writeHashtable(Hashtable const& data, bool setType, unsigned int nesting);
            bool writeDictionary(DictionaryBase const& data, bool setType, unsigned int nesting);
            bool writeDictionaryBody(DictionaryBase const& data, unsigned int nesting);
            bool writeTypedEntry(Object const& entry, unsigned char type, unsigned int dimensions,
                                 unsigned char customType, bool isKey, unsigned int nesting);
            // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, which keeps small negative numbers short as
            // varints.
            bool writeInt(int value, bool setType);
            bool writeLong(long long value, bool setType);
            // A signed value passed directly would turn into a huge one (-1 becomes 2^64 - 1), so
            // it has to be zigzagged first.
            bool writeVarint(unsigned long long value);
            // size raw bytes; fails (with the size error) beyond what the buffer can hold.
            bool appendBlock(void const* data, std::size_t size);
            bool writeCustomPayload(CustomTypeBase const& data, unsigned char customType);

            // nesting bounds the recursion as in the writes; a value too deep is sized 1 and not written.
            unsigned long long objectSize(Object const& data, bool setType, unsigned int nesting) const;
            // 64 bits keep large sums from wrapping: 1048576 elements of 5000 bytes make
            // 5242880000, more than an unsigned int holds.
            unsigned long long elementSize(void const* data, unsigned char type, unsigned char customType, bool setType,
                                           int index, unsigned int nesting) const;
            unsigned long long hashtableSize(Hashtable const& data, bool setType, unsigned int nesting) const;
            unsigned long long dictionarySize(DictionaryBase const& data, bool setType, unsigned int nesting) const;
            unsigned long long customSize(CustomTypeBase const& data) const;
            // Here nesting comes after the size result, unlike in writeLevel, where it directly
            // follows depth.
            bool levelSize(void const* data, unsigned char type, unsigned char customType, unsigned int dimensions,
                           int const* sizes, unsigned int depth, unsigned long long& size, unsigned int nesting) const;
            // Takes the 64-bit total, so a size beyond 32 bits arrives here uncut.
            bool growFor(unsigned long long size);
            // What push grows the buffer by before writing data (setType byte excluded).
            unsigned long long reserveSize(Object const& data, bool setType) const;
        };
    } // namespace Helpers
} // namespace Quarnel::Common
