#pragma once

#include <cstddef>

#include "common/Helpers/SharedPointer.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    // One received WebSocket message: immutable bytes in a count-prefixed array that goes with the
    // last holder. Handed on by shared pointer, so the bytes are never copied again.
    class WebSocketMessage
    {
    public:
        // Takes over array (count-prefixed, at least size bytes).
        WebSocketMessage(unsigned char* array, std::size_t size) : mpData(array), mSize(size) {}
        ~WebSocketMessage() { Common::MemoryManagement::deallocateArray(mpData); }
        WebSocketMessage(WebSocketMessage const&) = delete;
        WebSocketMessage& operator=(WebSocketMessage const&) = delete;

        unsigned char const* getData() const { return mpData; }
        std::size_t getSize() const { return mSize; }

    private:
        unsigned char* mpData;
        std::size_t mSize;
    };

    using WebSocketMessagePointer = Common::Helpers::SharedPointer<WebSocketMessage>;
} // namespace Quarnel::Tarvex::Internal
