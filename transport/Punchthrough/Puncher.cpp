/*
 * Opens direct datagram paths between players and carries user data over them, with the room relay
 * as the other path. service() drives it: it drains the socket, asks a STUN server for this
 * client's external address, then moves connections from INIT through OFFER_SENT and PUNCHING to
 * CONNECTED or a failed state. Offers and answers exchange addresses over the relay, while PING
 * and PONG go straight between the sockets. Both receive paths meet in processPackage(), which
 * splits user data from STUN messages. Until init() succeeds, service() does nothing.
 */
#include "transport/Punchthrough/Puncher.h"

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Punchthrough/PunchClock.h"
#include "transport/Internal/Punchthrough/SocketImplementation.h"
#include "transport/Internal/Punchthrough/Stun.h"
#include "transport/Internal/Punchthrough/StunServers.h"
#include "transport/Internal/RudpCommand.h"

#include "transport/Internal/SocketPlatform.h"
#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace Quarnel::Tarvex::Punchthrough
{
    using namespace Internal::Punchthrough;
    using Common::JString;
    using Common::JVector;
    using Common::DebugLevel::ALL;
    using Common::DebugLevel::ERRORS;
    using Common::DebugLevel::INFO;
    namespace MM = Common::MemoryManagement;

    // Offers, PINGs and PONGs carry this fixed ID, answers the next one. Neither tells one
    // exchange from another, so punch messages are matched by player number and source address
    // instead.
    unsigned char const Puncher::mMsgRequestID[TRANSACTION_ID_SIZE] = {'Q', 'L', 'p', 'u', 'n', 'c',
                                                                       'h', '-', 'r', 'e', 'q', '1'};
    unsigned char const Puncher::mMsgResponseID[TRANSACTION_ID_SIZE] = {'Q', 'L', 'p', 'u', 'n', 'c',
                                                                        'h', '-', 'r', 's', 'p', '1'};

    namespace
    {
        // Room for a header and the three punch attributes, with slack for IPv6-sized values.
        constexpr size_t STUN_BUFFER_SIZE = 96;

        // Process-wide pacing of acquireExternalEndpoint, touched only by servicing threads.
        struct EndpointPacing
        {
            // False until the first pass has set lastRequestTime, since the clock may stand at any
            // value by then.
            bool initialised = false;
            int lastRequestTime = 0;
            // Alternates the turns: after a request the next turn resolves the server names again,
            // and the turn after that sends a request.
            bool resolveNext = false;
        } gPacing;

        unsigned short portOf(Forwards::SockaddrIn const& a)
        {
            return static_cast<unsigned short>(ntohs(a.sin_port));
        }

        // Stands for an unknown address in messages and while parsing; usable() turns it down.
        Forwards::SockaddrIn zeroAddress()
        {
            Forwards::SockaddrIn a{};
            a.sin_family = AF_INET;
            return a;
        }

        // An address a datagram can go to.
        bool usable(Forwards::SockaddrIn const* a)
        {
            // Zero is the same in either byte order, so both fields are compared without
            // conversion.
            return a && a->sin_port != 0 && a->sin_addr.s_addr != 0;
        }

        // Binding responses are matched by this ID, so it has to be hard to guess. RAND_bytes
        // returns 1 on success; otherwise each byte is the low 8 bits of one random_device draw.
        void randomTransactionID(unsigned char* out)
        {
            if (RAND_bytes(out, static_cast<int>(Puncher::TRANSACTION_ID_SIZE)) == 1)
                return;
            std::random_device device;
            for (unsigned int i = 0; i < Puncher::TRANSACTION_ID_SIZE; ++i)
                out[i] = static_cast<unsigned char>(device());
        }

        // Only a cast: the fields may be read once verified() has accepted the same bytes.
        qlstun_msg_hdr const* asMsg(JVector<unsigned char> const& data)
        {
            return reinterpret_cast<qlstun_msg_hdr const*>(data.getCArray());
        }

        bool verified(JVector<unsigned char> const& data)
        {
            // The size test comes first, so an empty package does not reach the STUN parser.
            return data.getSize() && qlstun_msg_verify(asMsg(data), data.getSize());
        }

        // The player-number attribute of a verified message, or -1.
        int playerAttribute(JVector<unsigned char> const& data)
        {
            qlstun_attr_hdr const* a = qlstun_msg_find_attr(asMsg(data), Puncher::ATTR_PLAYER_NR);
            if (!a || qlstun_attr_len(a) != 4)
                return -1;
            return static_cast<int>(qlstun_attr_uint32_read(a));
        }
    } // namespace

    // Makes no socket; that is left to init(). The relay client is kept as a plain pointer and not
    // freed here, so it has to outlive this object.
    Puncher::Puncher(RelayClient* relayClient, Common::Logger const& logger)
        : mpSocket(nullptr), mpRelayClient(relayClient), mpListener(nullptr), mLogger(logger), mExternalEndpoint(),
          mExternalEndpointAcquired(false),
          mConnections(MM::allocate<JVector<PunchConn>>()), mMsgBindingID{}, mBindingServer{},
          mBindingOutstanding(false)
    {
    }

    Puncher::~Puncher()
    {
        MM::deallocate(mpSocket);
    }

    // Can be called again: the old socket goes first, then a new one is made. After a failure the
    // pointer is null, which makes service() return at once and leaves sendDirect() with the relay
    // only. The connection list is not touched.
    bool Puncher::init(PunchListener* listener)
    {
        mpListener = listener;
        MM::deallocate(mpSocket);
        mpSocket = MM::allocate<SocketImplementation>(mLogger);
        if (!mpSocket->create())
        {
            MM::deallocate(mpSocket);
            mpSocket = nullptr;
            QL_LOG(mLogger, ERRORS, L"Failed to create socket");
            return false;
        }
        return true;
    }

    // A linear search that relies on one entry per player: startPunch() and handlerOffer() add
    // only when nothing is found, and insertConnection() removes the old entry first.
    int Puncher::findConnectionIndex(int playerNr) const
    {
        JVector<PunchConn> const& list = *mConnections;
        for (unsigned int i = 0; i < list.getSize(); ++i)
            if (list[i].mPlayerNr == playerNr)
                return static_cast<int>(i);
        return -1;
    }

    // Only books the punch: the OFFER has to carry the external address, so service() sends it
    // once that is known. A call while a punch is under way or the player is connected returns
    // false and changes nothing; FAILED and SEND_FAILED may start over.
    bool Puncher::startPunch(int playerNr)
    {
        const int index = findConnectionIndex(playerNr);
        if (index >= 0)
        {
            PunchConn& existing = (*mConnections)[static_cast<unsigned int>(index)];
            if (existing.mState != FAILED && existing.mState != SEND_FAILED)
            {
                QL_LOG(mLogger, ERRORS, L" player %d connection is in wrong state %d", playerNr,
                       static_cast<int>(existing.mState));
                return false;
            }
            // A restart starts over: kept tries would fail it again at once without a PING,
            // and a kept final address would still be the probe target.
            existing = PunchConn(playerNr);
        }
        else
            mConnections->addElement(PunchConn(playerNr));

        // Looked up afresh, since addElement() may have moved the entries.
        PunchConn& connection = *findConnection(playerNr);
        connection.mState = INIT;
        connection.mOfferPending = true;
        QL_LOG(mLogger, INFO, L"sending offer to player %d pending external address receival", playerNr);
        return true;
    }

    // Received packages come first, so a binding response or an ANSWER that has just arrived takes
    // effect in the same pass. Until the external endpoint is known, no booked offer or answer and
    // no PING goes out from here; the pending flags keep them for later.
    void Puncher::service()
    {
        if (!mpSocket)
            return;
        socketService();
        if (!mExternalEndpointAcquired)
        {
            acquireExternalEndpoint();
            return;
        }

        // By index: listener callbacks may add connections and so move the elements.
        for (unsigned int i = 0; i < mConnections->getSize(); ++i)
        {
            PunchConn* connection = &(*mConnections)[i];
            const int playerNr = connection->mPlayerNr;
            // A waiting answer wins over a waiting offer. If both players start at once and the
            // other's OFFER arrives before ours has gone out, the answer alone is enough, so both
            // flags are cleared.
            if (connection->mAnswerPending)
            {
                // Needs both of our own addresses, hence done here and not in handlerOffer(),
                // where the external one may still be missing.
                connection->verifyNetwork(mpSocket->getLocalAddr(), mExternalEndpoint.get());
                const bool sent = sendStunRelay(playerNr, MSG_ANSWER, mMsgResponseID);
                // In case the relay send led to new connections, which can move the entries, the
                // pointer is fetched again by index.
                connection = &(*mConnections)[i];
                setConnectionState(*connection, sent ? PUNCHING : SEND_FAILED);
                if (sent)
                    QL_LOG(mLogger, INFO, L"answer sent to player %d", playerNr);
                else
                    QL_LOG(mLogger, INFO, L"answer send to player %d failed", playerNr);
                connection->mAnswerPending = false;
                connection->mOfferPending = false;
            }
            else if (connection->mOfferPending)
            {
                // Cleared before the send, so one startPunch() leads to at most one OFFER from
                // here. If the state is no longer INIT, the booking simply lapses.
                connection->mOfferPending = false;
                if (connection->mState == INIT)
                {
                    const bool sent = sendStunRelay(playerNr, MSG_OFFER, mMsgRequestID);
                    connection = &(*mConnections)[i];
                    setConnectionState(*connection, sent ? OFFER_SENT : SEND_FAILED);
                    if (sent)
                        QL_LOG(mLogger, INFO, L"offer sent to player %d", playerNr);
                    else
                        QL_LOG(mLogger, INFO, L"offer send to player %d failed", playerNr);
                }
            }

            // Not an else branch: a connection whose answer has just gone out can send its first
            // PING in the same pass.
            if (connection->mState == PUNCHING && connection->readyToConn())
            {
                // With 0 tries remaining one more PING still goes out; only a negative number ends
                // the punch.
                if (connection->connTriesRemain() < 0)
                {
                    setConnectionState(*connection, FAILED);
                    if (mpListener)
                        mpListener->onDirectConnectionFailedToEstablish(playerNr);
                    // The callback may have changed the list, so the pointer is not used past this
                    // point.
                    continue;
                }
                SockaddrIn const* target = connection->remoteAddr();
                if (!usable(target))
                {
                    // nothing can reach such an address; count the try so the punch moves on
                    QL_LOG(mLogger, ERRORS, L"player %d has no usable address to PING", playerNr);
                    connection->onNextConnTry();
                    continue;
                }
                QL_LOG(mLogger, INFO, L"Sending PING to player %d %ls:%hu", playerNr, addrToStr(*target).cstr(),
                       portOf(*target));
                sendPing(*connection);
            }
        }
    }

    // Takes at most 1000 packages per call, so that steady traffic cannot hold up the rest of
    // service(). An empty result ends the loop earlier. Player number 0 is only a filler:
    // processPackage() replaces it when the source address belongs to a connection.
    void Puncher::socketService()
    {
        for (int i = 0; i < 1000; ++i)
        {
            SockaddrIn source{};
            JVector<unsigned char> data = mpSocket->recv(source);
            if (!data.getSize())
                break;
            processPackage(data, false, source, 0);
        }
    }

    // Spreads its work over many calls: start name resolution, wait while it runs, then alternate
    // between a binding request and a new resolution. If the first turn comes at 5000 ms, a
    // request goes out at once. From 6000 ms a resolution is started, and as that leaves
    // lastRequestTime at 5000, the next request follows as soon as the state is no longer RUNNING.
    // The pacing is shared, so several Puncher objects in one process use the same turns.
    void Puncher::acquireExternalEndpoint()
    {
        const int state = StunServers::getDNSResolutionState();
        if (state == StunServers::DNSResolutionState::RUNNING)
            return;
        if (state == StunServers::DNSResolutionState::NEVER)
        {
            StunServers::resolveDNS();
            return;
        }
        const int now = static_cast<int>(punchTime());
        if (!gPacing.initialised)
        {
            gPacing.initialised = true;
            // Set back by the full interval, so that the first request need not wait.
            gPacing.lastRequestTime = now - 1000;
        }
        // Subtracted as unsigned, so a clock that passes the int limit still gives the right gap:
        // from 2147483000 to -2147483296 is 1000 ms.
        if (static_cast<int>(static_cast<unsigned int>(now) - static_cast<unsigned int>(gPacing.lastRequestTime)) <
            1000)
            return;
        if (gPacing.resolveNext)
        {
            gPacing.resolveNext = false;
            StunServers::resolveDNS();
            return;
        }
        // Set before the outcome of the send is known, so a failed request is followed by a fresh
        // resolution too.
        gPacing.resolveNext = true;
        JVector<unsigned char> request = buildMsgBindingRequest();
        QL_LOG(mLogger, INFO, L"Request external endpoint...");
        const SockaddrIn server = StunServers::getAddress();
        if (mpSocket->send(server, request))
        {
            // Remembered only after a successful send; keepsSourceRules() accepts a response from
            // this server alone.
            mBindingServer = server;
            mBindingOutstanding = true;
            QL_LOG(mLogger, INFO, L"External endpoint requested");
        }
        else
            QL_LOG(mLogger, INFO, L"Failed to request external endpoint");
        // Reached after a failed send as well, so that one also waits its second.
        gPacing.lastRequestTime = now;
    }

    void Puncher::resetExternalEndpointPacing()
    {
        // Back to the state before the first request, for every Puncher in the process.
        gPacing = EndpointPacing{};
    }

    JVector<unsigned char> Puncher::buildMsgBindingRequest()
    {
        // Each request gets a new ID, so a late response to an earlier request no longer matches.
        randomTransactionID(mMsgBindingID);
        return buildStunImplementation(0, MSG_BINDING_REQUEST, mMsgBindingID);
    }

    // A binding request is the bare header, PING and PONG add the sender's player number, offers
    // and answers also both addresses. By the STUN layout an OFFER with IPv4 addresses takes 20 +
    // 12 + 12 + 8 = 52 of the 96 bytes in the buffer, and a PING takes 20 + 8 = 28.
    JVector<unsigned char> Puncher::buildStunImplementation(int playerNr, StunMsgType type,
                                                            unsigned char const* transactionID)
    {
        unsigned char buffer[STUN_BUFFER_SIZE] = {};
        qlstun_msg_hdr* msg = reinterpret_cast<qlstun_msg_hdr*>(buffer);
        qlstun_msg_hdr_init(msg, type, transactionID);
        if (type == MSG_OFFER || type == MSG_ANSWER)
        {
            // Without a socket or a known external endpoint the zero address is sent, which
            // usable() on the other side refuses as a PING target.
            const SockaddrIn local = mpSocket && mpSocket->getLocalAddr() ? *mpSocket->getLocalAddr() : zeroAddress();
            const SockaddrIn external = mExternalEndpoint.get() ? *mExternalEndpoint : zeroAddress();
            qlstun_attr_sockaddr_add(msg, ATTR_INTERNAL_ADDRESS, reinterpret_cast<sockaddr const*>(&local));
            qlstun_attr_sockaddr_add(msg, ATTR_EXTERNAL_ADDRESS, reinterpret_cast<sockaddr const*>(&external));
        }
        if (type != MSG_BINDING_REQUEST)
            qlstun_attr_uint32_add(msg, ATTR_PLAYER_NR, static_cast<uint32_t>(playerNr));
        return JVector<unsigned char>(buffer, static_cast<unsigned int>(qlstun_msg_len(msg)), 0, 1);
    }

    // playerNr is who gets the message, while the number written into it is our own ID. The
    // receiver compares that number with the sender the relay names.
    bool Puncher::sendStunRelay(int playerNr, StunMsgType type, unsigned char const* transactionID)
    {
        JVector<int> targets;
        targets.addElement(playerNr);
        return sendRelay(true, buildStunImplementation(mpRelayClient->getLocalID(), type, transactionID), targets);
    }

    // Returns false without sending when there is no socket, the port is 0 or the IP address is
    // 0.0.0.0.
    bool Puncher::sendStunDirect(SockaddrIn const& address, StunMsgType type, unsigned char const* transactionID)
    {
        if (!mpSocket || !usable(&address))
            return false;
        return mpSocket->send(address, buildStunImplementation(mpRelayClient->getLocalID(), type, transactionID));
    }

    // Serves both uses of the relay: offers and answers go reliably, user data from sendDirect()
    // does not.
    bool Puncher::sendRelay(bool reliable, JVector<unsigned char> const& data, JVector<int> const& targetPlayers)
    {
        QL_LOG(mLogger, ALL, L"Send (relay) %u bytes to %u players", data.getSize(), targetPlayers.getSize());
        return mpRelayClient->sendRelay(reliable, data, targetPlayers);
    }

    // Sends at once and leaves state and pending flags alone, unlike the booked offers that
    // service() handles.
    bool Puncher::sendOffer(int playerNr)
    {
        return sendStunRelay(playerNr, MSG_OFFER, mMsgRequestID);
    }

    bool Puncher::sendAnswer(int playerNr)
    {
        return sendStunRelay(playerNr, MSG_ANSWER, mMsgResponseID);
    }

    // Only a PING that the socket took counts as a try and sets the time from which handlerPong()
    // measures the round trip.
    bool Puncher::sendPing(PunchConn& connection)
    {
        SockaddrIn const* target = connection.remoteAddr();
        if (!target)
            return false;
        const SockaddrIn destination = *target;
        if (!sendStunDirect(destination, MSG_PING, mMsgRequestID))
            return false;
        connection.mLastPingTime = static_cast<int>(punchTime());
        connection.onNextConnTry();
        return true;
    }

    // Goes to the address the PING came from, which shows the other side that the path works both
    // ways.
    bool Puncher::sendPong(SockaddrIn const& address)
    {
        return sendStunDirect(address, MSG_PONG, mMsgRequestID);
    }

    // Returns how many players the data was sent to, which does not mean that it arrived. With
    // targets 2, 3 and 4, only 2 connected and fallback on, there is one direct send and one relay
    // send for 3 and 4 together: the result is 3, or 1 if the relay send fails.
    int Puncher::sendDirect(JVector<unsigned char> const& payload, JVector<int> const& targetPlayers,
                            bool fallbackRelay)
    {
        const unsigned int mtu = static_cast<unsigned int>(Internal::RudpCommand::getMTUSize());
        // The marker byte has to fit as well: with an MTU of 1200 the largest payload is 1199
        // bytes.
        if (payload.getSize() >= mtu)
        {
            QL_LOG(mLogger, ERRORS, L"sendDirect %d bytes exceed max supported %d", static_cast<int>(payload.getSize()),
                   static_cast<int>(mtu - 1));
            return 0;
        }
        // sized once, so the appends below never reallocate
        JVector<unsigned char> datagram(payload.getSize() + 1, 1);
        // processPackage() knows user data by this first byte and strips it again.
        datagram.addElement(mUserMsgByte0);
        for (unsigned int i = 0; i < payload.getSize(); ++i)
            datagram.addElement(payload.getCArray()[i]);

        int reached = 0;
        JVector<int> relayList;
        for (unsigned int t = 0; t < targetPlayers.getSize(); ++t)
        {
            const int player = targetPlayers[t];
            PunchConn* connection = findConnection(player);
            if (connection && connection->mState == CONNECTED && mpSocket)
            {
                SockaddrIn const* target = connection->remoteAddr();
                if (usable(target) && mpSocket->send(*target, datagram))
                    ++reached;
            }
            else if (fallbackRelay)
                relayList.addElement(player);
        }
        if (fallbackRelay && relayList.getSize() && sendRelay(false, datagram, relayList))
            reached += static_cast<int>(relayList.getSize());
        return reached;
    }

    bool Puncher::sendDirect(JVector<unsigned char> const& payload, int targetPlayer, bool fallbackRelay)
    {
        JVector<int> targets;
        targets.addElement(targetPlayer);
        return sendDirect(payload, targets, fallbackRelay) != 0;
    }

    // The relay names the sender, so no source address is needed; a zero one is passed for the
    // logs.
    bool Puncher::processRelayPackage(JVector<unsigned char> const& data, int playerNr)
    {
        SockaddrIn none{};
        return processPackage(data, true, none, playerNr);
    }

    // Entry point of both receive paths. True means that the package was recognised as user data
    // or as a STUN message, even if the source rules then dropped it. False means that it was
    // empty, unknown, or direct user data from an address that belongs to no punching or connected
    // player.
    bool Puncher::processPackage(JVector<unsigned char> const& data, bool relay, SockaddrIn const& source, int playerNr)
    {
        if (!data.getSize())
            return false;
        const wchar_t* path = relay ? L"relay" : L"direct";

        // For direct packages the sender is found by address. The first one from the address being
        // probed already proves the path, whatever it contains, so PUNCHING turns into CONNECTED
        // here and the listener is told before the content is handled.
        bool fromKnownPeer = false;
        if (!relay)
        {
            JVector<PunchConn>& list = *mConnections;
            for (unsigned int i = 0; i < list.getSize(); ++i)
            {
                PunchConn& c = list[i];
                SockaddrIn const* remote = c.remoteAddr();
                if ((c.mState != PUNCHING && c.mState != CONNECTED) || !remote || !sameEndpoint(*remote, source))
                    continue;
                fromKnownPeer = true;
                playerNr = c.mPlayerNr;
                if (c.mState == PUNCHING)
                {
                    QL_LOG(mLogger, INFO, L"player %d connection ESTABLISHED %ls:%hu", playerNr,
                           addrToStr(source).cstr(), portOf(source));
                    setConnectionState(c, CONNECTED);
                    if (mpListener)
                        mpListener->onDirectConnectionEstablished(playerNr);
                }
                // Leaves the loop right after the callback, which may have changed the list that c
                // refers to.
                break;
            }
        }

        // Tested before the STUN check, so the marker has to be a byte that no punch message
        // starts with.
        if (data[0u] == mUserMsgByte0)
        {
            if (!relay && !fromKnownPeer)
                return false;
            QL_LOG(mLogger, ALL, L"Received (%ls) User data from %d %ls:%hu", path, playerNr, addrToStr(source).cstr(),
                   portOf(source));
            if (mpListener)
            {
                JVector<unsigned char> payload;
                // A package of just the marker is delivered as an empty payload.
                if (data.getSize() > 1)
                    payload = JVector<unsigned char>(data.getCArray() + 1, data.getSize() - 1, 0, 1);
                mpListener->onReceiveDirect(payload, playerNr, relay);
            }
            return true;
        }

        if (verified(data))
        {
            QL_LOG(mLogger, ALL, L"Received (%ls) Puncher data from %d %ls:%hu %ls", path, playerNr,
                   addrToStr(source).cstr(), portOf(source), data.toString().cstr());
            if (keepsSourceRules(data, relay, source, playerNr))
                processPunchPackage(data, source);
            return true;
        }

        QL_LOG(mLogger, ERRORS, L"Received (%ls) Puncher from %d data %ls:%hu %ls: Unknown message first byte %d", path,
               playerNr, addrToStr(source).cstr(), portOf(source), data.toString().cstr(), static_cast<int>(data[0u]));
        return false;
    }

    // Decides by message type whether a verified message may arrive on this path and from this
    // sender, before processPunchPackage() acts on it.
    bool Puncher::keepsSourceRules(JVector<unsigned char> const& data, bool relay, SockaddrIn const& source,
                                   int playerNr)
    {
        qlstun_msg_hdr const* msg = asMsg(data);
        const unsigned short type = qlstun_msg_type(msg);
        switch (type)
        {
        case MSG_OFFER:
        case MSG_ANSWER:
            // A player speaks only for itself: if the relay names player 3 as the sender, a
            // message carrying number 5 is dropped.
            return relay && playerAttribute(data) == playerNr;
        // In a STUN header the ID follows 8 bytes of type, length and magic cookie, hence the
        // offset in the comparison.
        case MSG_BINDING_RESPONSE:
            // only the answer to our own request, from the server it went to
            if (relay || !mBindingOutstanding || !sameEndpoint(source, mBindingServer) ||
                std::memcmp(msg->bytes + 8, mMsgBindingID, TRANSACTION_ID_SIZE) != 0)
            {
                QL_LOG(mLogger, ERRORS, L"Binding response not matching the request in flight from %ls:%hu",
                       addrToStr(source).cstr(), portOf(source));
                return false;
            }
            return true;
        case MSG_PING:
        case MSG_PONG:
        {
            // Probes move the direct path, so they must come straight from an address this
            // player announced over the relay (or has already been reached at).
            if (relay)
                return false;
            PunchConn* connection = findConnection(playerAttribute(data));
            if (!connection || !connection->isKnownAddress(source))
            {
                QL_LOG(mLogger, ERRORS, L"%ls from %ls:%hu ignored: not an address of player %d",
                       type == MSG_PING ? L"PING" : L"PONG", addrToStr(source).cstr(), portOf(source),
                       playerAttribute(data));
                return false;
            }
            return true;
        }
        default:
            // Other types may pass, as processPunchPackage() does no more than log them.
            return true;
        }
    }

    // First reads the attributes into locals, then acts on the type, so their order in the message
    // does not matter. An address that cannot be read stays zero, and a missing player number
    // stays -1.
    bool Puncher::processPunchPackage(JVector<unsigned char> const& data, SockaddrIn const& source)
    {
        if (!verified(data))
        {
            QL_LOG(mLogger, ERRORS, L"Invalid STUN message");
            return false;
        }
        qlstun_msg_hdr const* msg = asMsg(data);
        const unsigned short type = qlstun_msg_type(msg);

        int player = -1;
        SockaddrIn internalAddr = zeroAddress();
        SockaddrIn externalAddr = zeroAddress();
        for (qlstun_attr_hdr const* a = qlstun_msg_next_attr(msg, nullptr); a; a = qlstun_msg_next_attr(msg, a))
        {
            const unsigned short attrType = qlstun_attr_type(a);
            if (attrType == ATTR_EXTERNAL_ADDRESS || attrType == ATTR_INTERNAL_ADDRESS ||
                attrType == QLSTUN_ATTR_XOR_MAPPED_ADDRESS)
            {
                sockaddr_storage storage{};
                const bool isXor = attrType == QLSTUN_ATTR_XOR_MAPPED_ADDRESS;
                // A XOR-mapped address is masked with the magic cookie, so it needs the reader
                // that undoes the mask.
                const int result =
                    isXor ? qlstun_attr_xor_sockaddr_read(a, msg, &storage) : qlstun_attr_sockaddr_read(a, &storage);
                if (result != 0 || storage.ss_family != AF_INET)
                {
                    QL_LOG(mLogger, ERRORS, L"unexpected IP format for STUN IP address");
                    continue;
                }
                SockaddrIn value;
                // The family was checked above, so the start of the storage holds a complete IPv4
                // address.
                std::memcpy(&value, &storage, sizeof(value));
                if (attrType == ATTR_EXTERNAL_ADDRESS)
                    externalAddr = value;
                else if (attrType == ATTR_INTERNAL_ADDRESS)
                    internalAddr = value;
                else if (type == MSG_BINDING_RESPONSE)
                {
                    // Reached for a binding response only; in other messages a mapped address is
                    // ignored.
                    mExternalEndpoint.reset(MM::allocate<SockaddrIn>(value));
                    QL_LOG(mLogger, INFO, L"External Address: %ls:%hu", addrToStr(value).cstr(), portOf(value));
                }
            }
            else if (attrType == ATTR_PLAYER_NR && qlstun_attr_len(a) == 4)
                player = static_cast<int>(qlstun_attr_uint32_read(a));
        }

        PunchConn* connection = findConnection(player);
        // A late message, even an OFFER, does not revive a failed punch, whereas startPunch()
        // does.
        if (connection && connection->mState == FAILED)
        {
            QL_LOG(mLogger, INFO, L"player %d UNREACHABLE", player);
            return true;
        }

        switch (type)
        {
        case MSG_BINDING_REQUEST:
            QL_LOG(mLogger, INFO, L"Binding request");
            break;
        case MSG_BINDING_RESPONSE:
            QL_LOG(mLogger, INFO, L"Binding response");
            // A response without a readable address leaves the request open, and service() goes on
            // asking. Once the address is in, closing the request makes a repeated response fail
            // the source rules.
            if (mExternalEndpoint.get())
            {
                mExternalEndpointAcquired = true;
                mBindingOutstanding = false;
            }
            break;
        case MSG_OFFER:
            QL_LOG(mLogger, INFO, L"OFFER from player %d", player);
            handlerOffer(player, internalAddr, externalAddr);
            break;
        case MSG_ANSWER:
            QL_LOG(mLogger, INFO, L"ANSWER from player %d", player);
            handlerAnswer(player, internalAddr, externalAddr);
            break;
        case MSG_PING:
            QL_LOG(mLogger, INFO, L"PING from player %d", player);
            handlerPing(player, source);
            break;
        case MSG_PONG:
            QL_LOG(mLogger, INFO, L"PONG from player %d", player);
            handlerPong(player, source);
            break;
        default:
            QL_LOG(mLogger, INFO, L"OTHER MSG from player %d", player);
            break;
        }
        return true;
    }

    // In INIT the addresses are stored and an answer is booked for service(), as our external
    // address may still be unknown. In OFFER_SENT the two offers have crossed: the other player's
    // OFFER serves as its answer, and both sides start punching without an ANSWER. In the
    // remaining states the OFFER is ignored, so a repeated one does not disturb a running punch or
    // a live connection.
    void Puncher::handlerOffer(int playerNr, SockaddrIn const& internalAddr, SockaddrIn const& externalAddr)
    {
        QL_LOG(mLogger, INFO,
               L"Incoming OFFER from player %d, with internal address %ls:%hu and external address %ls:%hu", playerNr,
               addrToStr(internalAddr).cstr(), portOf(internalAddr), addrToStr(externalAddr).cstr(),
               portOf(externalAddr));
        PunchConn* connection = findConnection(playerNr);
        if (!connection)
        {
            // The OFFER may come from a player for whom startPunch() was not called here.
            mConnections->addElement(PunchConn(playerNr));
            connection = findConnection(playerNr);
        }
        if (connection->mState != INIT && connection->mState != OFFER_SENT)
            return;
        QL_LOG(mLogger, INFO, L"Setting player %d connection addresses %ls:%hu %ls:%hu", playerNr,
               addrToStr(internalAddr).cstr(), portOf(internalAddr), addrToStr(externalAddr).cstr(),
               portOf(externalAddr));
        connection->setAddressesForPunch(internalAddr, externalAddr);
        if (connection->mState == OFFER_SENT)
        {
            connection->verifyNetwork(mpSocket ? mpSocket->getLocalAddr() : nullptr, mExternalEndpoint.get());
            setConnectionState(*connection, PUNCHING);
        }
        else
            connection->mAnswerPending = true;
    }

    // Ends the wait of the side that sent the OFFER. Only OFFER_SENT accepts it, so a second
    // ANSWER cannot replace the addresses of a punch in progress. The first PING follows from
    // service(), not from here.
    void Puncher::handlerAnswer(int playerNr, SockaddrIn const& internalAddr, SockaddrIn const& externalAddr)
    {
        QL_LOG(mLogger, INFO,
               L"Incoming ANSWER from player %d, with internal address %ls:%hu and external address %ls:%hu", playerNr,
               addrToStr(internalAddr).cstr(), portOf(internalAddr), addrToStr(externalAddr).cstr(),
               portOf(externalAddr));
        PunchConn* connection = findConnection(playerNr);
        if (!connection)
        {
            QL_LOG(mLogger, ERRORS, L"Player %d connection not found", playerNr);
            return;
        }
        if (connection->mState != OFFER_SENT)
            return;
        QL_LOG(mLogger, INFO, L"Setting player %d connection addresses %ls:%hu %ls:%hu", playerNr,
               addrToStr(internalAddr).cstr(), portOf(internalAddr), addrToStr(externalAddr).cstr(),
               portOf(externalAddr));
        connection->setAddressesForPunch(internalAddr, externalAddr);
        setConnectionState(*connection, PUNCHING);
    }

    // The source shows which announced address the other player really reaches us from, so it
    // becomes the target of our own PINGs. This method leaves the state alone: PUNCHING ends with
    // a PONG or another package from that address.
    void Puncher::handlerPing(int playerNr, SockaddrIn const& source)
    {
        PunchConn* connection = findConnection(playerNr);
        if (!connection)
        {
            QL_LOG(mLogger, ERRORS, L"Player %d connection not found", playerNr);
            return;
        }
        // A connected side still answers, so that a player who is still punching can finish too.
        if (connection->mState != PUNCHING && connection->mState != CONNECTED)
            return;
        connection->setFinalAddress(source);
        QL_LOG(mLogger, INFO, L"Sending PONG to player %d %ls:%hu", playerNr, addrToStr(source).cstr(), portOf(source));
        sendPong(source);
    }

    // Completes the punch when the PONG comes from a known address other than the one being
    // probed. For the probed address processPackage() has already switched to CONNECTED, so only
    // the round trip is logged and the listener is not told twice.
    void Puncher::handlerPong(int playerNr, SockaddrIn const& source)
    {
        PunchConn* connection = findConnection(playerNr);
        if (!connection)
        {
            QL_LOG(mLogger, ERRORS, L"Player %d connection not found", playerNr);
            return;
        }
        // Read before the callback below, which may change the list and leave the pointer
        // dangling.
        const int lastPing = connection->mLastPingTime;
        if (connection->mState == PUNCHING)
        {
            connection->setFinalAddress(source);
            QL_LOG(mLogger, INFO, L"player %d connection ESTABLISHED %ls:%hu", playerNr, addrToStr(source).cstr(),
                   portOf(source));
            setConnectionState(*connection, CONNECTED);
            if (mpListener)
                mpListener->onDirectConnectionEstablished(playerNr);
        }
        QL_LOG(mLogger, INFO, L"Player %d Direct rtt: %dms", playerNr,
               static_cast<int>(punchTime() - static_cast<unsigned int>(lastPing)));
    }

    // The old state is logged before it is overwritten. Telling the listener is up to the caller.
    void Puncher::setConnectionState(PunchConn& connection, PunchConnState state)
    {
        QL_LOG(mLogger, INFO, L"Player %d connection state %d -> %d", connection.mPlayerNr,
               static_cast<int>(connection.mState),
               static_cast<int>(static_cast<Internal::Punchthrough::PunchConnState>(state)));
        connection.mState = state;
    }

    // Drops the connections without telling the listener. Socket and external endpoint stay, so
    // new punches can start right away.
    void Puncher::clear()
    {
        mConnections->removeAllElements();
    }

    // Null when the player has no entry. The pointer holds only until the list next changes.
    Puncher::PunchConn* Puncher::findConnection(int playerNr)
    {
        const int index = findConnectionIndex(playerNr);
        return index < 0 ? nullptr : &(*mConnections)[static_cast<unsigned int>(index)];
    }

    // Replaces an entry of the same player, which keeps player numbers unique. The new entry lands
    // at the end, so the reference is taken from the last index.
    Puncher::PunchConn& Puncher::insertConnection(PunchConn const& connection)
    {
        const PunchConn copy(connection); // the argument may live in the list
        removeConnection(copy.mPlayerNr);
        mConnections->addElement(copy);
        return (*mConnections)[mConnections->getSize() - 1];
    }

    // Tells the listener nothing, like clear(); false means that there was no entry to remove.
    bool Puncher::removeConnection(int playerNr)
    {
        const int index = findConnectionIndex(playerNr);
        if (index < 0)
            return false;
        mConnections->removeElementAt(static_cast<unsigned int>(index));
        return true;
    }

    bool Puncher::hasConnection(int playerNr) const
    {
        return findConnectionIndex(playerNr) >= 0;
    }

    // Gives an address only when CONNECTED, since during PUNCHING remoteAddr() is just the
    // candidate being probed.
    Puncher::SockaddrIn const* Puncher::getEndpoint(int playerNr)
    {
        PunchConn* connection = findConnection(playerNr);
        return connection && connection->mState == CONNECTED ? connection->remoteAddr() : nullptr;
    }

    Puncher::SockaddrIn const* Puncher::getLocalEndpoint()
    {
        return mpSocket ? mpSocket->getLocalAddr() : nullptr;
    }

    // Checks the form only; whether the message may come from its source is decided in
    // processPackage().
    bool Puncher::getIsPunch(JVector<unsigned char> const& data)
    {
        return verified(data);
    }

    JString Puncher::addrToStr(SockaddrIn const& address)
    {
        return SocketImplementation::addrToStr(address);
    }
} // namespace Quarnel::Tarvex::Punchthrough
