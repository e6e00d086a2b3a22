#pragma once

#include "transport/Internal/PeerBase.h"
#include "transport/Internal/RudpChannel.h"
#include "transport/Internal/RudpCommand.h"

namespace Quarnel::Tarvex::Internal
{
    // The reliable-UDP body of the connection base: messages travel as commands in datagrams of at
    // most 1200 bytes, with per-channel ordering, acknowledgements, resends and fragments.
    class RudpPeer : public PeerBase
    {
    public:
        // Reliable commands further ahead of the last dispatched one than this are neither stored
        // nor acknowledged (the sender resends them once the window has moved), so a flood of
        // far-future numbers cannot grow the incoming queues. Bounds a message to about 4.7 MB.
        static constexpr int RECEIVE_WINDOW = 4096;
        // Unreliable commands waiting on a channel beyond this push out the oldest.
        static constexpr unsigned int MAX_INCOMING_UNRELIABLE = 4096;
        // What the incoming queues of all channels together may hold, commands and payloads, before
        // commands that cannot be dispatched next are no longer stored (reliable ones are not
        // acknowledged either, so the sender resends them once room is made). Beyond it only the
        // next reliable command of each channel, the fragments of one channel's next message
        // (one message at a time) and an unreliable command that can be dispatched at once in place
        // of its channel's oldest are stored: the queues hold at most this, one message and two
        // commands per channel, where without it they could be made to hold about 200 MB.
        static constexpr std::size_t MAX_INCOMING_BYTES = 16u << 20;

        RudpPeer(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
                 unsigned char connectionProtocol);
        ~RudpPeer() override;

        void onConnect(int error) override;
        void onReceiveData(unsigned char* data, int size, int error) override;

        using PeerBase::connect;
        bool connect(Common::JString const& address, Common::JString const& appID, Common::Object const& customData,
                     bool useBackgroundSendReceiveThread) override;
        void disconnect() override;
        bool sendOutgoingCommands() override;
        bool sendAcksOnly() override;
        bool dispatchIncomingCommands() override;
        void fetchServerTimestamp() override;
        int getIncomingReliableCommandsCount() const override;
        int getQueuedIncomingCommands() const override;
        int getQueuedOutgoingCommands() const override;
        void cleanup() override;
        void reset() override;
        void send(unsigned char commandType, unsigned char* data, unsigned int size, unsigned char channelID) override;
        void clearAllQueues() override;
        TarvexConnect* allocateConnection(Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                          bool useBackgroundSendReceiveThread) const override;
        Common::JVector<unsigned char> generatePingBytes() override;
        bool getIsConnectionSecure() const override { return mConnectionSecure; }
        int getResentReliableCommands() const override { return mResentReliableCommands; }
        // Bytes the incoming queues of all channels hold (commands and their payloads).
        std::size_t getIncomingBytes() const { return mIncomingBytes; }

        void setTimeSource(TimeSource source) override;

        RudpChannel* getChannel(unsigned char channelID) const;
        int getMaxUnfragmentedLength(unsigned char commandType) const;
        int getFragmentLength() const;
        // The datagram size after sealing when the connection is secure, else size. Out of line in
        // every build, so no inline body differs between builds.
        int calculateEncryptedSize(int size) const;
        static unsigned int calculateCRC(unsigned char const* data, int size);
        bool getDidReconnectAttempt() const;
        void setTimeOfLastReconnectAttempt();
        unsigned int getSentReliableCommandsCount() const { return mSentReliableCommands.getSize(); }
        unsigned int getOutgoingAcknowledgementsCount() const { return mOutgoingAcknowledgements.getSize(); }
        bool getCRCRequired() const { return mCRCRequired; }

    protected:
        void queueOutgoingReliableCommand(RudpCommand& command);
        void queueOutgoingUnreliableCommand(RudpCommand& command);
        bool sendInFragments(unsigned char commandType, unsigned char* data, unsigned int size,
                             unsigned char channelID);
        int serializeToBuffer(RudpCommandQueue& queue);
        bool serializeCommandToBuffer(RudpCommand& command, bool isResend);
        bool resendDueCommands(int& leftCount);
        void sendDataInternal();
        void sendDataEncrypted();
        void sendToSocket();
        void copyCommandToBuffer(unsigned char* destination, unsigned char const* source, int size);
        void queueSentCommand(RudpCommand const& command, bool isResend);

        void execute(RudpCommand& command);
        bool queueIncomingCommand(RudpCommand const& command);
        // The same, moving the command (and its payload) into the queue when it is stored.
        bool queueIncomingCommand(RudpCommand&& command);
        void queueOutgoingAcknowledgement(RudpCommand const& ack);
        void queueOutgoingAcknowledgement(RudpCommand&& ack);
        bool removeSentReliableCommand(int reliableSequenceNumber, int channel, RudpCommand& removed);
        bool dispatchCommand(RudpCommandQueue& queue, unsigned int index);
        bool assembleFragments(RudpChannel& channel, RudpCommand& first);
        void applyRandomizedSequenceNumbers();

    private:
        template <typename Command> bool storeIncomingCommand(Command&& command);
        template <typename Command> void storeOutgoingAcknowledgement(Command&& ack);
        // The same search; the command moves into *removed and its type goes to *removedType,
        // each only when given.
        bool removeSentReliableCommand(int reliableSequenceNumber, int channel, RudpCommand* removed,
                                       int* removedType);
        // Queues a message command made by send and counts it.
        void queueMessageCommand(RudpCommand& command);
        void freeChannels();
        void prepareDatagram();
        bool isTimeoutByAge();

        RudpCommandQueue mOutgoingAcknowledgements;
        RudpCommandQueue mSentReliableCommands;
        RudpChannel** mpChannels = nullptr;
        unsigned char* mpDatagram = nullptr;
        int mWritePosition = 0;
        unsigned char mCommandCount = 0;
        int mResentReliableCommands = 0;
        int mTime = 0;
        // The clock read once per received datagram, for everything its commands time-stamp.
        int mReceiveNow = 0;
        int mNextResendCheckTime = 0;
        int mServerSentTime = 0;
        int mDisconnectStartTime = 0;
        int mTimeOfLastReconnectAttempt = 0;
        bool mCRCRequired = false;
        bool mConnectionSecure = false;
        // Grows with every reset, so a receive loop notices when a callback started a new connection.
        unsigned int mConnectionEpoch = 0;
        // When the oldest sent reliable command can first exceed the disconnect timeout (valid
        // while mAgeCheckValid and the timeout is still mAgeCheckTimeout).
        // False only while every channel's outgoing queues are known to be empty.
        bool mOutgoingQueued = false;
        // False only while every channel's incoming queues are known to be empty.
        bool mIncomingQueued = false;
        bool mAgeCheckValid = false;
        int mAgeCheckTimeout = 0;
        int mNextAgeCheckTime = 0;
        // Set while the current execute refused a reliable command for the receive window.
        bool mRefusedForWindow = false;
        // Whether a command may be stored with the incoming queues at their byte limit.
        bool admitOverIncomingLimit(RudpChannel& channel, RudpCommand const& command);
        std::size_t mIncomingBytes = 0;
        // The channel whose next message may grow past the byte limit, -1 for none.
        int mOverLimitChannel = -1;
        unsigned int mIncomingLimitRefusals = 0;
    };
} // namespace Quarnel::Tarvex::Internal
