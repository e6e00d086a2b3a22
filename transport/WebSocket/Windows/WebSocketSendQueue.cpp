/*
 * Hands out messages by moving a head index over the vector and now and then compacts it. It has
 * no lock of its own, so calls from several threads must be serialised by the caller.
 */
#include "transport/WebSocket/Windows/WebSocketSendQueue.h"

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JVector;

    JVector<unsigned char>* WebSocketSendQueue::take()
    {
        if (mHead >= mItems.getSize())
            return nullptr;
        JVector<unsigned char>* message = mItems[mHead];
        mItems[mHead] = nullptr;
        ++mHead;
        if (mHead == mItems.getSize())
        {
            mItems.removeAllElements();
            mHead = 0;
        }
        else if (mHead >= 64 && 2 * mHead >= mItems.getSize())
        {
            // The rest moves to the front in place; the freed tail is dropped from the end.
            unsigned int const rest = mItems.getSize() - mHead;
            // With 100 entries the 64th take moves the 36 left. No more than mHead entries move,
            // so earlier takes pay for it.
            for (unsigned int i = 0; i < rest; ++i)
                mItems[i] = mItems[mHead + i];
            while (mItems.getSize() > rest)
                mItems.removeElementAt(mItems.getSize() - 1);
            mHead = 0;
        }
        return message;
    }

    void WebSocketSendQueue::clear()
    {
        // Entries before mHead already belong to their takers.
        for (unsigned int i = mHead; i < mItems.getSize(); ++i)
            Common::MemoryManagement::deallocate(mItems[i]);
        mItems.removeAllElements();
        mHead = 0;
    }
} // namespace Quarnel::Tarvex::Internal
