// Raising room events, direct messages and the direct connections the room's direct mode asks for.
#include "common/MemoryManagement/Allocate.h"
#include "common/TypeCode.h"
#include "matchmaking/Client.h"
#include "matchmaking/Internal/PuncherClient.h"
#include "matchmaking/PropertyKeys.h"
#include "matchmaking/ReceiverGroup.h"

namespace Quarnel::Brannic
{
    using Common::JVector;
    using Common::Object;
    using namespace Common::DebugLevel;

    namespace
    {
        // Codes 200 to 255 are refused by opRaiseEvent, so 199 is the highest code an application
        // can raise through it.
        constexpr unsigned char FIRST_SERVER_EVENT_CODE = 200;
        constexpr unsigned char SENDER_KEY = 254;
    } // namespace

    // The code check comes before the room check in raiseEventInRoom, so code 200 raised outside a
    // room is reported as a reserved code and not as a missing room. Both cases return false and
    // send nothing.
    bool Client::opRaiseEvent(bool reliable, Object const& eventContent, unsigned char eventCode,
                              RaiseEventOptions const& options)
    {
        // Receivers treat these codes as the server's own (joins, leaves, property changes, tokens,
        // room lists, the punch relay): another player must never be able to raise them.
        if (eventCode >= FIRST_SERVER_EVENT_CODE)
        {
            QL_LOG(mLogger, ERRORS, L"event code %d is reserved for the server and can't be raised",
                   static_cast<int>(eventCode));
            return false;
        }
        return raiseEventInRoom(reliable, eventContent, eventCode, options);
    }

    // Skips the reserved-code check of opRaiseEvent, so that codes from 200 up can still go out
    // for the punch relay. The joined-room check applies all the same. Codes chosen by the
    // application must go through opRaiseEvent instead.
    bool Client::raiseRelayEvent(bool reliable, Object const& eventContent, unsigned char eventCode,
                                 RaiseEventOptions const& options)
    {
        return raiseEventInRoom(reliable, eventContent, eventCode, options);
    }

    // Shared last step of opRaiseEvent and raiseRelayEvent. Once the state is JOINED, the result
    // is the peer's own answer.
    bool Client::raiseEventInRoom(bool reliable, Object const& eventContent, unsigned char eventCode,
                                  RaiseEventOptions const& options)
    {
        if (getState() != ClientState::JOINED)
        {
            QL_LOG(mLogger, ERRORS, L"no gameroom is currently joined");
            return false;
        }
        return mpPeer->opRaiseEvent(reliable, eventContent, eventCode, options);
    }

    // Resolves the options to a list of player numbers and leaves the sending to the punch client,
    // whose result it returns. Outside a joined room the result is 0, because there is no player
    // list to resolve against.
    int Client::sendDirect(JVector<unsigned char> const& buffer, SendDirectOptions const& options)
    {
        if (getState() != ClientState::JOINED)
        {
            QL_LOG(mLogger, ERRORS, L"no gameroom is currently joined");
            return 0;
        }
        MutableRoom const& room = getCurrentlyJoinedRoom();
        JVector<int> targets;
        JVector<int> const& named = options.getTargetPlayers();
        // A non-empty list of named players wins over the receiver group. Numbers without a player
        // in the room are dropped: {2, 9} in a room without player 9 becomes {2}. If none are
        // left, the list stays empty and does not fall back to the group.
        if (named.getSize())
        {
            for (unsigned int i = 0; i < named.getSize(); ++i)
                if (room.getPlayerForNumber(named[i]))
                    targets.addElement(named[i]);
        }
        else if (options.getReceiverGroup() == ReceiverGroup::MASTER_CLIENT)
            targets.addElement(room.getMasterClientID());
        else if (options.getReceiverGroup() == ReceiverGroup::ALL || options.getReceiverGroup() == ReceiverGroup::OTHERS)
        {
            // ALL and OTHERS share one walk and differ only in the local player: with players 1,
            // 2, 3 in the list and local number 2, ALL gives 1, 2, 3 and OTHERS gives 1, 3.
            bool const others = options.getReceiverGroup() == ReceiverGroup::OTHERS;
            int const self = getLocalPlayer().getNumber();
            JVector<Player*> const& players = room.getPlayers();
            for (unsigned int i = 0; i < players.getSize(); ++i)
                if (players[i] && (!others || players[i]->getNumber() != self))
                    targets.addElement(players[i]->getNumber());
        }
        return mpPuncherClient->sendDirect(buffer, targets, options.getFallbackRelay());
    }

    bool Client::startPunch(int playerNr)
    {
        return mpPuncherClient->startPunch(playerNr);
    }

    // Who punches the joiner. The modes that include the joiner itself would start a punch to its
    // own number; PuncherClient::startPunch refuses those, so here they are simply skipped.
    void Client::punchOnJoin(int joiner)
    {
        unsigned char const mode = getCurrentlyJoinedRoom().getDirectMode();
        int const self = getLocalPlayer().getNumber();
        bool const master = getCurrentlyJoinedRoom().getMasterClientID() == self;
        bool punch = false;
        // With player 3 joining, a master with number 1 punches in all four modes, while player 2,
        // not being master, punches only in the two ALL_CLIENTS modes. An unlisted mode punches
        // nobody.
        switch (mode)
        {
        case DirectMode::ALL_CLIENTS: punch = joiner != self; break;
        case DirectMode::MASTER_ONLY: punch = master && joiner != self; break;
        case DirectMode::ALL_CLIENTS_AND_SELF: punch = true; break;
        case DirectMode::MASTER_AND_SELF: punch = master; break;
        default: break;
        }
        if (punch && joiner != self)
            mpPuncherClient->startPunch(joiner);
    }

    // The reverse direction of punchOnJoin: here the other clients punch the new master, and the
    // new master starts nothing itself. In the remaining modes the choice of who punches does not
    // depend on the master, so a change needs no new punch.
    void Client::punchOnMasterChange(int newMaster)
    {
        unsigned char const mode = getCurrentlyJoinedRoom().getDirectMode();
        int const self = getLocalPlayer().getNumber();
        if ((mode == DirectMode::MASTER_ONLY || mode == DirectMode::MASTER_AND_SELF) && newMaster != self)
            mpPuncherClient->startPunch(newMaster);
    }

    // Only decides and logs; the event itself is left untouched, so acting on a true result is up
    // to the caller.
    bool Client::isForgedServerEvent(unsigned char code, Tarvex::Parameters const& parameters) const
    {
        switch (code)
        {
        // The server raises these without a sender; a player number there means a player raised it.
        case 253: case 251: case 250: case 230: case 229: case 226: case 224: case 223:
        {
            Object const* sender = parameters.getValue(SENDER_KEY);
            // The type and dimension checks must stay ahead of the cast below, which reads the
            // data as a single int. A missing sender or one of another type counts as no sender.
            if (!sender || sender->getType() != Common::TypeCode::INTEGER || sender->getDimensions() != 0)
                return false;
            int const number = *static_cast<int const*>(sender->getData());
            // Number 0 names no player, so such an event still passes as the server's own.
            if (!number)
                return false;
            QL_LOG(mLogger, WARNINGS, L"event %d names player %d as its sender, but only the server raises it: dropped",
                   static_cast<int>(code), number);
            return true;
        }
        default: return false;
        }
    }
} // namespace Quarnel::Brannic
