#pragma once

// The WebSocket connection's outgoing messages, oldest first. Taking the oldest moves no other
// entry: the taken ones are dropped in one go once they are the larger part, so a backlog of n
// messages costs O(n) to drain, not O(n^2).

#include "common/Containers/JVector.h"

namespace Quarnel::Tarvex::Internal
{
    class WebSocketSendQueue
    {
    public:
        WebSocketSendQueue() = default;
        WebSocketSendQueue(WebSocketSendQueue const&) = delete;
        WebSocketSendQueue& operator=(WebSocketSendQueue const&) = delete;
        ~WebSocketSendQueue() { clear(); }
        // Takes over a message made with allocate<JVector<unsigned char>>.
        void push(Common::JVector<unsigned char>* message) { mItems.addElement(message); }
        // The oldest message (the caller frees it with deallocate), or null.
        Common::JVector<unsigned char>* take();
        void clear();
        unsigned int size() const { return mItems.getSize() - mHead; }

    private:
        Common::JVector<Common::JVector<unsigned char>*> mItems{0, 1};
        unsigned int mHead = 0;
    };
} // namespace Quarnel::Tarvex::Internal
