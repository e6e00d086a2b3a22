// Traffic statistics: counting per command kind, derived totals, the two fixed text forms, the
// longest callbacks and the gaps between service calls.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "common/JString.h"
#include "transport/Internal/TrafficStatsCounter.h"
#include "transport/Internal/TrafficStatsGameLevelCounter.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using Quarnel::Common::JString;

TEST(TrafficStats, PacketBytesAddTheHeaderPerPacket)
{
    // Three packets with a header of 12 add 36 to the 100 command bytes, giving 136; a header of 0
    // leaves 100.
    for (auto [header, expected] : {std::pair{12, 136u}, std::pair{0, 100u}})
    {
        TrafficStatsCounter stats(header);
        // The header is charged per counted packet, so the total is 0 before the first one, even
        // with a header of 12.
        EXPECT_EQ(0u, stats.getTotalPacketBytes());
        // One command of each kind with a different size, so a value counted under the wrong kind
        // shows up: 50 + 20 + 18 + 12 = 100.
        stats.countReliableOpCommand(50);
        stats.countUnreliableOpCommand(20);
        stats.countFragmentOpCommand(18);
        stats.countControlCommand(12);
        for (int i = 0; i < 3; ++i)
            stats.incrementTotalPacketCount();
        // Fed separately from the counts per kind; it does not change the command count of 4,
        // which comes from the four calls above.
        stats.countTotalCommandsInPackets(4);
        EXPECT_EQ(header, stats.getPackageHeaderSize());
        EXPECT_EQ(100u, stats.getTotalCommandBytes());
        EXPECT_EQ(expected, stats.getTotalPacketBytes()) << "header " << header;
        EXPECT_EQ(4u, stats.getTotalCommandCount());
        EXPECT_EQ(3u, stats.getTotalPacketCount());
        EXPECT_EQ(4u, stats.getTotalCommandsInPackets());
        EXPECT_EQ(1u, stats.getReliableCommandCount());
        EXPECT_EQ(1u, stats.getUnreliableCommandCount());
        EXPECT_EQ(1u, stats.getFragmentCommandCount());
        EXPECT_EQ(1u, stats.getControlCommandCount());
        EXPECT_EQ(50u, stats.getReliableCommandBytes());
        EXPECT_EQ(20u, stats.getUnreliableCommandBytes());
        EXPECT_EQ(18u, stats.getFragmentCommandBytes());
        EXPECT_EQ(12u, stats.getControlCommandBytes());
    }
}

TEST(TrafficStats, TimestampsAndWrapping)
{
    TrafficStatsCounter stats(12);
    EXPECT_EQ(0u, stats.getTimestampOfLastAck());
    stats.setTimestampOfLastAck(1234);
    // A negative time is kept as its unsigned 32-bit pattern.
    stats.setTimestampOfLastReliableCommand(-1);
    EXPECT_EQ(1234u, stats.getTimestampOfLastAck());
    EXPECT_EQ(0xFFFFFFFFu, stats.getTimestampOfLastReliableCommand());

    stats.countReliableOpCommand(INT_MAX);
    stats.countReliableOpCommand(INT_MAX);
    // Twice INT_MAX is 2^32 - 2, so adding 2 wraps the byte total to exactly 0. The command count
    // is a separate value and still reads 3.
    stats.countReliableOpCommand(2);
    EXPECT_EQ(0u, stats.getReliableCommandBytes()) << "2^32 wraps silently";
    EXPECT_EQ(3u, stats.getReliableCommandCount());
}

TEST(TrafficStats, TextForm)
{
    TrafficStatsCounter stats(12);
    EXPECT_EQ(JString(L"TotalPacketBytes: 0 TotalCommandBytes: 0 TotalPacketCount: 0 TotalCommandsInPackets: 0"),
              stats.toString());
    // 100 command bytes and two packets with a header of 12 give 124 packet bytes.
    stats.countReliableOpCommand(100);
    stats.incrementTotalPacketCount();
    stats.incrementTotalPacketCount();
    stats.countTotalCommandsInPackets(3);
    JString out(L"in: ");
    // Appends to the string passed in, so the "in: " prefix stays, and returns that same object,
    // as the address check shows.
    JString& returned = stats.toString(out, true);
    EXPECT_EQ(&out, &returned);
    EXPECT_EQ(
        JString(L"in: TotalPacketBytes: 124 TotalCommandBytes: 100 TotalPacketCount: 2 TotalCommandsInPackets: 3"),
        out);
}

TEST(TrafficStatsGameLevel, CountsAndTotals)
{
    TrafficStatsGameLevelCounter stats;
    stats.countOperation(10);
    stats.countOperation(5);
    stats.countResult(7);
    stats.countEvent(30);
    stats.countEvent(1);
    EXPECT_EQ(15u, stats.getOperationByteCount());
    EXPECT_EQ(2u, stats.getOperationCount());
    EXPECT_EQ(7u, stats.getResultByteCount());
    EXPECT_EQ(1u, stats.getResultCount());
    EXPECT_EQ(31u, stats.getEventByteCount());
    EXPECT_EQ(2u, stats.getEventCount());
    // The total is 15 + 7 + 31 = 53. Results and events are incoming, 7 + 31 = 38 bytes in 3
    // messages; operations are the only outgoing part.
    EXPECT_EQ(53u, stats.getTotalByteCount());
    EXPECT_EQ(5u, stats.getTotalMessageCount());
    EXPECT_EQ(38u, stats.getTotalIncomingByteCount());
    EXPECT_EQ(3u, stats.getTotalIncomingMessageCount());
    EXPECT_EQ(15u, stats.getTotalOutgoingByteCount());
    EXPECT_EQ(2u, stats.getTotalOutgoingMessageCount());
    EXPECT_EQ(JString(L"OperationByteCount: 15 ResultByteCount: 7 EventByteCount: 31"), stats.toString());
}

TEST(TrafficStatsGameLevel, LongestCallbacksKeepTheFirstCodeOnATie)
{
    TrafficStatsGameLevelCounter stats;
    EXPECT_EQ(JString(L"Longest delta between Send: 0ms Dispatch: 0ms. Longest callback OnEv: 0=0ms OnResp: 0=0ms. "
                      L"Calls of Send: 0 Dispatch: 0."),
              stats.toStringVitalStats());
    stats.timeForEventCallback(200, 15);
    // An equal time does not replace the record, so code 200 stays. The shorter and the negative
    // time after it change nothing either.
    stats.timeForEventCallback(201, 15);
    stats.timeForEventCallback(202, 3);
    stats.timeForEventCallback(203, -4);
    stats.timeForResponseCallback(255, 7);
    // Responses keep a record of their own: 6 is below 7, so 255 stays although 230 came later.
    stats.timeForResponseCallback(230, 6);
    EXPECT_EQ(15, stats.getLongestEventCallback());
    EXPECT_EQ(200, stats.getLongestEventCallbackCode());
    EXPECT_EQ(7, stats.getLongestOpResponseCallback());
    EXPECT_EQ(255, stats.getLongestOpResponseCallbackOpCode());
    // A single send has no earlier call to measure from: the call count becomes 1 and the delta
    // stays 0.
    stats.sendOutgoingCommandsCalled();
    EXPECT_EQ(JString(L"Longest delta between Send: 0ms Dispatch: 0ms. Longest callback OnEv: 200=15ms OnResp: "
                      L"255=7ms. Calls of Send: 1 Dispatch: 0."),
              stats.toStringVitalStats());
}

TEST(TrafficStatsGameLevel, GapsBetweenServiceCallsAndTheirReset)
{
    TrafficStatsGameLevelCounter stats;
    stats.countEvent(9);
    stats.timeForEventCallback(4, 9);
    stats.dispatchIncomingCommandsCalled();
    EXPECT_EQ(0, stats.getLongestDeltaBetweenDispatching()) << "the first call has nothing to measure";
    // These gaps are measured in real time, and a sleep may last longer than asked, so the check
    // below is only a lower bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stats.dispatchIncomingCommandsCalled();
    stats.sendOutgoingCommandsCalled();
    EXPECT_GE(stats.getLongestDeltaBetweenDispatching(), 30);
    // Sending and dispatching are timed apart: this was the first send, so the dispatch gap does
    // not affect it.
    EXPECT_EQ(0, stats.getLongestDeltaBetweenSending());
    EXPECT_EQ(2u, stats.getDispatchIncomingCommandsCalls());
    EXPECT_EQ(1u, stats.getSendOutgoingCommandsCalls());

    // Clears the longest gaps and callbacks with their codes, and forgets when the last call was
    // made, but keeps the counts.
    stats.resetMaximumCounters();
    EXPECT_EQ(0, stats.getLongestDeltaBetweenDispatching());
    EXPECT_EQ(0, stats.getLongestEventCallback());
    EXPECT_EQ(0, stats.getLongestEventCallbackCode());
    EXPECT_EQ(1u, stats.getEventCount()) << "counts stay";
    // If the reset had kept the time of the last dispatch, the next call would record a gap of at
    // least 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stats.dispatchIncomingCommandsCalled();
    EXPECT_EQ(0, stats.getLongestDeltaBetweenDispatching()) << "no delta right after the reset";
    // Two dispatches before the reset and one after it: the call count runs on.
    EXPECT_EQ(3u, stats.getDispatchIncomingCommandsCalls());
}
