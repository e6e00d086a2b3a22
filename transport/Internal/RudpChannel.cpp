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

    RudpCommandQueue& RudpCommandQueue::operator=(RudpCommandQueue const& other)
    {
        if (this == &other)
            return *this;
        removeAllElements();
        reserve(other.mSize);
        for (unsigned int i = 0; i < other.mSize; ++i)
            addElement(other.mpData[i]);
        return *this;
    }

    RudpCommandQueue::~RudpCommandQueue()
    {
        removeAllElements();
        QL_FREE(mpData);
    }

    void RudpCommandQueue::reserve(unsigned int capacity)
    {
        if (capacity <= mCapacity)
            return;
        auto* data = static_cast<RudpCommand*>(QL_MALLOC(sizeof(RudpCommand) * capacity));
        if (!data)
            throw std::bad_alloc();
        for (unsigned int i = 0; i < mSize; ++i)
        {
            ::new (static_cast<void*>(data + i)) RudpCommand(std::move(mpData[i]));
            mpData[i].~RudpCommand();
        }
        QL_FREE(mpData);
        mpData = data;
        mCapacity = capacity;
    }

    RudpCommand& RudpCommandQueue::addElement(RudpCommand const& command)
    {
        return addElement(RudpCommand(command));
    }

    RudpCommand& RudpCommandQueue::addElement(RudpCommand&& command)
    {
        if (mSize == mCapacity)
            reserve(mCapacity < 4 ? 4 : mCapacity * 2);
        ::new (static_cast<void*>(mpData + mSize)) RudpCommand(std::move(command));
        return mpData[mSize++];
    }

    void RudpCommandQueue::removeElementAt(unsigned int index)
    {
        if (index >= mSize)
            return;
        for (unsigned int i = index + 1; i < mSize; ++i)
            mpData[i - 1] = std::move(mpData[i]);
        mpData[--mSize].~RudpCommand();
    }

    void RudpCommandQueue::removeFirst(unsigned int count)
    {
        if (count >= mSize)
        {
            removeAllElements();
            return;
        }
        if (count == 0)
            return;
        for (unsigned int i = count; i < mSize; ++i)
            mpData[i - count] = std::move(mpData[i]);
        for (unsigned int i = mSize - count; i < mSize; ++i)
            mpData[i].~RudpCommand();
        mSize -= count;
    }

    void RudpCommandQueue::removeAllElements()
    {
        for (unsigned int i = 0; i < mSize; ++i)
            mpData[i].~RudpCommand();
        mSize = 0;
    }

    void RudpCommandQueue::sortLastElement(bool byReliable)
    {
        if (mSize < 2)
            return;
        auto key = [byReliable](RudpCommand const& c)
        { return byReliable ? c.reliableSequenceNumber : c.unreliableSequenceNumber; };
        int value = key(mpData[mSize - 1]);
        unsigned int position = mSize - 1;
        while (position > 0 && key(mpData[position - 1]) >= value)
            --position;
        if (position == mSize - 1)
            return;
        RudpCommand last(std::move(mpData[mSize - 1]));
        for (unsigned int i = mSize - 1; i > position; --i)
            mpData[i] = std::move(mpData[i - 1]);
        mpData[position] = std::move(last);
    }

    RudpChannel::RudpChannel(unsigned char channelNumber) : mChannelNumber(channelNumber) {}

    namespace
    {
        template <typename Key> int findIn(RudpCommandQueue const& queue, int number, Key key)
        {
            for (unsigned int i = 0; i < queue.getSize(); ++i)
                if (key(queue[i]) == number)
                    return static_cast<int>(i);
            return -1;
        }
        int reliableOf(RudpCommand const& c)
        {
            return c.reliableSequenceNumber;
        }
        int unreliableOf(RudpCommand const& c)
        {
            return c.unreliableSequenceNumber;
        }
    } // namespace

    RudpCommand* RudpChannel::getReliableCommandFromQueue(int number)
    {
        int i = findIn(incomingReliableCommands, number, reliableOf);
        return i < 0 ? nullptr : &incomingReliableCommands[static_cast<unsigned int>(i)];
    }

    RudpCommand* RudpChannel::getUnreliableCommandFromQueue(int number)
    {
        int i = findIn(incomingUnreliableCommands, number, unreliableOf);
        return i < 0 ? nullptr : &incomingUnreliableCommands[static_cast<unsigned int>(i)];
    }

    bool RudpChannel::removeReliableCommandFromQueue(int number)
    {
        int i = findIn(incomingReliableCommands, number, reliableOf);
        if (i < 0)
            return false;
        incomingReliableCommands.removeElementAt(static_cast<unsigned int>(i));
        return true;
    }

    bool RudpChannel::removeUnreliableCommandFromQueue(int number)
    {
        int i = findIn(incomingUnreliableCommands, number, unreliableOf);
        if (i < 0)
            return false;
        incomingUnreliableCommands.removeElementAt(static_cast<unsigned int>(i));
        return true;
    }

    void RudpChannel::clearAll()
    {
        incomingReliableCommands.removeAllElements();
        incomingUnreliableCommands.removeAllElements();
        outgoingReliableCommands.removeAllElements();
        outgoingUnreliableCommands.removeAllElements();
    }
} // namespace Quarnel::Tarvex::Internal
