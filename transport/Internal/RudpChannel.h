#pragma once

#include <cstddef>

#include "transport/Internal/RudpCommand.h"

namespace Quarnel::Tarvex::Internal
{
    // An ordered list of commands in one pooled block. Elements move instead of being deep-copied
    // when the list grows or shifts, it grows geometrically, and taking from the front is O(1):
    // large messages queue hundreds of fragments at once and a busy channel thousands of commands,
    // and per-element copies or shifts would cost quadratic time.
    class RudpCommandQueue
    {
    public:
        RudpCommandQueue() = default;
        RudpCommandQueue(RudpCommandQueue const& other);
        RudpCommandQueue& operator=(RudpCommandQueue const& other);
        ~RudpCommandQueue();

        unsigned int getSize() const { return mSize; }
        bool isEmpty() const { return mSize == 0; }
        RudpCommand& operator[](unsigned int index) { return mpData[mStart + index]; }
        RudpCommand const& operator[](unsigned int index) const { return mpData[mStart + index]; }

        RudpCommand& addElement(RudpCommand const& command);
        RudpCommand& addElement(RudpCommand&& command);
        void removeElementAt(unsigned int index);
        // Removes the first count elements (all of them when count exceeds the size).
        void removeFirst(unsigned int count);
        void removeAllElements();

        // Moves the last element to its place in ascending order of its reliable (or unreliable)
        // sequence number: right after the last element, scanning from the end, whose number is smaller.
        void sortLastElement(bool byReliable);
        // In a queue sorted by that number: the index of the command with it, or -1.
        int findSorted(int number, bool byReliable) const;

        // A queue that counts what it holds adds the cost of every command it takes to *held and
        // takes it off again wherever the command leaves; the payload of a command it holds changes
        // only through the two calls below. Copies of the queue count nothing.
        void countInto(std::size_t* held) { mpHeld = held; }
        static std::size_t heldCost(RudpCommand const& command)
        {
            return sizeof(RudpCommand) +
                   static_cast<std::size_t>(command.getPayloadLength() > 0 ? command.getPayloadLength() : 0);
        }
        unsigned char* takePayloadAt(unsigned int index);
        void setPayloadAt(unsigned int index, unsigned char const* payload, int payloadLength);

    private:
        void reserve(unsigned int capacity);
        void countOut(RudpCommand const& command)
        {
            if (mpHeld)
                *mpHeld -= heldCost(command);
        }

        RudpCommand* mpData = nullptr;
        unsigned int mStart = 0; // elements live at mStart .. mStart + mSize - 1
        unsigned int mSize = 0;
        unsigned int mCapacity = 0;
        std::size_t* mpHeld = nullptr;
    };

    // One channel of a peer: four command queues and four sequence counters.
    class RudpChannel
    {
    public:
        explicit RudpChannel(unsigned char channelNumber);
        ~RudpChannel() = default;

        unsigned char getChannelNumber() const { return mChannelNumber; }

        // First command of the incoming reliable (unreliable) queue with that number, or null.
        RudpCommand* getReliableCommandFromQueue(int reliableSequenceNumber);
        RudpCommand* getUnreliableCommandFromQueue(int unreliableSequenceNumber);
        bool removeReliableCommandFromQueue(int reliableSequenceNumber);
        bool removeUnreliableCommandFromQueue(int unreliableSequenceNumber);

        void clearAll();
        // The incoming queues count what they hold into *held.
        void countIncomingInto(std::size_t* held)
        {
            incomingReliableCommands.countInto(held);
            incomingUnreliableCommands.countInto(held);
        }

        RudpCommandQueue incomingReliableCommands;
        RudpCommandQueue incomingUnreliableCommands;
        RudpCommandQueue outgoingReliableCommands;
        RudpCommandQueue outgoingUnreliableCommands;
        int incomingReliableSequenceNumber = 0;
        int incomingUnreliableSequenceNumber = 0;
        int outgoingReliableSequenceNumber = 0;
        int outgoingUnreliableSequenceNumber = 0;

    private:
        unsigned char mChannelNumber;
    };
} // namespace Quarnel::Tarvex::Internal
