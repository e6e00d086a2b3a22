#pragma once

#include "common/Containers/JVector.h"
#include "transport/Internal/Operation.h"
#include "transport/Internal/PeerBase.h"

namespace Quarnel::Tarvex::Internal
{
    // The stream body of the connection base, for TCP (protocol 1) and WebSocket (4, 5): no
    // commands or acknowledgements, one queue of ready-to-send messages, one of received ones, a
    // ping on a timer and an idle timeout.
    class TPeer : public PeerBase
    {
    public:
        // Template of the 7 bytes before every TCP frame's message; length and bytes 5-6 are filled in.
        static unsigned char const mTcpHeader[7];
        static constexpr int TCP_HEADER_SIZE = 7;
        static constexpr int TCP_PING_SIZE = 5;
        static constexpr int TCP_PING_REPLY_SIZE = 9;

        TPeer(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
              unsigned char connectionProtocol);
        ~TPeer() override;
        // The ping timer was read from the clock at construction: read it again from the new source.
        void setTimeSource(TimeSource source) override
        {
            PeerBase::setTimeSource(source);
            mTimeOfLastPing = now();
        }

        void onConnect(int error) override;
        void onReceiveData(unsigned char* data, int size, int error) override;
        using PeerBase::connect;
        bool connect(Common::JString const& address, Common::JString const& appID, Common::Object const& customData,
                     bool useBackgroundSendReceiveThread) override;
        void disconnect() override;
        void serviceBasic() override;
        bool sendOutgoingCommands() override;
        bool sendAcksOnly() override;
        bool dispatchIncomingCommands() override;
        void fetchServerTimestamp() override;
        int getIncomingReliableCommandsCount() const override;
        int getQueuedIncomingCommands() const override;
        int getQueuedOutgoingCommands() const override;
        void send(unsigned char commandType, unsigned char* data, unsigned int size, unsigned char channelID) override;
        bool serializeOperation(OperationRequest const* request, unsigned char** data, int* size, bool encrypt,
                                unsigned char messageType) override;
        void clearAllQueues() override;
        void readPingOpResponse(OperationResponse const* response) override;
        void initCallback() override;
        TarvexConnect* allocateConnection(Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                          bool useBackgroundSendReceiveThread) const override;
        Common::JVector<unsigned char> generatePingBytes() override;
        bool getIsConnectionSecure() const override;

        // The init frame as onConnect sends it.
        void sendInit();
        // Applies a 9-byte ping reply at buffer; size becomes 9 (0 for a null buffer).
        void readPingFromBuffer(unsigned char* buffer, int* size);
        void updateByPingTimes(int serverTime, int clientTime);

        bool getIsTCP() const { return mIsTCP; }

    private:
        void sendPing();

        Common::JVector<Operation> mOutgoingOperations;
        Common::JVector<Operation> mIncomingOperations;
        int mTimeOfLastPing;
        bool mIsTCP;
    };
} // namespace Quarnel::Tarvex::Internal
