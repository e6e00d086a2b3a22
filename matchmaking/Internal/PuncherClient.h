#pragma once

#include "common/Containers/JVector.h"
#include "common/Logger.h"
#include "transport/Punchthrough/PunchListener.h"
#include "transport/Punchthrough/Puncher.h"
#include "transport/Punchthrough/RelayClient.h"

namespace Quarnel::Brannic
{
    class Client;
    class Listener;
} // namespace Quarnel::Brannic

namespace Quarnel::Brannic::Internal
{
    // The client's bridge to the punch-through engine: the engine's relay (its messages travel as
    // room event 220) and its listener (results and received messages go to the client's listener).
    class PuncherClient : public Tarvex::Punchthrough::RelayClient, public Tarvex::Punchthrough::PunchListener
    {
    public:
        PuncherClient(Client& client, Listener& listener, Common::Logger const& logger,
                      unsigned char serializationProtocol);
        ~PuncherClient() override;
        PuncherClient(PuncherClient const&) = delete;
        PuncherClient& operator=(PuncherClient const&) = delete;

        // RelayClient
        int getLocalID() override;
        bool sendRelay(bool reliable, Common::JVector<unsigned char> const& data,
                       Common::JVector<int> const& targets) override;
        // PunchListener
        void onDirectConnectionEstablished(int remoteID) override;
        void onDirectConnectionFailedToEstablish(int remoteID) override;
        void onReceiveDirect(Common::JVector<unsigned char> const& packet, int remoteID, bool relay) override;

        // Replaces the engine by a fresh one; a failed one is discarded. True when an engine exists.
        bool initPuncher();
        bool startPunch(int playerNr);
        int sendDirect(Common::JVector<unsigned char> const& buffer, Common::JVector<int> const& targets,
                       bool fallbackRelay);
        bool sendDirect(Common::JVector<unsigned char> const& buffer, int target, bool fallbackRelay);
        void service();
        bool processRelayPackage(Common::JVector<unsigned char> const& packet, int remoteID);

        bool hasPuncher() const { return mpPuncher != nullptr; }
        Tarvex::Punchthrough::Puncher* getPuncher() { return mpPuncher; }

    private:
        void destroyPuncher();

        Tarvex::Punchthrough::Puncher* mpPuncher = nullptr;
        Client& mClient;
        Listener& mListener;
        Common::Logger const& mLogger;
        unsigned char mSerializationProtocol;
    };
} // namespace Quarnel::Brannic::Internal
