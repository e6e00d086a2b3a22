#pragma once

#include <cstddef>

namespace Quarnel::Tarvex::Internal
{
    // A growable byte buffer in one pooled block, consumed from the front. Always keeps a NUL
    // after the last byte, so text in it can be read as a C string.
    class WebSocketBuffer
    {
    public:
        WebSocketBuffer() = default;
        ~WebSocketBuffer();
        WebSocketBuffer(WebSocketBuffer const&) = delete;
        WebSocketBuffer& operator=(WebSocketBuffer const&) = delete;

        // False when the memory could not be had; the buffer is then unchanged.
        bool append(void const* data, std::size_t size);
        bool append(char const* text);
        // Room for at least size more bytes at end(); commit() then counts what was written there.
        unsigned char* prepare(std::size_t size);
        void commit(std::size_t size)
        {
            mEnd += size;
            mData[mEnd] = 0;
        }
        void consume(std::size_t size);
        void clear() { mStart = mEnd = 0; }
        void swap(WebSocketBuffer& other);

        unsigned char* data() { return mData ? mData + mStart : nullptr; }
        unsigned char const* data() const { return mData ? mData + mStart : nullptr; }
        char const* text() const { return mData ? reinterpret_cast<char const*>(mData + mStart) : ""; }
        std::size_t size() const { return mEnd - mStart; }
        bool empty() const { return mEnd == mStart; }

    private:
        unsigned char* mData = nullptr;
        std::size_t mStart = 0;
        std::size_t mEnd = 0;
        std::size_t mCapacity = 0; // without the NUL byte
    };
} // namespace Quarnel::Tarvex::Internal
