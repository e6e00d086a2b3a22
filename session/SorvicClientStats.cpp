// Statistics and transport settings: snapshots of the matchmaking client's counters and plain
// forwards of its settings, neutral values once the implementation is gone.
#include "session/SessionText.h"
#include "session/SorvicClientImpl.h"
#include "transport/TrafficStats.h"
#include "transport/TrafficStatsGameLevel.h"

namespace SorvicCore::Matchmaking
{
    using SessionText::Utf8;

    namespace
    {
        // Reads the counters one getter at a time into a plain value, so the caller's numbers stay
        // as they were while traffic goes on. Both directions share it: the incoming and outgoing
        // getters differ only in the object they pass in.
        TrafficStatsSnapshot Snapshot(Quarnel::Tarvex::TrafficStats const& t)
        {
            TrafficStatsSnapshot s;
            s.PackageHeaderSize = t.getPackageHeaderSize();
            s.ReliableCommandCount = t.getReliableCommandCount();
            s.UnreliableCommandCount = t.getUnreliableCommandCount();
            s.FragmentCommandCount = t.getFragmentCommandCount();
            s.ControlCommandCount = t.getControlCommandCount();
            s.TotalPacketCount = t.getTotalPacketCount();
            s.TotalCommandsInPackets = t.getTotalCommandsInPackets();
            s.ReliableCommandBytes = t.getReliableCommandBytes();
            s.UnreliableCommandBytes = t.getUnreliableCommandBytes();
            s.FragmentCommandBytes = t.getFragmentCommandBytes();
            s.ControlCommandBytes = t.getControlCommandBytes();
            s.TotalCommandCount = t.getTotalCommandCount();
            s.TotalCommandBytes = t.getTotalCommandBytes();
            s.TotalPacketBytes = t.getTotalPacketBytes();
            s.TimestampOfLastAck = t.getTimestampOfLastAck();
            s.TimestampOfLastReliableCommand = t.getTimestampOfLastReliableCommand();
            return s;
        }
    } // namespace

    // Copies the client's current figures into a struct that holds no link back to the client. A
    // later change shows only in a new call.
    ClientStats SorvicClient::GetStats() const
    {
        ClientStats s;
        if (mImpl == nullptr)
            return s;
        // A const reference avoids copying the client and limits the block below to its const
        // getters, so taking statistics cannot change a setting.
        auto const& c = mImpl->client;
        s.RoundTripTime = c.getRoundTripTime();
        s.RoundTripTimeVariance = c.getRoundTripTimeVariance();
        s.BytesIn = c.getBytesIn();
        s.BytesOut = c.getBytesOut();
        s.ByteCountCurrentDispatch = c.getByteCountCurrentDispatch();
        s.ByteCountLastOperation = c.getByteCountLastOperation();
        s.QueuedIncomingCommands = c.getQueuedIncomingCommands();
        s.QueuedOutgoingCommands = c.getQueuedOutgoingCommands();
        s.IncomingReliableCommandsCount = c.getIncomingReliableCommandsCount();
        s.ResentReliableCommands = c.getResentReliableCommands();
        s.CountPlayersIngame = c.getCountPlayersIngame();
        s.CountGamesRunning = c.getCountGamesRunning();
        s.CountPlayersOnline = c.getCountPlayersOnline();
        s.ServerTimeOffset = c.getServerTimeOffset();
        s.ServerTime = c.getServerTime();
        s.TimestampOfLastSocketReceive = c.getTimestampOfLastSocketReceive();
        s.PacketLossByCrc = c.getPacketLossByCRC();
        s.SentCountAllowance = c.getSentCountAllowance();
        s.IsEncryptionAvailable = c.getIsEncryptionAvailable();
        s.IsPayloadEncryptionAvailable = c.getIsPayloadEncryptionAvailable();
        s.PeerId = c.getPeerID();
        s.DisconnectTimeout = c.getDisconnectTimeout();
        s.PingInterval = c.getTimePingInterval();
        s.TrafficStatsElapsedMs = c.getTrafficStatsElapsedMs();
        s.MasterServerAddress = Utf8(c.getMasterserverAddress());
        s.ChannelCountUserChannels = c.getChannelCountUserChannels();
        // The peer count is a static of the client class, so it is not tied to this session's
        // client. The cast keeps the low 16 bits: a count of 65537 would read as 1.
        s.PeerCount = static_cast<std::uint16_t>(Quarnel::Brannic::Client::getPeerCount());
        return s;
    }

    TrafficStatsSnapshot SorvicClient::GetTrafficStatsIncoming() const
    {
        // Snapshot copies the counters before the expression ends, so no reference into the client
        // leaves this method.
        return mImpl ? Snapshot(mImpl->client.getTrafficStatsIncoming()) : TrafficStatsSnapshot();
    }

    TrafficStatsSnapshot SorvicClient::GetTrafficStatsOutgoing() const
    {
        return mImpl ? Snapshot(mImpl->client.getTrafficStatsOutgoing()) : TrafficStatsSnapshot();
    }

    // Has its own copy list because the game level counters are a different type from the
    // per-direction ones that Snapshot reads.
    GameLevelStatsSnapshot SorvicClient::GetTrafficStatsGameLevel() const
    {
        GameLevelStatsSnapshot s;
        // Must come before the reference below is bound, since that goes through mImpl.
        if (mImpl == nullptr)
            return s;
        auto const& t = mImpl->client.getTrafficStatsGameLevel();
        s.OperationByteCount = t.getOperationByteCount();
        s.OperationCount = t.getOperationCount();
        s.ResultByteCount = t.getResultByteCount();
        s.ResultCount = t.getResultCount();
        s.EventByteCount = t.getEventByteCount();
        s.EventCount = t.getEventCount();
        s.LongestOpResponseCallback = t.getLongestOpResponseCallback();
        s.LongestOpResponseCallbackOpCode = t.getLongestOpResponseCallbackOpCode();
        s.LongestEventCallback = t.getLongestEventCallback();
        s.LongestEventCallbackCode = t.getLongestEventCallbackCode();
        s.LongestDeltaBetweenDispatching = t.getLongestDeltaBetweenDispatching();
        s.LongestDeltaBetweenSending = t.getLongestDeltaBetweenSending();
        s.DispatchIncomingCommandsCalls = t.getDispatchIncomingCommandsCalls();
        s.SendOutgoingCommandsCalls = t.getSendOutgoingCommandsCalls();
        s.TotalByteCount = t.getTotalByteCount();
        s.TotalMessageCount = t.getTotalMessageCount();
        s.TotalIncomingByteCount = t.getTotalIncomingByteCount();
        s.TotalIncomingMessageCount = t.getTotalIncomingMessageCount();
        s.TotalOutgoingByteCount = t.getTotalOutgoingByteCount();
        s.TotalOutgoingMessageCount = t.getTotalOutgoingMessageCount();
        return s;
    }

    // The 0 given without an implementation looks the same as a 0 from the client, so it does not
    // tell a caller which of the two happened.
    int SorvicClient::GetServerTime() const { return mImpl ? mImpl->client.getServerTime() : 0; }
    // The flag goes to the client unchanged and the client builds the text; only the conversion to
    // UTF-8 happens here.
    std::u8string SorvicClient::GetVitalStatsToString(bool all) const
    {
        return mImpl ? Utf8(mImpl->client.vitalStatsToString(all)) : std::u8string();
    }
    std::u8string SorvicClient::GetUserId() const { return mImpl ? Utf8(mImpl->client.getUserID()) : std::u8string(); }
    // Gives the same address as the MasterServerAddress field of GetStats, without filling a whole
    // snapshot.
    std::u8string SorvicClient::GetMasterServerAddress() const
    {
        return mImpl ? Utf8(mImpl->client.getMasterserverAddress()) : std::u8string();
    }

    // False means either that there is no implementation or that the client turned the protocol
    // down. The enumerator travels as its raw byte, so the enum's values must stay equal to the
    // client's protocol numbers.
    bool SorvicClient::SetConnectionProtocol(ConnectionProtocol protocol)
    {
        return mImpl && mImpl->client.setConnectionProtocol(static_cast<unsigned char>(protocol));
    }
    ConnectionProtocol SorvicClient::GetConnectionProtocol() const
    {
        // Casts the client's number back without a range check. With no implementation the result
        // is the enum value numbered 0, not a separate "none" value.
        return static_cast<ConnectionProtocol>(mImpl ? mImpl->client.getConnectionProtocol() : 0);
    }
    // Without an implementation the value is dropped, not kept for later, and the caller is not
    // told. The other void setters below behave the same way.
    void SorvicClient::SetDisconnectTimeout(int milliseconds)
    {
        if (mImpl)
            mImpl->client.setDisconnectTimeout(milliseconds);
    }
    // Asks the client each time instead of keeping a copy here, so the answer is the value the
    // client holds now.
    int SorvicClient::GetDisconnectTimeout() const { return mImpl ? mImpl->client.getDisconnectTimeout() : 0; }
    void SorvicClient::SetPingInterval(int milliseconds)
    {
        if (mImpl)
            mImpl->client.setTimePingInterval(milliseconds);
    }
    int SorvicClient::GetPingInterval() const { return mImpl ? mImpl->client.getTimePingInterval() : 0; }
    void SorvicClient::SetSentCountAllowance(int allowance)
    {
        if (mImpl)
            mImpl->client.setSentCountAllowance(allowance);
    }
    int SorvicClient::GetSentCountAllowance() const { return mImpl ? mImpl->client.getSentCountAllowance() : 0; }
    // The parameter is one byte wide, so a larger number is cut down before this code sees it: 256
    // arrives as 0.
    void SorvicClient::SetQuickResendAttempts(std::uint8_t attempts)
    {
        if (mImpl)
            mImpl->client.setQuickResendAttempts(attempts);
    }
    std::uint8_t SorvicClient::GetQuickResendAttempts() const
    {
        // The literal 0 makes the whole expression an int, which is turned back into a byte on
        // return.
        return mImpl ? mImpl->client.getQuickResendAttempts() : 0;
    }
    void SorvicClient::SetCrcEnabled(bool enabled)
    {
        if (mImpl)
            mImpl->client.setCRCEnabled(enabled);
    }
    // The && stops at a null pointer, so "no implementation" and "checks off" both read as false.
    bool SorvicClient::GetCrcEnabled() const { return mImpl && mImpl->client.getCRCEnabled(); }
    void SorvicClient::SetLimitOfUnreliableCommands(int limit)
    {
        if (mImpl)
            mImpl->client.setLimitOfUnreliableCommands(limit);
    }
    int SorvicClient::GetLimitOfUnreliableCommands() const
    {
        return mImpl ? mImpl->client.getLimitOfUnreliableCommands() : 0;
    }
    void SorvicClient::SetTrafficStatsEnabled(bool enabled)
    {
        if (mImpl)
            mImpl->client.setTrafficStatsEnabled(enabled);
    }
    void SorvicClient::ResetTrafficStats()
    {
        if (mImpl)
            mImpl->client.resetTrafficStats();
    }
    void SorvicClient::ResetTrafficStatsMaximumCounters()
    {
        if (mImpl)
            mImpl->client.resetTrafficStatsMaximumCounters();
    }
    // Returns nothing, so a caller learns neither whether the request went out nor when it is
    // answered.
    void SorvicClient::FetchServerTimestamp()
    {
        if (mImpl)
            mImpl->client.fetchServerTimestamp();
    }

    // The service calls run the matchmaking client's callbacks: kept alive across them.
    void SorvicClient::ServiceBasic()
    {
        // Has to precede the Entry, which is built from mImpl.
        if (mImpl == nullptr)
            return;
        // The guard needs a name: an unnamed temporary would end at its own semicolon, before the
        // client call. The call goes through entry.impl and not mImpl, so it does not depend on
        // what a callback does to that member.
        Impl::Entry entry(mImpl);
        entry.impl->client.serviceBasic();
    }
    // False stands both for a missing implementation and for a false from the client.
    bool SorvicClient::SendOutgoingCommands()
    {
        if (mImpl == nullptr)
            return false;
        Impl::Entry entry(mImpl);
        // The result is computed before entry is destroyed, so the client call has fully returned
        // by the time the guard is released.
        return entry.impl->client.sendOutgoingCommands();
    }
    bool SorvicClient::SendAcksOnly()
    {
        if (mImpl == nullptr)
            return false;
        Impl::Entry entry(mImpl);
        return entry.impl->client.sendAcksOnly();
    }
    // Makes one dispatch call and hands back its result. There is no loop here, so dispatching
    // repeatedly is up to the caller.
    bool SorvicClient::DispatchIncomingCommand()
    {
        if (mImpl == nullptr)
            return false;
        Impl::Entry entry(mImpl);
        return entry.impl->client.dispatchIncomingCommands();
    }
} // namespace SorvicCore::Matchmaking
