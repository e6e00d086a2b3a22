/*
 * Manages one block in which the unread bytes lie between mStart and mEnd. Writers go through
 * prepare(), which makes room by sliding the bytes down or growing the block, and then commit;
 * consume() moves mStart forward without copying. Pointers into the buffer end with the next
 * prepare() or append().
 */
#include "transport/WebSocket/WebSocketBuffer.h"

#include <cstring>
#include <limits>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;

    WebSocketBuffer::~WebSocketBuffer()
    {
        QL_FREE(mData);
    }

    unsigned char* WebSocketBuffer::prepare(std::size_t size)
    {
        // Written as a subtraction so that a huge size cannot wrap the sums below.
        if (size > std::numeric_limits<std::size_t>::max() / 4 - mEnd)
            return nullptr;
        if (mStart && mEnd + size > mCapacity)
        {
            // Reuse the consumed front before growing.
            std::memmove(mData, mData + mStart, mEnd - mStart);
            mEnd -= mStart;
            mStart = 0;
            mData[mEnd] = 0;
        }
        if (mEnd + size > mCapacity)
        {
            // At 256 capacity with 200 bytes held, asking for 400 doubles to 512, which is short
            // of 600, so 600 is taken.
            std::size_t capacity = mCapacity ? mCapacity * 2 : 256;
            if (capacity < mEnd + size)
                capacity = mEnd + size;
            auto* grown = static_cast<unsigned char*>(QL_REALLOC(mData, capacity + 1));
            if (!grown)
                return nullptr;
            mData = grown;
            mCapacity = capacity;
            mData[mEnd] = 0;
        }
        return mData + mEnd;
    }

    bool WebSocketBuffer::append(void const* data, std::size_t size)
    {
        // An unused buffer has no block, so prepare(0) would give null and look like a failure.
        if (!size)
            return true;
        unsigned char* at = prepare(size);
        if (!at)
            return false;
        std::memcpy(at, data, size);
        commit(size);
        return true;
    }

    bool WebSocketBuffer::append(char const* text)
    {
        return append(text, std::strlen(text));
    }

    void WebSocketBuffer::consume(std::size_t size)
    {
        if (size >= mEnd - mStart)
            mStart = mEnd = 0;
        else
            mStart += size;
        if (mData)
            mData[mEnd] = 0;
    }

    void WebSocketBuffer::swap(WebSocketBuffer& other)
    {
        std::swap(mData, other.mData);
        std::swap(mStart, other.mStart);
        std::swap(mEnd, other.mEnd);
        std::swap(mCapacity, other.mCapacity);
    }
} // namespace Quarnel::Tarvex::Internal
