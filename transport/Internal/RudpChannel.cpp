/*
 * Stores commands in a movable window inside one raw block and gives a channel sorted lookup over
 * its queues. Elements are built by placement new and destroyed by hand; removal from the front
 * only advances mStart, and addElement reclaims that room through reserve when the end of the
 * block is reached. The binary searches work only on a queue kept in order, which means calling
 * sortLastElement after an add that may be out of order, with the same key as the later lookup.
 * When a counter is attached through countInto, each add, removal and payload change through the
 * queue adjusts it.
 */
#include "transport/Internal/RudpChannel.h"

#include <new>
#include <utility>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;

    RudpCommandQueue::RudpCommandQueue(RudpCommandQueue const& other)
    {
        *this = other;
    }

    // Copies the commands but not mpHeld: this queue keeps its own counter, which drops for the
    // old elements and rises for the new ones.
    RudpCommandQueue& RudpCommandQueue::operator=(RudpCommandQueue const& other)
    {
        if (this == &other)
            return *this;
        removeAllElements();
        reserve(other.mSize);
        for (unsigned int i = 0; i < other.mSize; ++i)
            addElement(other[i]);
        return *this;
    }

    // Elements still held are taken off the counter here, so a counter given to countInto must
    // outlive the queue.
    RudpCommandQueue::~RudpCommandQueue()
    {
        removeAllElements();
        QL_FREE(mpData);
    }

    // Also closes the gap at the front: with mStart above 0 it moves the elements to a new block
    // even when the capacity is already enough. References and pointers to elements are invalid
    // afterwards.
    void RudpCommandQueue::reserve(unsigned int capacity)
    {
        if (capacity <= mCapacity && mStart == 0)
            return;
        if (capacity < mSize)
            capacity = mSize;
        auto* data = static_cast<RudpCommand*>(QL_MALLOC(sizeof(RudpCommand) * (capacity ? capacity : 1)));
        // Thrown before any element has moved, so the queue is unchanged when memory runs out.
        if (!data)
            throw std::bad_alloc();
        for (unsigned int i = 0; i < mSize; ++i)
        {
            ::new (static_cast<void*>(data + i)) RudpCommand(std::move(mpData[mStart + i]));
            // The moved-from command is still a live object in raw storage, and QL_FREE runs no
            // destructors.
            mpData[mStart + i].~RudpCommand();
        }
        QL_FREE(mpData);
        mpData = data;
        mCapacity = capacity ? capacity : 1;
        mStart = 0;
    }

    RudpCommand& RudpCommandQueue::addElement(RudpCommand const& command)
    {
        // The copy is complete before the block can be replaced, so command may be an element of
        // this same queue.
        return addElement(RudpCommand(command));
    }

    RudpCommand& RudpCommandQueue::addElement(RudpCommand&& command)
    {
        // The window has reached the end of the block. With capacity 8 and mStart 4 the four
        // elements move to the front of a new block of 8; with mStart 3 the capacity doubles to
        // 16. An empty queue starts at 4.
        if (mStart + mSize == mCapacity)
        {
            // Reuse the room freed at the front when it is at least half the block.
            unsigned int capacity =
                mStart >= mCapacity / 2 && mStart > 0 ? mCapacity : (mCapacity < 4 ? 4 : mCapacity * 2);
            reserve(capacity);
        }
        ::new (static_cast<void*>(mpData + mStart + mSize)) RudpCommand(std::move(command));
        RudpCommand& added = mpData[mStart + mSize++];
        // Measured on the stored element, since command has been moved from by now.
        if (mpHeld)
            *mpHeld += heldCost(added);
        return added;
    }

    // Hands the payload to the caller, who must free it; the command itself stays queued. Its cost
    // is taken off before the change and added back after it, because the cost depends on the
    // payload length.
    unsigned char* RudpCommandQueue::takePayloadAt(unsigned int index)
    {
        RudpCommand& command = (*this)[index];
        countOut(command);
        unsigned char* payload = command.takePayload();
        if (mpHeld)
            *mpHeld += heldCost(command);
        return payload;
    }

    void RudpCommandQueue::setPayloadAt(unsigned int index, unsigned char const* payload, int payloadLength)
    {
        RudpCommand& command = (*this)[index];
        countOut(command);
        command.setPayload(payload, payloadLength);
        if (mpHeld)
            *mpHeld += heldCost(command);
    }

    void RudpCommandQueue::removeElementAt(unsigned int index)
    {
        if (index >= mSize)
            return;
        if (index == 0)
        {
            removeFirst(1);
            return;
        }
        RudpCommand* base = mpData + mStart;
        // Must come before the shift, which overwrites this element and with it the length that
        // was counted.
        countOut(base[index]);
        for (unsigned int i = index + 1; i < mSize; ++i)
            base[i - 1] = std::move(base[i]);
        // After the shift the last slot holds only a moved-from command, which is destroyed as the
        // size shrinks.
        base[--mSize].~RudpCommand();
    }

    void RudpCommandQueue::removeFirst(unsigned int count)
    {
        if (count >= mSize)
        {
            removeAllElements();
            return;
        }
        for (unsigned int i = 0; i < count; ++i)
        {
            countOut(mpData[mStart + i]);
            mpData[mStart + i].~RudpCommand();
        }
        // No element moves; the freed slots stay unused until addElement or reserve compacts the
        // block.
        mStart += count;
        mSize -= count;
    }

    // Keeps the block and its capacity for reuse, and starts the window at the front again.
    void RudpCommandQueue::removeAllElements()
    {
        for (unsigned int i = 0; i < mSize; ++i)
        {
            countOut(mpData[mStart + i]);
            mpData[mStart + i].~RudpCommand();
        }
        mSize = 0;
        mStart = 0;
    }

    namespace
    {
        int keyOf(RudpCommand const& c, bool byReliable)
        {
            return byReliable ? c.reliableSequenceNumber : c.unreliableSequenceNumber;
        }
    } // namespace

    // Only the last element may be out of place. For 1, 3, 5, 4 the search ends at index 2, the 5
    // moves up and the queue reads 1, 3, 4, 5. A number equal to existing ones goes in front of
    // them. The counter needs no change, as the same commands stay held.
    void RudpCommandQueue::sortLastElement(bool byReliable)
    {
        if (mSize < 2)
            return;
        RudpCommand* base = mpData + mStart;
        int value = keyOf(base[mSize - 1], byReliable);
        // In-order arrivals, the common case, already stand in place.
        if (keyOf(base[mSize - 2], byReliable) < value)
            return;
        // Binary search for the first element not smaller: the rest of the queue is sorted.
        unsigned int low = 0, high = mSize - 1;
        while (low < high)
        {
            unsigned int mid = low + (high - low) / 2;
            if (keyOf(base[mid], byReliable) < value)
                low = mid + 1;
            else
                high = mid;
        }
        unsigned int position = low;
        if (position == mSize - 1)
            return;
        // Held aside because the first step of the shift overwrites the last slot.
        RudpCommand last(std::move(base[mSize - 1]));
        for (unsigned int i = mSize - 1; i > position; --i)
            base[i] = std::move(base[i - 1]);
        base[position] = std::move(last);
    }

    int RudpCommandQueue::findSorted(int number, bool byReliable) const
    {
        RudpCommand const* base = mpData + mStart;
        // A number above the last one, the common case for a new arrival, is not there.
        if (mSize == 0 || keyOf(base[mSize - 1], byReliable) < number)
            return -1;
        unsigned int low = 0, high = mSize;
        while (low < high)
        {
            unsigned int mid = low + (high - low) / 2;
            if (keyOf(base[mid], byReliable) < number)
                low = mid + 1;
            else
                high = mid;
        }
        // The search stops at the first element not smaller, which may be a larger one: looking
        // for 4 in 1, 3, 5 ends at the 5 and gives -1. Among duplicates the first is found.
        return low < mSize && keyOf(base[low], byReliable) == number ? static_cast<int>(low) : -1;
    }

    RudpChannel::RudpChannel(unsigned char channelNumber) : mChannelNumber(channelNumber) {}

    // The incoming queues are kept sorted by their numbers, so lookups search by halves.
    RudpCommand* RudpChannel::getReliableCommandFromQueue(int number)
    {
        int i = incomingReliableCommands.findSorted(number, true);
        // Points into the queue's block, so it must not be kept across an add, a removal or a
        // sort.
        return i < 0 ? nullptr : &incomingReliableCommands[static_cast<unsigned int>(i)];
    }

    RudpCommand* RudpChannel::getUnreliableCommandFromQueue(int number)
    {
        int i = incomingUnreliableCommands.findSorted(number, false);
        return i < 0 ? nullptr : &incomingUnreliableCommands[static_cast<unsigned int>(i)];
    }

    // Removes one command at most; a duplicate with the same number would stay. False means the
    // number was not queued.
    bool RudpChannel::removeReliableCommandFromQueue(int number)
    {
        int i = incomingReliableCommands.findSorted(number, true);
        if (i < 0)
            return false;
        incomingReliableCommands.removeElementAt(static_cast<unsigned int>(i));
        return true;
    }

    bool RudpChannel::removeUnreliableCommandFromQueue(int number)
    {
        int i = incomingUnreliableCommands.findSorted(number, false);
        if (i < 0)
            return false;
        incomingUnreliableCommands.removeElementAt(static_cast<unsigned int>(i));
        return true;
    }

    // Empties the queues but leaves the four sequence counters as they are. The held-bytes counter
    // falls through the incoming queues.
    void RudpChannel::clearAll()
    {
        incomingReliableCommands.removeAllElements();
        incomingUnreliableCommands.removeAllElements();
        outgoingReliableCommands.removeAllElements();
        outgoingUnreliableCommands.removeAllElements();
    }
} // namespace Quarnel::Tarvex::Internal
