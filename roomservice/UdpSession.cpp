/*
 * Carries one client's commands over UDP: numbers and queues outgoing messages per channel,
 * resends reliable ones until acknowledged, and puts incoming ones back in order. Incoming
 * datagrams pass from onDatagram through execute into store, which parks messages per channel;
 * dispatch then delivers what has become contiguous, joining fragments through assemble. Outgoing
 * messages wait in mOutgoing until flush packs them into datagrams and keeps the reliable ones in
 * mSent, where tick finds overdue ones and onAck removes them. A false result from onDatagram or
 * tick means that the session is over.
 */
#include "roomservice/UdpSession.h"

namespace Kestro::RoomService
{
    namespace
    {
        // Counts the first transmission too, so a command is repeated at most 39 times before tick
        // gives the session up.
        constexpr int MAX_SENDINGS = 40;
        constexpr std::uint32_t MIN_RESEND_MS = 2;
        constexpr std::uint32_t MAX_RESEND_MS = 1000;
        // Per channel. At this count store evicts a held message to make room for the new one.
        constexpr std::size_t MAX_PENDING_UNRELIABLE = 1024;
    } // namespace

    // Starts an orderly close. The disconnect is itself a reliable command, so tick repeats it
    // until the client acknowledges it or the closing period runs out. Pending acks stay queued
    // and leave ahead of it. A second call changes nothing, so the first reason and closing time
    // stand.
    void SessionImpl::disconnect(std::uint8_t reason)
    {
        if (mClosing)
            return;
        Wire::Command c;
        c.type = Wire::DISCONNECT;
        c.channel = Wire::CONTROL_CHANNEL;
        c.flags = 1;
        c.reserved = reason;
        c.reliableSeq = ++channel(Wire::CONTROL_CHANNEL).outReliable;
        // Nothing queued or in flight before it matters any more; the client stops at the disconnect.
        mOutgoing.clear();
        // With mSent emptied, mInFlight must return to zero as well; otherwise the window would
        // still count bytes whose acks can no longer match anything.
        mSent.clear();
        mResend.clear();
        mInFlight = 0;
        markDirty();
        mOutgoing.push_back(std::move(c));
        // From here on queueMessage discards new messages and dispatch stops delivering, which
        // leaves the disconnect as the last command queued through them.
        mClosing = true;
        mClosingSince = mSvc.now();
        mSvc.log("peer " + std::to_string(mPeerID) + ": disconnect with reason " + std::to_string(reason));
    }

    // Sends the commands at once in a datagram of their own, past the queues. Nothing enters
    // mSent, so a loss is not repaired by tick, and the caller must have set any sequence numbers
    // itself.
    void SessionImpl::sendCommands(std::vector<Wire::Command> const& commands)
    {
        Bytes& dg = mSvc.beginDatagram();
        dg = Wire::buildDatagram(mPeerID, sealing() ? Wire::FLAG_PLAIN : datagramFlags(), mSvc.now(),
                                 stampedChallenge(), commands);
        sealDatagram(dg);
        if (!dg.empty())
            mSvc.commitDatagram(mAddr);
    }

    // Replaces the datagram with its sealed form, or leaves it alone when sealing is not active.
    // An empty result signals failure, so callers must test for it before committing.
    void SessionImpl::sealDatagram(Bytes& datagram)
    {
        if (!sealing())
            return;
        datagram = mSvc.seal->seal(datagram);
        if (datagram.empty())
            mSvc.log("peer " + std::to_string(mPeerID) + ": sealing a datagram failed, not sent");
    }

    void SessionImpl::applySequenceOffsets()
    {
        // Every channel's reliable numbers, both ways, move by byte (index mod length) of the
        // secret; the control channel comes after the user channels. The client counts neither the
        // init (numbered before) nor the verify connect (not in its channel), so both stay below.
        Bytes const& secret = mSvc.config.datagramSecret;
        if (!mSvc.seal || mOffsetsApplied || secret.empty())
            return;
        // Set before the custom data check, so the decision is made once per session, even when it
        // is to take no offsets. A second pass would add the offsets twice and break the numbering
        // both ways.
        mOffsetsApplied = true;
        // A client that connected without custom init data takes no offsets.
        if (mInit.customData.empty())
            return;
        // The inclusive bound adds one round for the control channel. With 20 user channels,
        // rounds 0 to 19 serve those and round 20 the control channel, so mUserChannels must
        // already hold the client's count.
        for (std::uint32_t i = 0; i <= mUserChannels; ++i)
        {
            bool const control = i == mUserChannels;
            std::uint32_t const offset = secret[i % secret.size()];
            Channel& c = channel(control ? Wire::CONTROL_CHANNEL : static_cast<std::uint8_t>(i));
            c.inReliable += offset;
            // The subtraction takes the verify connect out of the count: with outReliable at 1 and
            // an offset of 50 it becomes 50, and the next command is number 51. For an offset of 0
            // the unsigned wrap still comes out as minus one.
            c.outReliable += offset - (control && mVerified ? 1 : 0);
        }
    }

    // Runs each command in turn, collects the acks and only then dispatches, so messages that
    // arrive out of order within one datagram are still delivered in sequence.
    bool SessionImpl::onDatagram(Wire::Datagram& d)
    {
        mLastReceive = mSvc.now();
        // Latched: one datagram with this flag is enough, and later ones without it do not clear
        // it.
        if (d.flags == Wire::FLAG_CRC)
            mCrc = true;
        for (auto& c : d.commands)
        {
            bool ack = c.reliable();
            if (!execute(c, d.sentTime, ack))
            {
                // The session ends here, so this is the last chance to send the ack that execute
                // queued for the client's disconnect.
                flush();
                return false;
            }
            // store may have moved the payload out of c by now, so only the plain number fields
            // are used. The echoed sent time lets the sender measure its round trip.
            if (ack && c.reliable())
            {
                Wire::Command a;
                a.type = Wire::ACK;
                a.channel = c.channel;
                a.flags = 0;
                a.ackSeq = c.reliableSeq;
                a.ackSentTime = d.sentTime;
                mAcks.push_back(a);
            }
        }
        dispatch();
        return !mGone;
    }

    // Periodic upkeep: ends a silent or finished session, repeats overdue reliable commands and
    // flushes. Clock differences are taken unsigned, so they survive the wrap: a now of 5 and a
    // last receive at 0xFFFFFFFB give 10 ms.
    bool SessionImpl::tick()
    {
        std::uint32_t const now = mSvc.now();
        if (now - mLastReceive > static_cast<std::uint32_t>(mSvc.config.sessionTimeoutMs))
        {
            mSvc.log("peer " + std::to_string(mPeerID) + ": silent for " + std::to_string(now - mLastReceive) +
                     " ms, session dropped");
            return false;
        }
        // Bounds the wait for a client that does not acknowledge the disconnect.
        if (mClosing && now - mClosingSince > 2000)
            return false;
        // Nothing is due before the earliest deadline seen at the last scan or send.
        if (!mSent.empty() && static_cast<std::int32_t>(now - mNextResend) >= 0)
        {
            std::uint32_t nextIn = MAX_RESEND_MS;
            for (auto& s : mSent)
            {
                if (now - s.lastSent < s.timeout)
                {
                    // Remaining wait of this command: a timeout of 300 ms last sent 120 ms ago
                    // leaves 180. The smallest value over the scan becomes the next deadline.
                    nextIn = std::min(nextIn, s.timeout - (now - s.lastSent));
                    continue;
                }
                if (s.sendings >= MAX_SENDINGS)
                {
                    mSvc.log("peer " + std::to_string(mPeerID) + ": " + Wire::typeName(s.command.type) + " seq " +
                             std::to_string(s.command.reliableSeq) + " unacknowledged after " +
                             std::to_string(s.sendings) + " sendings, session dropped");
                    return false;
                }
                s.lastSent = now;
                // Doubles the wait with each repeat up to the cap, for example 100, 200, 400, 800,
                // then 1000 ms.
                s.timeout = std::min<std::uint32_t>(s.timeout * 2, MAX_RESEND_MS);
                ++s.sendings;
                nextIn = std::min(nextIn, s.timeout);
                // A copy goes out; the original stays in mSent until its ack arrives, with its
                // sequence number unchanged so that the client can recognise a duplicate.
                mResend.push_back(s.command);
                mSvc.count(&Counters::resends);
            }
            mNextResend = now + nextIn;
        }
        flush();
        return !(mClosing && mSent.empty() && mOutgoing.empty() && mAckedDisconnect);
    }

    // Packs acks first, then resends, then new commands into as few datagrams as this order
    // allows. Resends skip the window check because their bytes are already counted in mInFlight.
    void SessionImpl::flush()
    {
        mDirty = false;
        if (mAcks.empty() && mResend.empty() && mOutgoing.empty())
            return;
        std::uint32_t const now = mSvc.now();
        bool const sealed = sealing();
        std::uint8_t const flags = sealed ? Wire::FLAG_PLAIN : datagramFlags();
        // Sealing makes the datagram longer, so its overhead is reserved up front to keep the
        // sealed result within the MTU.
        std::size_t const room = static_cast<std::size_t>(Wire::MTU) - (sealed ? DatagramSeal::OVERHEAD : 0);
        std::uint32_t const challenge = stampedChallenge();
        Bytes* dg = nullptr;
        unsigned inDatagram = 0;
        // Finishes the open datagram, if there is one. The command count has to be written before
        // the CRC and the sealing, since both work on the finished bytes; the header was written
        // with a count of 0.
        auto emit = [&]()
        {
            if (!dg)
                return;
            (*dg)[3] = static_cast<std::uint8_t>(inDatagram);
            if (flags == Wire::FLAG_CRC)
            {
                Wire::sealCRC(*dg);
                if (mSvc.current.corruptCrc)
                    (*dg)[15] ^= 0x5A;
            }
            sealDatagram(*dg);
            if (!dg->empty())
                mSvc.commitDatagram(mAddr);
            dg = nullptr;
            inDatagram = 0;
        };
        auto add = [&](Wire::Command const& c)
        {
            // The count field is a single byte, hence the limit of 255 commands however small they
            // are.
            if (dg && (dg->size() + c.wireSize() > room || inDatagram == 255))
                emit();
            if (!dg)
            {
                dg = &mSvc.beginDatagram();
                Wire::writeHeader(*dg, mPeerID, flags, 0, now, challenge);
            }
            Wire::writeCommand(*dg, c);
            ++inDatagram;
        };
        for (auto const& a : mAcks)
            add(a);
        mAcks.clear();
        for (auto const& c : mResend)
            add(c);
        mResend.clear();
        // New commands go out in queue order while the reliable ones in flight stay within the
        // window, so that a burst cannot overrun the client's receive buffer.
        while (!mOutgoing.empty())
        {
            Wire::Command& front = mOutgoing.front();
            // With nothing in flight a command goes out whatever its size; otherwise one larger
            // than the window would block the queue for good. With a limit of 1000 and 900 in
            // flight, a command of 150 waits. Stopping here also holds back unreliable commands
            // behind it, which keeps the queue order.
            if (front.reliable() && !mSent.empty() && mInFlight + front.wireSize() > mSvc.config.maxInFlightBytes)
                break;
            if (front.reliable())
            {
                std::uint32_t const timeout = rto();
                // The deadline only moves earlier here. After an ack it may be too early, which
                // costs tick one needless scan but misses no resend.
                if (mSent.empty() || static_cast<std::int32_t>(now + timeout - mNextResend) < 0)
                    mNextResend = now + timeout;
                SentCommand& s = mSent.emplace_back();
                s.command = std::move(front);
                s.firstSent = s.lastSent = now;
                s.timeout = timeout;
                s.sendings = 1;
                mInFlight += s.command.wireSize();
                add(s.command);
            }
            else
                add(front);
            mOutgoing.pop_front();
        }
        emit();
    }

    // Creates the channel on first use. Each one is a separate heap object, so a reference to it
    // survives the opening of others, as dispatch needs. The sorted mChannelOrder makes dispatch
    // visit lower numbers first.
    Channel& SessionImpl::channel(std::uint8_t n)
    {
        std::unique_ptr<Channel>& c = mChannels[n];
        if (!c)
        {
            c = std::make_unique<Channel>();
            mChannelOrder.insert(std::lower_bound(mChannelOrder.begin(), mChannelOrder.end(), n), n);
        }
        return *c;
    }

    std::uint32_t SessionImpl::rto() const
    {
        // The client's rule (round trip plus four deviations). The floor stands for the
        // millisecond clock: a loopback sample of 0 must not make every tick a resend.
        return std::clamp<std::uint32_t>(mRtt + 4 * mRttVar, MIN_RESEND_MS, MAX_RESEND_MS);
    }

    // Assigns sequence numbers at queueing time, so the order of calls on a channel is the order
    // of its numbers. The message is consumed; once the session is closing it is dropped without
    // notice.
    void SessionImpl::queueMessage(Bytes&& message, std::uint8_t ch, bool reliable)
    {
        if (mClosing)
            return;
        markDirty();
        // Sized for the CRC header whatever the current flags: the CRC switch may change
        // before the command goes out, and no datagram may exceed the MTU.
        std::size_t const header =
            mSvc.seal ? Wire::DATAGRAM_HEADER + DatagramSeal::OVERHEAD : Wire::DATAGRAM_HEADER_CRC;
        // An unreliable message has 4 bytes less room than a reliable one.
        std::size_t const maxWhole = Wire::MTU - header - (reliable ? 12 : 16);
        Channel& c = channel(ch);
        if (message.size() <= maxWhole)
        {
            Wire::Command cmd;
            cmd.channel = ch;
            cmd.payload = std::move(message);
            if (reliable)
            {
                cmd.type = Wire::SEND_RELIABLE;
                cmd.flags = 1;
                cmd.reliableSeq = ++c.outReliable;
            }
            else
            {
                cmd.type = Wire::SEND_UNRELIABLE;
                cmd.flags = 0;
                // Names the last reliable message queued before this one without using up a
                // number, so the receiver can tell where in the reliable sequence it belongs.
                cmd.reliableSeq = c.outReliable;
                cmd.unreliableSeq = ++c.outUnreliable;
            }
            mOutgoing.push_back(std::move(cmd));
            return;
        }
        // Too large for one datagram: reliable fragments, whatever was asked.
        std::size_t const piece = Wire::MTU - header - 32;
        // Rounds up. With pieces of 1000 bytes, a message of 2500 gives (2500 + 999) / 1000 = 3
        // fragments at offsets 0, 1000 and 2000, the last 500 bytes long. If outReliable was 7,
        // they take the numbers 8 to 10.
        std::uint32_t const count = static_cast<std::uint32_t>((message.size() + piece - 1) / piece);
        std::uint32_t const start = c.outReliable + 1;
        std::vector<Wire::Command> series;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            Wire::Command f;
            f.type = Wire::SEND_FRAGMENT;
            f.channel = ch;
            f.flags = 1;
            f.reliableSeq = start + i;
            f.startSeq = start;
            f.fragmentCount = count;
            f.fragmentNumber = i;
            f.totalLength = static_cast<std::uint32_t>(message.size());
            f.fragmentOffset = static_cast<std::uint32_t>(i * piece);
            std::size_t const len = std::min(piece, message.size() - i * piece);
            f.payload.assign(message.begin() + static_cast<std::ptrdiff_t>(i * piece),
                             message.begin() + static_cast<std::ptrdiff_t>(i * piece + len));
            series.push_back(std::move(f));
        }
        c.outReliable = start + count - 1;
        // Fault switches. The first leaves a one-byte mismatch in the second fragment's offset;
        // the second changes only the sending order, as numbers and offsets are already fixed.
        if (mSvc.current.badFragmentOffset && series.size() >= 2)
            series[1].fragmentOffset += 1;
        if (mSvc.current.reverseFragments)
            std::reverse(series.begin(), series.end());
        for (auto& f : series)
            mOutgoing.push_back(std::move(f));
    }

    // Handles one command. On entry ack says whether the command asked for an acknowledgement;
    // clearing it withholds that, so the client will send the command again. False ends the
    // session.
    bool SessionImpl::execute(Wire::Command& c, std::uint32_t datagramSentTime, bool& ack)
    {
        (void)datagramSentTime;
        switch (c.type)
        {
        case Wire::ACK:
            onAck(c);
            return true;
        case Wire::CONNECT:
            onConnect(c);
            return true;
        case Wire::PING:
        case Wire::SERVER_TIME:
            return true;
        case Wire::DISCONNECT:
            mSvc.log("peer " + std::to_string(mPeerID) + ": client disconnected (flags " + std::to_string(c.flags) +
                     ", reserved " + std::to_string(c.reserved) + ")");
            // Acknowledged here because returning false makes onDatagram leave before its own ack
            // step.
            if (c.reliable())
            {
                Wire::Command a;
                a.type = Wire::ACK;
                a.channel = c.channel;
                a.ackSeq = c.reliableSeq;
                a.ackSentTime = datagramSentTime;
                mAcks.push_back(a);
            }
            ack = false;
            mGone = true;
            return false;
        case Wire::SEND_RELIABLE:
        case Wire::SEND_UNRELIABLE:
        case Wire::SEND_FRAGMENT:
            if (!store(c))
                ack = false;
            return true;
        case Wire::SEND_UNSEQUENCED:
            return true;
        default:
            mSvc.log("peer " + std::to_string(mPeerID) + ": unexpected command type " + std::to_string(c.type) + " (" +
                     Wire::typeName(c.type) + ") ignored");
            return true;
        }
    }

    // Settles the one sent command that matches both channel and number. An ack without a match,
    // such as a repeated one or one for a command cleared by disconnect, has no effect.
    void SessionImpl::onAck(Wire::Command const& a)
    {
        for (auto it = mSent.begin(); it != mSent.end(); ++it)
        {
            if (it->command.channel != a.channel || it->command.reliableSeq != a.ackSeq)
                continue;
            std::uint32_t const sample = mSvc.now() - a.ackSentTime;
            // Commands sent more than once give no sample, and the limit discards absurd ones,
            // including the huge value an echoed time from the future yields after the unsigned
            // subtraction.
            if (sample < 10000 && it->sendings == 1)
            {
                // The deviation uses the old round trip, so it is updated first. With mRtt 100,
                // mRttVar 20 and a sample of 140, diff is 40, mRttVar becomes (60 + 40) / 4 = 25
                // and mRtt (700 + 140) / 8 = 105, which makes rto 205.
                std::uint32_t const diff = sample > mRtt ? sample - mRtt : mRtt - sample;
                mRttVar = (3 * mRttVar + diff) / 4;
                mRtt = (7 * mRtt + sample) / 8;
            }
            if (it->command.type == Wire::DISCONNECT)
                mAckedDisconnect = true;
            // Uses the same wireSize that flush added, and so must run before the payload is moved
            // out on the next line.
            mInFlight -= std::min(mInFlight, it->command.wireSize());
            mSvc.giveBuffer(std::move(it->command.payload));
            mSent.erase(it);
            return;
        }
    }

    // Takes the channel count from the payload and answers with a verify connect. A count outside
    // 1 to 254 falls back to 20, and a payload under 12 bytes leaves the current value. mVerified
    // keeps a repeated connect from producing a second answer with a new number.
    void SessionImpl::onConnect(Wire::Command const& c)
    {
        if (c.payload.size() >= 12)
        {
            std::uint32_t const n = Wire::getU32(c.payload.data() + 8);
            mUserChannels = n >= 1 && n <= 254 ? n : 20;
        }
        if (mVerified || mSvc.current.noVerifyConnect)
            return;
        mVerified = true;
        Wire::Command v;
        v.type = Wire::VERIFY_CONNECT;
        v.channel = Wire::CONTROL_CHANNEL;
        v.flags = 1;
        v.reliableSeq = ++channel(Wire::CONTROL_CHANNEL).outReliable;
        Wire::putU16(v.payload, mPeerID);
        mOutgoing.push_back(std::move(v));
        markDirty();
    }

    // Charges a command to the session's receive budget before it is stored. The struct size is
    // included so that a flood of empty messages also uses the budget up. The charge is kept in
    // heldBytes for release to give back.
    bool SessionImpl::reserve(Wire::Command& c)
    {
        std::size_t const n = c.payload.size() + sizeof(Wire::Command);
        if (mStored + n > mSvc.config.maxStoredBytes)
        {
            mSvc.log("peer " + std::to_string(mPeerID) + ": " + Wire::typeName(c.type) + " seq " +
                     std::to_string(c.reliableSeq) + " on channel " + std::to_string(c.channel) +
                     " exceeds the receive budget, dropped");
            return false;
        }
        mStored += n;
        c.heldBytes = n;
        return true;
    }

    SessionImpl::Queue::iterator SessionImpl::release(Queue& q, Queue::iterator it)
    {
        // The payload may have been moved out already: release what was counted at arrival.
        mStored -= std::min(mStored, it->second.heldBytes);
        return q.erase(it);
    }

    // Parks an incoming message until dispatch can deliver it. False means the client should not
    // get an ack; true covers stored, duplicate and deliberately dropped unreliable messages.
    bool SessionImpl::store(Wire::Command& c)
    {
        if (!validChannel(c.channel))
        {
            mSvc.log("peer " + std::to_string(mPeerID) + ": " + Wire::typeName(c.type) + " for channel " +
                     std::to_string(c.channel) + " beyond " + std::to_string(mUserChannels) +
                     " user channels, dropped");
            return false;
        }
        Channel& ch = channel(c.channel);
        if (c.reliable())
        {
            if (c.reliableSeq <= ch.inReliable || ch.reliable.contains(c.reliableSeq))
                return true; // old or duplicate: acknowledged again, not stored
            // The check above guarantees a number past inReliable, so this cannot wrap. With
            // inReliable at 10 and a window of 100, number 110 is kept and 111 refused.
            if (c.reliableSeq - ch.inReliable > mSvc.config.receiveWindow)
            {
                mSvc.log("peer " + std::to_string(mPeerID) + ": reliable seq " + std::to_string(c.reliableSeq) +
                         " on channel " + std::to_string(c.channel) + " beyond the receive window, dropped");
                return false;
            }
            // Checked on each fragment as it arrives, so an oversized series is refused before it
            // takes up storage, and assemble reserves no more than the limit.
            if (c.type == Wire::SEND_FRAGMENT && c.totalLength > mSvc.config.maxMessageSize)
            {
                mSvc.log("peer " + std::to_string(mPeerID) + ": fragment series of " + std::to_string(c.totalLength) +
                         " bytes exceeds the message limit, dropped");
                return false;
            }
            if (!reserve(c))
                return false;
            ch.reliable.emplace(c.reliableSeq, std::move(c));
            c.payload = mSvc.takeBuffer(); // the next command read into c reuses it
            return true;
        }
        // Too late to deliver: either the reliable sequence has moved past its place or a newer
        // unreliable message has already been handed over.
        if (c.reliableSeq < ch.inReliable || c.unreliableSeq <= ch.inUnreliable)
            return true;
        if (c.reliableSeq - ch.inReliable > mSvc.config.receiveWindow)
            return true; // unreliable: dropping it is allowed
        // A duplicate is dropped before it is counted against the budget: counted and then not
        // stored, its bytes would never be released.
        if (ch.unreliable.contains(c.unreliableSeq))
            return true;
        // Evicts before reserving, so the bytes freed here count towards the new message.
        if (ch.unreliable.size() >= MAX_PENDING_UNRELIABLE)
            release(ch.unreliable, ch.unreliable.begin());
        if (!reserve(c))
            return true;
        ch.unreliable.emplace(c.unreliableSeq, std::move(c));
        c.payload = mSvc.takeBuffer();
        return true;
    }

    // Delivers, per channel, whatever is next in sequence until nothing more fits. With inReliable
    // at 4, an unreliable message tied to 4, reliable 5 and an unreliable one tied to 5 come out
    // in that order.
    void SessionImpl::dispatch()
    {
        // By index: a handler may open a channel while its messages are delivered.
        for (std::size_t i = 0; i < mChannelOrder.size(); ++i)
        {
            std::uint8_t const number = mChannelOrder[i];
            Channel& ch = *mChannels[number];
            if (ch.reliable.empty() && ch.unreliable.empty())
                continue;
            bool progress = true;
            while (progress && !mGone && !mClosing)
            {
                progress = false;
                // Unreliable messages whose reliable predecessor has been delivered.
                for (auto it = ch.unreliable.begin(); it != ch.unreliable.end();)
                {
                    if (it->second.reliableSeq < ch.inReliable || it->first <= ch.inUnreliable)
                        it = release(ch.unreliable, it);
                    else if (it->second.reliableSeq == ch.inReliable)
                    {
                        // Moved out, released and recorded before the handler runs, so the queue
                        // and counters are already consistent during delivery. The scan then
                        // restarts instead of using its iterator again.
                        Wire::Command c = std::move(it->second);
                        release(ch.unreliable, it);
                        ch.inUnreliable = c.unreliableSeq;
                        deliver(c.payload, number, false);
                        mSvc.giveBuffer(std::move(c.payload));
                        progress = true;
                        break;
                    }
                    else
                        ++it;
                }
                // Reliable messages get their turn only when no unreliable one was due; delivering
                // them earlier would advance inReliable and make those stale. When the session is
                // ending, the loop condition stops the loop.
                if (progress || mGone || mClosing)
                    continue;
                auto it = ch.reliable.find(ch.inReliable + 1);
                if (it == ch.reliable.end())
                    break;
                if (it->second.type != Wire::SEND_FRAGMENT)
                {
                    Wire::Command c = std::move(it->second);
                    release(ch.reliable, it);
                    ch.inReliable = c.reliableSeq;
                    deliver(c.payload, number, true);
                    mSvc.giveBuffer(std::move(c.payload));
                    progress = true;
                    continue;
                }
                Bytes whole;
                int const r = assemble(ch, it->second, whole);
                if (r == 0)
                    break; // waiting for the rest
                if (r < 0)
                {
                    mSvc.log("peer " + std::to_string(mPeerID) + ": invalid fragment series starting at " +
                             std::to_string(ch.inReliable + 1) + " on channel " + std::to_string(number) +
                             ", session closed");
                    // The series cannot be completed or skipped without breaking the reliable
                    // order, so the session closes.
                    disconnect(0);
                    return;
                }
                deliver(whole, number, true);
                progress = true;
            }
        }
    }

    // Joins the series that begins at first. Returns 1 with the message in out, 0 while a fragment
    // is missing and -1 if the fragments contradict each other. Checking precedes consuming, so 0
    // and -1 leave the queue untouched.
    int SessionImpl::assemble(Channel& ch, Wire::Command const& first, Bytes& out)
    {
        if (first.fragmentNumber != 0 || first.startSeq != first.reliableSeq)
            return -1;
        std::uint32_t const count = first.fragmentCount;
        std::uint64_t offset = 0;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            auto it = ch.reliable.find(first.startSeq + i);
            if (it == ch.reliable.end())
                return 0;
            Wire::Command const& f = it->second;
            // Each offset must equal the bytes gathered so far: pieces of 1000, 1000 and 500 need
            // offsets 0, 1000 and 2000, and a total of 2500. This rules out gaps and overlaps, so
            // the copy below can simply append.
            if (f.type != Wire::SEND_FRAGMENT || f.startSeq != first.startSeq || f.fragmentCount != count ||
                f.totalLength != first.totalLength || f.fragmentOffset != offset)
                return -1;
            offset += f.payload.size();
        }
        if (offset != first.totalLength)
            return -1;
        out.clear();
        out.reserve(first.totalLength);
        // Copied because first refers to an entry of the queue, which the first release below
        // erases.
        std::uint32_t const start = first.startSeq;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            auto it = ch.reliable.find(start + i);
            out.insert(out.end(), it->second.payload.begin(), it->second.payload.end());
            release(ch.reliable, it);
        }
        // The whole series counts as received: fragments 8 to 10 leave inReliable at 10, and
        // dispatch looks for 11 next.
        ch.inReliable = start + count - 1;
        return 1;
    }
} // namespace Kestro::RoomService
