/*
 * Holds plain records of connection and traffic figures, and turns pairs of counter readings into
 * rates. The records have no behaviour; their fields start at zero, false or empty. For a rate,
 * CounterRateMeter remembers the last reading and passes it with the new one to CounterRate, which
 * gets the elapsed time from timeDiff and the growth from CounterDelta. Nothing here locks, so a
 * meter shared between threads needs outside protection.
 */
#pragma once

#include <cstdint>
#include <string>

#include "common/Helpers/ClockMath.h"

namespace SorvicCore::Matchmaking
{
    // A value type: a copy is independent of its source, the address string included.
    struct ClientStats
    {
        std::int32_t RoundTripTime = 0;
        std::int32_t RoundTripTimeVariance = 0;
        // A signed 32-bit counter that can read negative after 2 GiB; compare two readings with
        // CounterDelta, not by plain subtraction.
        std::int32_t BytesIn = 0;
        std::int32_t BytesOut = 0;
        std::int32_t ByteCountCurrentDispatch = 0;
        std::int32_t ByteCountLastOperation = 0;
        std::int32_t QueuedIncomingCommands = 0;
        std::int32_t QueuedOutgoingCommands = 0;
        std::int32_t IncomingReliableCommandsCount = 0;
        std::int32_t ResentReliableCommands = 0;
        std::int32_t CountPlayersIngame = 0;
        std::int32_t CountGamesRunning = 0;
        std::int32_t CountPlayersOnline = 0;
        std::int32_t ServerTimeOffset = 0;
        std::int32_t ServerTime = 0;
        std::int32_t TimestampOfLastSocketReceive = 0;
        std::int32_t PacketLossByCrc = 0;
        std::int32_t SentCountAllowance = 0;
        bool IsEncryptionAvailable = false;
        bool IsPayloadEncryptionAvailable = false;
        std::int16_t PeerId = 0;
        std::int32_t DisconnectTimeout = 0;
        std::int32_t PingInterval = 0;
        std::int32_t TrafficStatsElapsedMs = 0;
        std::u8string MasterServerAddress;
        std::int32_t ChannelCountUserChannels = 0;
        std::uint16_t PeerCount = 0;
    };

    struct TrafficStatsSnapshot
    {
        std::int32_t PackageHeaderSize = 0;
        std::int32_t ReliableCommandCount = 0;
        std::int32_t UnreliableCommandCount = 0;
        std::int32_t FragmentCommandCount = 0;
        std::int32_t ControlCommandCount = 0;
        std::int32_t TotalPacketCount = 0;
        std::int32_t TotalCommandsInPackets = 0;
        std::int32_t ReliableCommandBytes = 0;
        std::int32_t UnreliableCommandBytes = 0;
        std::int32_t FragmentCommandBytes = 0;
        std::int32_t ControlCommandBytes = 0;
        std::int32_t TotalCommandCount = 0;
        std::int32_t TotalCommandBytes = 0;
        std::int32_t TotalPacketBytes = 0;
        std::int32_t TimestampOfLastAck = 0;
        std::int32_t TimestampOfLastReliableCommand = 0;
    };

    struct GameLevelStatsSnapshot
    {
        std::int32_t OperationByteCount = 0;
        std::int32_t OperationCount = 0;
        std::int32_t ResultByteCount = 0;
        std::int32_t ResultCount = 0;
        std::int32_t EventByteCount = 0;
        std::int32_t EventCount = 0;
        std::int32_t LongestOpResponseCallback = 0;
        std::uint8_t LongestOpResponseCallbackOpCode = 0;
        std::int32_t LongestEventCallback = 0;
        std::uint8_t LongestEventCallbackCode = 0;
        std::int32_t LongestDeltaBetweenDispatching = 0;
        std::int32_t LongestDeltaBetweenSending = 0;
        std::int32_t DispatchIncomingCommandsCalls = 0;
        std::int32_t SendOutgoingCommandsCalls = 0;
        std::int32_t TotalByteCount = 0;
        std::int32_t TotalMessageCount = 0;
        std::int32_t TotalIncomingByteCount = 0;
        std::int32_t TotalIncomingMessageCount = 0;
        std::int32_t TotalOutgoingByteCount = 0;
        std::int32_t TotalOutgoingMessageCount = 0;
    };

    // The 32-bit byte counters wrap after 2^32 bytes (they read negative from 2 GiB on): what a
    // counter grew by between two readings, taken modulo 2^32, so it stays right across the wrap
    // as long as less than 4 GiB passed between the readings.
    constexpr std::uint32_t CounterDelta(std::int32_t later, std::int32_t earlier) noexcept
    {
        // Converting first makes the subtraction unsigned, where wrapping is defined; a signed one
        // could overflow. From 2147483000 to -2147483000 gives 2147484296 - 2147483000 = 1296
        // bytes.
        return static_cast<std::uint32_t>(later) - static_cast<std::uint32_t>(earlier);
    }

    // Bytes per second between two readings of a counter taken at two 32-bit millisecond clock
    // readings; 0 when no time passed (or the clock went back).
    constexpr double CounterRate(std::int32_t laterCount, std::int32_t earlierCount, int laterMs, int earlierMs) noexcept
    {
        int const elapsed = Quarnel::Common::Helpers::timeDiff(laterMs, earlierMs);
        // Also keeps the division below from dividing by zero.
        if (elapsed <= 0)
            return 0.0;
        // The factor 1000 turns bytes per millisecond into bytes per second, in double so the
        // product cannot overflow an integer: 3000 bytes in 1500 ms give 2000.
        return static_cast<double>(CounterDelta(laterCount, earlierCount)) * 1000.0 / static_cast<double>(elapsed);
    }

    // Follows one counter: each Sample gives the rate since the previous one (0 for the first).
    class CounterRateMeter
    {
    public:
        // Use one meter per counter, with times from one clock, because each call is measured
        // against the call before it.
        double Sample(std::int32_t count, int nowMs) noexcept
        {
            // Computed before the fields are overwritten, as it needs the previous reading.
            double const rate = mHasSample ? CounterRate(count, mCount, nowMs, mMs) : 0.0;
            // Stored even when the rate came out as 0, so after a clock step backwards the next
            // sample is measured from the new time.
            mCount = count;
            mMs = nowMs;
            mHasSample = true;
            return rate;
        }

    private:
        std::int32_t mCount = 0;
        int mMs = 0;
        // Tells the first call apart from a real earlier reading of 0 bytes at time 0.
        bool mHasSample = false;
    };
} // namespace SorvicCore::Matchmaking
