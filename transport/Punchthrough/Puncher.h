/*
 * Declares the interface that sets up and uses direct UDP paths between players. The relay client
 * and logger come in through the constructor and the listener through init, so an object is set up
 * in two steps. Input has two shapes, relay payloads tagged with a player number and datagrams
 * tagged with a source address, and processPackage accepts both, told apart by a flag. Outgoing
 * STUN messages likewise have a relay form addressed by player and a direct form addressed by
 * socket address. The connection table and the external endpoint are the state these steps share.
 */
#pragma once

#include "common/Containers/JVector.h"
#include "common/Helpers/UniquePointer.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "transport/Internal/Punchthrough/Forwards.h"
#include "transport/Internal/Punchthrough/PunchConn.h"
#include "transport/Punchthrough/PunchListener.h"
#include "transport/Punchthrough/RelayClient.h"

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    // A forward declaration is enough because the class below holds only a pointer to it, which
    // keeps the socket's definition out of every includer.
    class SocketImplementation;
}

namespace Quarnel::Tarvex::Punchthrough
{
    // Direct UDP paths between the players of a room through their NATs: learns the own
    // external endpoint by STUN, swaps endpoints with the other side over the relay, probes
    // with PING/PONG, and sends small user messages directly or through the relay.
    class Puncher
    {
    public:
        using PunchConn = Internal::Punchthrough::PunchConn;
        using SockaddrIn = Internal::Punchthrough::Forwards::SockaddrIn;
        using StunMsgType = Internal::Punchthrough::Forwards::StunMsgType;
        using PunchConnState = Internal::Punchthrough::Forwards::PunchConnState;

        static constexpr unsigned int TRANSACTION_ID_SIZE = 12;
        // Static, so these two ids are the same for every instance, unlike mMsgBindingID, which
        // belongs to one object.
        static unsigned char const mMsgRequestID[TRANSACTION_ID_SIZE];
        static unsigned char const mMsgResponseID[TRANSACTION_ID_SIZE];
        // The message types below have a high byte of 0x00 or 0x01, so with the type sent high
        // byte first, as STUN does, a leading 3 matches none of them.
        static constexpr unsigned char mUserMsgByte0 = 3;

        // Each reply type is its request type with bit 0x0100 set: 0x0001 gives 0x0101, 0x000A
        // gives 0x010A and 0x000C gives 0x010C. Keep that pairing when adding a type.
        static constexpr unsigned short MSG_BINDING_REQUEST = 0x0001;
        static constexpr unsigned short MSG_BINDING_RESPONSE = 0x0101;
        static constexpr unsigned short MSG_OFFER = 0x000A;
        static constexpr unsigned short MSG_ANSWER = 0x010A;
        static constexpr unsigned short MSG_PING = 0x000C;
        static constexpr unsigned short MSG_PONG = 0x010C;
        static constexpr unsigned short ATTR_INTERNAL_ADDRESS = 0x802C;
        // Equal in value to MSG_BINDING_REQUEST without a clash, since STUN carries message types
        // in the header and attribute types in the body.
        static constexpr unsigned short ATTR_EXTERNAL_ADDRESS = 0x0001;
        static constexpr unsigned short ATTR_PLAYER_NR = 0x002A;

        Puncher(RelayClient* relayClient, Common::Logger const& logger);
        virtual ~Puncher();
        Puncher(Puncher const&) = delete;
        Puncher& operator=(Puncher const&) = delete;

        bool init(PunchListener* listener);
        bool startPunch(int playerNr);
        int sendDirect(Common::JVector<unsigned char> const& payload, Common::JVector<int> const& targetPlayers,
                       bool fallbackRelay);
        bool sendDirect(Common::JVector<unsigned char> const& payload, int targetPlayer, bool fallbackRelay);
        void service();
        bool processRelayPackage(Common::JVector<unsigned char> const& data, int playerNr);

        void clear();
        PunchConn* findConnection(int playerNr);
        // The table stores PunchConn by value, so the object passed in stays separate from the
        // entry; later changes to it do not reach the table.
        PunchConn& insertConnection(PunchConn const& connection);
        bool removeConnection(int playerNr);
        bool hasConnection(int playerNr) const;
        SockaddrIn const* getEndpoint(int playerNr);
        SockaddrIn const* getLocalEndpoint();
        bool getIsPunch(Common::JVector<unsigned char> const& data);
        static Common::JString addrToStr(SockaddrIn const& address);
        bool sendOffer(int playerNr);
        bool sendAnswer(int playerNr);
        bool sendPing(PunchConn& connection);
        // Takes a bare address where sendPing takes a connection, so the caller can answer a ping
        // without having a table entry at hand.
        bool sendPong(SockaddrIn const& address);
        Common::JVector<unsigned char> buildMsgBindingRequest();

        bool getExternalEndpointAcquired() const { return mExternalEndpointAcquired; }
        SockaddrIn const* getExternalEndpoint() const { return mExternalEndpoint.get(); }

        // Forgets the process-wide pacing of Binding requests (for tests that replace the clock).
        static void resetExternalEndpointPacing();

    private:
        void socketService();
        bool processPackage(Common::JVector<unsigned char> const& data, bool relay, SockaddrIn const& source,
                            int playerNr);
        bool keepsSourceRules(Common::JVector<unsigned char> const& data, bool relay, SockaddrIn const& source,
                              int playerNr);
        bool processPunchPackage(Common::JVector<unsigned char> const& data, SockaddrIn const& source);
        void acquireExternalEndpoint();
        void handlerOffer(int playerNr, SockaddrIn const& internalAddr, SockaddrIn const& externalAddr);
        void handlerAnswer(int playerNr, SockaddrIn const& internalAddr, SockaddrIn const& externalAddr);
        void handlerPing(int playerNr, SockaddrIn const& source);
        void handlerPong(int playerNr, SockaddrIn const& source);
        void setConnectionState(PunchConn& connection, PunchConnState state);
        // The pointer carries no length, so transactionID has to refer to TRANSACTION_ID_SIZE (12)
        // bytes; the same holds for the two functions below.
        bool sendStunRelay(int playerNr, StunMsgType type, unsigned char const* transactionID);
        bool sendStunDirect(SockaddrIn const& address, StunMsgType type, unsigned char const* transactionID);
        Common::JVector<unsigned char> buildStunImplementation(int playerNr, StunMsgType type,
                                                               unsigned char const* transactionID);
        bool sendRelay(bool reliable, Common::JVector<unsigned char> const& data,
                       Common::JVector<int> const& targetPlayers);
        // Returns a position rather than a pointer, which lets both const and non-const members
        // use the lookup.
        int findConnectionIndex(int playerNr) const;

        Internal::Punchthrough::SocketImplementation* mpSocket;
        RelayClient* mpRelayClient;
        PunchListener* mpListener;
        // A reference cannot be rebound or null, so the logger has to outlive this object.
        Common::Logger const& mLogger;
        // Owned here, so the raw pointer handed out by getExternalEndpoint must not be deleted by
        // the caller and is valid only while this object keeps that endpoint.
        Common::Helpers::UniquePointer<SockaddrIn> mExternalEndpoint;
        bool mExternalEndpointAcquired;
        Common::Helpers::UniquePointer<Common::JVector<PunchConn>> mConnections;
        // The Binding request in flight: a fresh random id each time, and the server it went to;
        // only the answer to it, from there, may set the external endpoint.
        unsigned char mMsgBindingID[TRANSACTION_ID_SIZE];
        SockaddrIn mBindingServer;
        bool mBindingOutstanding;
    };
} // namespace Quarnel::Tarvex::Punchthrough
