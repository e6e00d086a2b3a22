/*
 * Connects the punch-through engine with the matchmaking client and its listener. Outgoing relay
 * data from the engine is raised as a room event through the client, while connection results and
 * received packets go on to the listener. The engine exists only after a successful initPuncher,
 * and the calls that need it test the pointer first, so they may be made before that and then fail
 * or do nothing.
 */
#include "matchmaking/Internal/PuncherClient.h"

#include "common/Deserializer.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/Listener.h"
#include "matchmaking/RaiseEventOptions.h"

namespace Quarnel::Brannic::Internal
{
    using Common::JVector;
    using namespace Common::DebugLevel;

    namespace
    {
        // Event code that marks a room event as relay data of the engine; players who relay to
        // each other have to agree on it.
        constexpr unsigned char PUNCH_RELAY_EVENT = 220;
    }

    // Creates no engine yet. The client, listener and logger are kept as references, so they must
    // outlive this object.
    PuncherClient::PuncherClient(Client& client, Listener& listener, Common::Logger const& logger,
                                 unsigned char serializationProtocol)
        : mClient(client), mListener(listener), mLogger(logger), mSerializationProtocol(serializationProtocol)
    {
    }

    PuncherClient::~PuncherClient()
    {
        destroyPuncher();
    }

    // Resetting the pointer matters: the other methods read null as "no engine", and initPuncher
    // and the destructor both come through here, so a stale pointer would be released twice.
    void PuncherClient::destroyPuncher()
    {
        Common::MemoryManagement::deallocate(mpPuncher);
        mpPuncher = nullptr;
    }

    // Asks the client on each call instead of keeping the number, so a changed player number is
    // picked up.
    int PuncherClient::getLocalID()
    {
        return mClient.getLocalPlayer().getNumber();
    }

    // Empty data is refused with false before an event is built. Otherwise the result is that of
    // raiseRelayEvent.
    bool PuncherClient::sendRelay(bool reliable, JVector<unsigned char> const& data, JVector<int> const& targets)
    {
        if (!data.getSize())
            return false;
        // Channel 0, no caching, receiver group 0, no interest group or web flags, not encrypted.
        RaiseEventOptions options;
        // Targets are set only when there are some: for players 2 and 5 the options get that array
        // with count 2, and for an empty list they keep their default.
        if (targets.getSize())
            options.setTargetPlayers(targets.getCArray(), static_cast<int>(targets.getSize()));
        return mClient.raiseRelayEvent(reliable,
                                       Common::ValueObject<unsigned char const*>(data.getCArray(),
                                                                                 static_cast<int>(data.getSize())),
                                       PUNCH_RELAY_EVENT, options);
    }

    void PuncherClient::onDirectConnectionEstablished(int remoteID)
    {
        mListener.onDirectConnectionEstablished(remoteID);
    }

    void PuncherClient::onDirectConnectionFailedToEstablish(int remoteID)
    {
        mListener.onDirectConnectionFailedToEstablish(remoteID);
    }

    // The listener is called once for each packet, even an empty or unreadable one, and then gets
    // an empty object.
    void PuncherClient::onReceiveDirect(JVector<unsigned char> const& packet, int remoteID, bool relay)
    {
        // Bytes from another player: the reader is bounded; whatever it cannot read arrives empty.
        Common::Object message;
        if (packet.getSize())
        {
            Common::Deserializer reader(packet.getCArray(), packet.getSize(), mSerializationProtocol);
            if (!reader.pop(message))
            {
                QL_LOG(mLogger, WARNINGS, L"direct message of %u bytes from player %d could not be read",
                       packet.getSize(), remoteID);
                // Drops whatever the failed read may have left in the object, so the listener
                // never sees half a message.
                message = Common::Object();
            }
        }
        mListener.onDirectMessage(message, remoteID, relay);
    }

    // The old engine goes first, so after a false result there is none at all, not the previous
    // one.
    bool PuncherClient::initPuncher()
    {
        destroyPuncher();
        mpPuncher = Common::MemoryManagement::allocate<Tarvex::Punchthrough::Puncher>(this, mLogger);
        // The null test must come before init, as the allocation may yield no object.
        if (mpPuncher && mpPuncher->init(this))
        {
            QL_LOG(mLogger, INFO, L"Puncher init OK");
            return true;
        }
        QL_LOG(mLogger, ERRORS, L"Failed to init Puncher");
        destroyPuncher();
        return false;
    }

    // True means only that the engine accepted the start; the outcome arrives later through the
    // two connection callbacks.
    bool PuncherClient::startPunch(int playerNr)
    {
        if (!mpPuncher)
        {
            QL_LOG(mLogger, ERRORS, L"startPunch: puncher is not initialized");
            return false;
        }
        // The engine does not know who it is: a punch to ourselves would only waste probes.
        if (playerNr == getLocalID())
        {
            QL_LOG(mLogger, WARNINGS, L"startPunch: player %d is the local player, no punch", playerNr);
            return false;
        }
        if (mpPuncher->startPunch(playerNr))
        {
            QL_LOG(mLogger, ALL, L"punch started with player %d", playerNr);
            return true;
        }
        QL_LOG(mLogger, ERRORS, L"punch start failed with player %d", playerNr);
        return false;
    }

    // Without an engine the result is 0; otherwise the engine's own return value is passed on
    // unchanged.
    int PuncherClient::sendDirect(JVector<unsigned char> const& buffer, JVector<int> const& targets, bool fallbackRelay)
    {
        if (!mpPuncher)
        {
            QL_LOG(mLogger, ERRORS, L"puncher is not initialized");
            return 0;
        }
        return mpPuncher->sendDirect(buffer, targets, fallbackRelay);
    }

    bool PuncherClient::sendDirect(JVector<unsigned char> const& buffer, int target, bool fallbackRelay)
    {
        if (!mpPuncher)
        {
            QL_LOG(mLogger, ERRORS, L" puncher is not initialized");
            return false;
        }
        return mpPuncher->sendDirect(buffer, target, fallbackRelay);
    }

    // Does nothing without an engine, so the caller can run it regularly without checking
    // hasPuncher.
    void PuncherClient::service()
    {
        if (mpPuncher)
            mpPuncher->service();
    }

    // Hands relay bytes that came in from player remoteID to the engine; false also covers the
    // case that no engine exists.
    bool PuncherClient::processRelayPackage(JVector<unsigned char> const& packet, int remoteID)
    {
        return mpPuncher ? mpPuncher->processRelayPackage(packet, remoteID) : false;
    }
} // namespace Quarnel::Brannic::Internal
