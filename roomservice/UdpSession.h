#pragma once

// One reliable-UDP client connection on the service side: its channels, what it holds of the
// client's commands, what it has sent and not yet seen acknowledged, and its messages. Service
// internals, included by the room service's own sources only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roomservice/Crypto.h"
#include "roomservice/ServiceCore.h"

namespace Kestro::RoomService
{
    struct SentCommand
    {
        Wire::Command command;
        std::uint32_t firstSent = 0;
        std::uint32_t lastSent = 0;
        std::uint32_t timeout = 0;
        int sendings = 0;
    };

    // Held commands of one channel by sequence number, ascending. They nearly always arrive in
    // order and leave from the front, so a sorted vector with a moving head serves without a
    // node per command.
    class SeqQueue
    {
    public:
        using Item = std::pair<std::uint32_t, Wire::Command>;
        using iterator = std::vector<Item>::iterator;

        iterator begin() { return mItems.begin() + static_cast<std::ptrdiff_t>(mHead); }
        iterator end() { return mItems.end(); }
        std::size_t size() const { return mItems.size() - mHead; }
        bool empty() const { return mItems.size() == mHead; }

        iterator find(std::uint32_t key)
        {
            iterator const it = lower(key);
            return it != end() && it->first == key ? it : end();
        }
        bool contains(std::uint32_t key) { return find(key) != end(); }

        // False when the key is held already (the held command stays).
        bool emplace(std::uint32_t key, Wire::Command&& c)
        {
            if (empty() || mItems.back().first < key)
            {
                mItems.emplace_back(key, std::move(c));
                return true;
            }
            iterator const it = lower(key);
            if (it != end() && it->first == key)
                return false;
            mItems.emplace(it, key, std::move(c));
            return true;
        }

        iterator erase(iterator it)
        {
            if (it != begin())
                return mItems.erase(it);
            it->second = Wire::Command{};
            if (++mHead == mItems.size())
            {
                mItems.clear();
                mHead = 0;
            }
            else if (mHead >= 64 && 2 * mHead >= mItems.size())
            {
                mItems.erase(mItems.begin(), begin());
                mHead = 0;
            }
            return begin();
        }

    private:
        iterator lower(std::uint32_t key)
        {
            return std::lower_bound(begin(), end(), key, [](Item const& a, std::uint32_t k) { return a.first < k; });
        }

        std::vector<Item> mItems;
        std::size_t mHead = 0;
    };

    struct Channel
    {
        std::uint32_t outReliable = 0;
        std::uint32_t outUnreliable = 0;
        std::uint32_t inReliable = 0;   // last dispatched
        std::uint32_t inUnreliable = 0; // last dispatched
        SeqQueue reliable;
        SeqQueue unreliable; // by unreliable sequence number
    };

    class SessionImpl final : public Session
    {
    public:
        SessionImpl(RoomService::Impl& svc, std::uint16_t id, sockaddr_in addr, std::uint32_t challenge)
            : mSvc(svc), mPeerID(id), mAddr(addr), mChallenge(challenge)
        {
            mLastReceive = svc.now();
        }

        // Session
        std::uint16_t peerID() const override { return mPeerID; }
        Protocol protocol() const override { return mInit.protocol; }
        InitRequest const& init() const override { return mInit; }
        bool hasPayloadKey() const override { return mKey.has_value() || mKeyToDerive.has_value(); }
        bool usePayloadKey(Crypto::Key const& key) override
        {
            mKeyToDerive.reset();
            return mKey = key, true;
        }
        std::string remote() const override { return addressText(mAddr); }
        std::uint32_t challenge() const override { return mChallenge; }

        void sendMessageLayer(std::uint8_t type, Bytes const& body, SendOptions opts) override;

        void disconnect(std::uint8_t reason) override;

        std::uint32_t takeReliableSequence(std::uint8_t ch) override { return ++channel(ch).outReliable; }

        void sendCommands(std::vector<Wire::Command> const& commands) override;

        void sendDatagramBytes(Bytes const& datagram) override { mSvc.sendTo(mAddr, datagram); }

        // Service side.
        sockaddr_in const& address() const { return mAddr; }
        void rebind(sockaddr_in const& a) { mAddr = a; }
        bool closing() const { return mClosing; }
        bool initialized() const { return mInitialized; }
        std::uint32_t lastReceive() const { return mLastReceive; }
        bool crc() const { return mCrc; }
        bool awaitingAcks() const { return !mSent.empty(); }
        // Replies wait until the end of the pass so that one datagram can carry all of them.
        void markDirty()
        {
            if (mDirty)
                return;
            mDirty = true;
            mSvc.dirty.push_back(mPeerID);
        }
        bool dirty() const { return mDirty; }

        // Handles one accepted datagram. Returns false when the session ended inside it.
        bool onDatagram(Wire::Datagram& d);

        // Resends and session timeout; false when the session should go.
        bool tick();

        // Writes acknowledgements, resends and new commands into as few datagrams as fit.
        void flush();

    private:
        Channel& channel(std::uint8_t n);

        std::uint8_t datagramFlags() const
        {
            return (mCrc || mSvc.current.forceCrc) ? Wire::FLAG_CRC : Wire::FLAG_PLAIN;
        }

        // Datagrams go out sealed once the channels took the secret's offsets (at the init).
        bool sealing() const { return mSvc.seal && mOffsetsApplied; }
        void applySequenceOffsets();
        // Seals the datagram in place when this session seals.
        void sealDatagram(Bytes& datagram);

        std::uint32_t stampedChallenge() const { return mSvc.current.wrongChallenge ? ~mChallenge : mChallenge; }

        std::uint32_t rto() const;

        Bytes encryptBadPadding(Bytes const& body) const;

        void queueMessage(Bytes&& message, std::uint8_t ch, bool reliable);

        // Runs one command; ack is cleared for commands that must not be acknowledged. False when
        // the session ends here.
        bool execute(Wire::Command& c, std::uint32_t datagramSentTime, bool& ack);

        void onAck(Wire::Command const& a);

        void onConnect(Wire::Command const& c);

        using Queue = SeqQueue;

        // Bytes held in the incoming queues are bounded per session, so a flood of commands that
        // can never be dispatched cannot take the service's memory.
        bool reserve(Wire::Command& c);

        Queue::iterator release(Queue& q, Queue::iterator it);

        bool validChannel(std::uint8_t ch) const { return ch == Wire::CONTROL_CHANNEL || ch < mUserChannels; }

        // Stores a data command in its channel; false when it is refused (and must not be acknowledged).
        bool store(Wire::Command& c);

        void dispatch();

        // 1 assembled, 0 incomplete, -1 invalid.
        int assemble(Channel& ch, Wire::Command const& first, Bytes& out);

        void deliver(Bytes const& message, std::uint8_t ch, bool reliable);
        // The default behaviour's plain echo, answered from the request's bytes; false when the
        // request needs the full path.
        bool echoInPlace(std::uint8_t const* body, std::size_t size, std::uint8_t ch, bool reliable);
        void onInternal(OperationRequest const& req, MessageInfo const& info);
        void answerKeyExchange(Bytes clientKey, bool clientEncrypted, std::uint8_t ch);
        // Derives the payload key of an answered key exchange, if one waits: before the first
        // encrypted message either way, after the pass that sent the answer at the latest.
        void settleKey();

        RoomService::Impl& mSvc;
        std::uint16_t mPeerID;
        sockaddr_in mAddr;
        std::uint32_t mChallenge;
        std::uint32_t mLastReceive = 0;
        std::uint32_t mUserChannels = 20;
        bool mCrc = false;
        bool mVerified = false;
        bool mInitialized = false;
        bool mClosing = false;
        bool mAckedDisconnect = false;
        bool mGone = false;
        bool mKeyExchangePending = false;
        bool mOffsetsApplied = false;
        std::uint32_t mClosingSince = 0;
        std::size_t mStored = 0;
        std::size_t mInFlight = 0; // wire bytes of reliable commands awaiting acknowledgement
        std::uint32_t mRtt = 100;
        std::uint32_t mRttVar = 25;
        InitRequest mInit;
        std::optional<Crypto::Key> mKey;
        // Own private key and the client's public key of a key exchange whose answer went out
        // before the derivation, so both sides derive at the same time.
        std::optional<std::pair<Bytes, Bytes>> mKeyToDerive;
        std::array<std::unique_ptr<Channel>, 256> mChannels;
        std::vector<std::uint8_t> mChannelOrder; // numbers of the channels in use, ascending
        std::vector<Wire::Command> mAcks;
        std::deque<Wire::Command> mOutgoing;
        std::deque<SentCommand> mSent;
        std::uint32_t mNextResend = 0; // no command in flight is due before this
        std::vector<Wire::Command> mResend;
        bool mDirty = false;

        friend struct RoomService::Impl;
    };
} // namespace Kestro::RoomService
