// Peer settings: defaults, the 41-byte init block written out by hand from its table, version
// info, protocol predicates, default ports, the traffic-statistics time switch and the
// round-trip-time rule.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "transport/ConnectionProtocol.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RoundTripTime.h"
#include "transport/Internal/VersionInfo.h"
#include "transport/NetworkPort.h"
#include "transport/TarvexListener.h"

#include "common/MemoryManagement/Allocate.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using Quarnel::Common::JString;
using Bytes = std::vector<unsigned char>;

namespace
{
    // PeerData needs a listener to refer to; these tests expect nothing from it.
    struct SilentListener : TarvexListener
    {
        void debugReturn(int, JString const&) override {}
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int) override {}
        void onEvent(EventData const&) override {}
    };

    // Copies the block, so a result taken earlier would not change with later setters.
    Bytes initBlock(PeerData const& data)
    {
        return Bytes(data.getInitBlock(), data.getInitBlock() + PeerData::INIT_BLOCK_SIZE);
    }

    // Builds the expected block: the 9 head bytes, the identifier, then zeros up to 41, which
    // leaves 32 bytes for the identifier.
    Bytes withAppID(Bytes head, std::string const& id)
    {
        for (char c : id)
            head.push_back(static_cast<unsigned char>(c));
        head.resize(41, 0);
        return head;
    }

    // The sleep lasts at least this long but may last longer, so the timing tests mostly check
    // lower bounds.
    void sleepMs(int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
} // namespace

TEST(PeerSettings, NewPeerDataHasTheDefaults)
{
    SilentListener listener;
    PeerData data(listener, 1);
    EXPECT_EQ(&listener, &data.getListener());
    EXPECT_EQ(20, data.getChannelCountUserChannels());
    EXPECT_EQ(10000, data.getDisconnectTimeout());
    EXPECT_EQ(15, data.getSentCountAllowance());
    EXPECT_EQ(2000, data.getTimePingInterval());
    EXPECT_EQ(1, data.getQuickResendAttempts());
    EXPECT_EQ(0, data.getLimitOfUnreliableCommands());
    EXPECT_FALSE(data.getCRCEnabled());
    EXPECT_FALSE(data.getTrafficStatsEnabled());
    EXPECT_EQ(0, data.getTrafficStatsEnabledTime());
    EXPECT_FALSE(data.getIsPayloadEncryptionAvailable());
    // Kept apart from the encryptor itself: it tells whether the key came from a key exchange, and
    // starts out false.
    EXPECT_FALSE(data.getEncryptorFromKeyExchange());
    for (unsigned short size : {data.getWarningSizeOutgoingReliable(), data.getWarningSizeOutgoingUnreliable(),
                                data.getWarningSizeOutgoingAcks(), data.getWarningSizeIncomingReliable(),
                                data.getWarningSizeIncomingUnreliable(), data.getWarningSizeSentReliable()})
        EXPECT_EQ(100, size);
}

TEST(PeerSettings, SettersStoreValuesAsGiven)
{
    SilentListener listener;
    PeerData data(listener, 0);
    // Negative and zero values come back unchanged. The setters neither clamp nor reject, so
    // whoever reads a setting has to cope with such values.
    data.setDisconnectTimeout(-5);
    data.setSentCountAllowance(-1);
    data.setTimePingInterval(0);
    data.setQuickResendAttempts(200);
    data.setLimitOfUnreliableCommands(-3);
    data.setCRCEnabled(true);
    EXPECT_EQ(-5, data.getDisconnectTimeout());
    EXPECT_EQ(-1, data.getSentCountAllowance());
    EXPECT_EQ(0, data.getTimePingInterval());
    EXPECT_EQ(200, data.getQuickResendAttempts());
    EXPECT_EQ(-3, data.getLimitOfUnreliableCommands());
    EXPECT_TRUE(data.getCRCEnabled());
}

TEST(PeerSettings, InitBlockAndVersionInfoFollowTheSerializationProtocol)
{
    // Protocol 1 selects minor version 8 and GpBinaryV18. The others, including the unknown 7 and
    // 255, get minor version 6 and GpBinaryV16.
    struct Case
    {
        unsigned char protocol;
        unsigned char minor;
        wchar_t const* subProtocol;
    };
    SilentListener listener;
    for (auto const& c : {Case{1, 0x08, L"GpBinaryV18"}, Case{0, 0x06, L"GpBinaryV16"}, Case{7, 0x06, L"GpBinaryV16"},
                          Case{255, 0x06, L"GpBinaryV16"}})
    {
        PeerData data(listener, c.protocol);
        // F3, init type, version 1.minor, Linux library 21, client 6.0.4.0, reserved 0, empty id.
        Bytes expected = {0xF3, 0x00, 0x01, c.minor, 0x15, 0x60, 0x04, 0x00, 0x00};
        expected.resize(41, 0);
        EXPECT_EQ(expected, initBlock(data)) << int(c.protocol);
        // An unknown protocol number is kept as given, even though the version info falls back to
        // that of protocol 0.
        EXPECT_EQ(c.protocol, data.getSerializationProtocol());
        EXPECT_EQ(JString(c.subProtocol), data.getVersionInfo().getSubProtocolName());
        EXPECT_EQ(1, data.getVersionInfo().getProtocolVersionMajor());
        EXPECT_EQ(c.minor, data.getVersionInfo().getProtocolVersionMinor());
        EXPECT_EQ(21, data.getVersionInfo().getClientLibIdentifier());
    }
}

TEST(PeerSettings, InitBlockCarriesTheAppIDAndTheIPv6Bit)
{
    SilentListener listener;
    PeerData data(listener, 1);
    // The nine bytes before the identifier stay the same through all the calls below, apart from
    // the IPv6 bit in byte 5.
    Bytes const head = {0xF3, 0x00, 0x01, 0x08, 0x15, 0x60, 0x04, 0x00, 0x00};

    data.setInitBlockAppID("Lite", 4);
    EXPECT_EQ(withAppID(head, "Lite"), initBlock(data));

    std::string const id33 = "0123456789abcdef0123456789ABCDEF!";
    // With 33 characters the final '!' does not fit. A 32-byte identifier fills the block to its
    // end, so a reader must go by the length and not look for a zero.
    data.setInitBlockAppID(id33.c_str(), static_cast<int>(id33.size()));
    EXPECT_EQ(withAppID(head, id33.substr(0, 32)), initBlock(data)) << "cut to 32 bytes, no terminator";

    // The order of the calls matters: the short identifier has to follow the long one to show that
    // no old characters remain behind it.
    data.setInitBlockAppID("abc", 3);
    EXPECT_EQ(withAppID(head, "abc"), initBlock(data)) << "the rest of the earlier id is zeroed";

    data.setInitBlockIPv6(true);
    Bytes ipv6 = withAppID(head, "abc");
    // The IPv6 mark is the high bit of byte 5, which shares that byte with the client version:
    // 0x60 | 0x80 = 0xE0.
    ipv6[5] = 0xE0;
    EXPECT_EQ(ipv6, initBlock(data));
    // Clearing the mark must bring back 0x60 and leave the identifier alone.
    data.setInitBlockIPv6(false);
    EXPECT_EQ(withAppID(head, "abc"), initBlock(data));
}

TEST(PeerSettings, VersionInfoFromTheSubProtocolName)
{
    VersionInfo v18(21, JString(L"GpBinaryV18"));
    EXPECT_EQ(8, v18.getProtocolVersionMinor());
    EXPECT_EQ(1, v18.getSerializationProtocol());
    VersionInfo v16(21, JString(L"GpBinaryV16"));
    EXPECT_EQ(6, v16.getProtocolVersionMinor());
    EXPECT_EQ(0, v16.getSerializationProtocol());
    // An unknown name gets minor version 6 and protocol 0, the values of GpBinaryV16, but is
    // itself kept as it was passed in.
    VersionInfo other(9, JString(L"Something"));
    EXPECT_EQ(6, other.getProtocolVersionMinor());
    EXPECT_EQ(0, other.getSerializationProtocol());
    EXPECT_EQ(JString(L"Something"), other.getSubProtocolName());
    EXPECT_EQ(9, other.getClientLibIdentifier());
    EXPECT_EQ(JString(L"6.0.4.0"), JString(VersionInfo::M_CLIENT_VERSION));
    EXPECT_EQ(6, VersionInfo::M_CLIENT_VERSION_MAJOR);
    EXPECT_EQ(0, VersionInfo::M_CLIENT_VERSION_MINOR);
    EXPECT_EQ(4, VersionInfo::M_CLIENT_VERSION_PATCH);
    EXPECT_EQ(0, VersionInfo::M_CLIENT_VERSION_BUILD);
}

TEST(PeerSettings, LinuxLibraryIdentifierIgnoresTheFlag)
{
    EXPECT_EQ(21, PeerData::getClientLibIdentifier(false));
    EXPECT_EQ(21, PeerData::getClientLibIdentifier(true));
    SilentListener listener;
    PeerData data(listener, 1, true);
    // Byte 4 of the init block is the library identifier, so the flag given to the constructor has
    // no effect there either.
    EXPECT_EQ(21, data.getInitBlock()[4]);
}

TEST(PeerSettings, PeerCountGrowsWithEveryConstructionAndNeverShrinks)
{
    SilentListener listener;
    // The count belongs to the whole process and other tests have already raised it, so just the
    // difference can be checked.
    unsigned short const before = PeerData::getPeerCount();
    {
        PeerData a(listener, 0), b(listener, 1), c(listener, 0);
        // The sum is cast back because the counter is an unsigned short: from 65534, three more
        // objects lead to 1, not 65537.
        EXPECT_EQ(static_cast<unsigned short>(before + 3), PeerData::getPeerCount());
    }
    // The three objects are gone by now, yet the count still includes them.
    EXPECT_EQ(static_cast<unsigned short>(before + 3), PeerData::getPeerCount());
}

TEST(PeerSettings, PayloadEncryptorIsOwnedAndReplaced)
{
    using Quarnel::Common::MemoryManagement::allocate;
    using Quarnel::Tarvex::Internal::Encryption::PayloadEncryptor;
    unsigned char key[32] = {1};
    SilentListener listener;
    PeerData data(listener, 1);
    // Made with allocate because setPayloadEncryptor takes ownership: from then on PeerData frees
    // the encryptor, and the test must not.
    auto* first = allocate<PayloadEncryptor>(key);
    data.setPayloadEncryptor(first);
    EXPECT_TRUE(data.getIsPayloadEncryptionAvailable());
    data.setPayloadEncryptor(first); // the same one again is kept, not freed
    EXPECT_EQ(first, data.getPayloadEncryptor());
    auto* second = allocate<PayloadEncryptor>(key);
    data.setPayloadEncryptor(second); // frees the first
    EXPECT_EQ(second, data.getPayloadEncryptor());
    // Frees the second encryptor and leaves none, so the availability check turns false again.
    data.deletePayloadEncryptor();
    EXPECT_FALSE(data.getIsPayloadEncryptionAvailable());
    data.setPayloadEncryptor(allocate<PayloadEncryptor>(key)); // freed by the destructor
    data.setEncryptorFromKeyExchange(true);
    EXPECT_TRUE(data.getEncryptorFromKeyExchange());
}

TEST(PeerSettings, TrafficStatsTimeCountsOnlyEnabledIntervals)
{
    SilentListener listener;
    PeerData data(listener, 1);
    // Switching off what was never on must not add an interval, as no start time has been taken.
    data.setTrafficStatsEnabled(false);
    data.setTrafficStatsEnabled(false);
    EXPECT_EQ(0, data.getTrafficStatsEnabledTime());

    data.setTrafficStatsEnabled(true);
    EXPECT_TRUE(data.getTrafficStatsEnabled());
    sleepMs(60);
    EXPECT_GE(data.getTrafficStatsEnabledTime(), 60) << "the running interval counts while enabled";
    data.setTrafficStatsEnabled(false);
    // From here on the total is fixed until the statistics are switched on again, so it can be
    // compared for equality.
    int const first = data.getTrafficStatsEnabledTime();
    EXPECT_GE(first, 60);
    sleepMs(50);
    data.setTrafficStatsEnabled(false);
    EXPECT_EQ(first, data.getTrafficStatsEnabledTime()) << "disabled time is not counted, disabling twice is harmless";

    data.setTrafficStatsEnabled(true);
    sleepMs(40);
    data.setTrafficStatsEnabled(false);
    // The new interval is added to the earlier total: at least 40 ms on top of first.
    EXPECT_GE(data.getTrafficStatsEnabledTime(), first + 40);

    // Enabling again while enabled restarts the running interval.
    int const settled = data.getTrafficStatsEnabledTime();
    data.setTrafficStatsEnabled(true);
    sleepMs(80);
    // The 80 ms that were running are dropped and not added to the total. Code that wants to keep
    // them has to disable first.
    data.setTrafficStatsEnabled(true);
    EXPECT_LT(data.getTrafficStatsEnabledTime(), settled + 80);

    // Resetting clears the total and also switches the statistics off.
    data.resetTrafficStatsTime();
    EXPECT_FALSE(data.getTrafficStatsEnabled());
    EXPECT_EQ(0, data.getTrafficStatsEnabledTime());
}

TEST(RoundTripTime, UpdateRuleTruncatesTowardZeroAndIgnoresNegativeSamples)
{
    struct Step
    {
        int sample, rtt, variance;
    };
    // Worked by hand: rtt += (s - rtt) / 8; var = |s - rtt| / 4 + var * 3 / 4.
    std::vector<Step> const steps = {{100, 275, 43}, {-1, 275, 43},  {275, 275, 32},
                                     {290, 276, 27}, {270, 276, 21}, {0, 242, 75}};
    int rtt = RoundTripTime::INITIAL, variance = 0;
    EXPECT_EQ(300, rtt);
    // The variance uses the already updated rtt. From 300, sample 100 gives 300 - 200 / 8 = 275
    // and |100 - 275| / 4 = 43; the old rtt would give 50. Sample 270 shows the truncation: -6 / 8
    // is 0, so rtt stays at 276, and the variance is 6 / 4 + 27 * 3 / 4 = 1 + 20 = 21. Each step
    // starts from the result of the one before, so their order is fixed.
    for (auto const& s : steps)
    {
        RoundTripTime::update(rtt, variance, s.sample);
        EXPECT_EQ(s.rtt, rtt) << "sample " << s.sample;
        EXPECT_EQ(s.variance, variance) << "sample " << s.sample;
    }
    // Huge samples do not overflow.
    for (int i = 0; i < 100; ++i)
        RoundTripTime::update(rtt, variance, INT_MAX);
    // After two of these samples the variance is above INT_MAX / 3, so its product with 3 no
    // longer fits an int. A wrapped result could turn up here as a negative number.
    EXPECT_GT(rtt, 0);
    EXPECT_GE(variance, 0);
}

TEST(ConnectionProtocolCodes, PredicatesTable)
{
    struct Row
    {
        unsigned char code;
        bool udp, tcp, webSocket, secure;
    };
    // Code 5 is both a WebSocket and a secure protocol, while 4 is a WebSocket one without
    // security. The unassigned codes 2, 3, 6 and 255 must answer false to all four questions, not
    // fall into a default group.
    for (auto const& r :
         {Row{0, true, false, false, false}, Row{1, false, true, false, false}, Row{2, false, false, false, false},
          Row{3, false, false, false, false}, Row{4, false, false, true, false}, Row{5, false, false, true, true},
          Row{6, false, false, false, false}, Row{255, false, false, false, false}})
    {
        EXPECT_EQ(r.udp, ConnectionProtocol::getIsUDP(r.code)) << int(r.code);
        EXPECT_EQ(r.tcp, ConnectionProtocol::getIsTCP(r.code)) << int(r.code);
        EXPECT_EQ(r.webSocket, ConnectionProtocol::getIsWebSocket(r.code)) << int(r.code);
        EXPECT_EQ(r.secure, ConnectionProtocol::getIsSecure(r.code)) << int(r.code);
    }
    EXPECT_EQ(0, ConnectionProtocol::UDP);
    EXPECT_EQ(1, ConnectionProtocol::TCP);
    EXPECT_EQ(4, ConnectionProtocol::WS);
    EXPECT_EQ(5, ConnectionProtocol::WSS);
}

TEST(NetworkPorts, DefaultPortsTable)
{
    // The ports are held as the general NetworkPort::Protocol, so the numbers must survive the
    // conversion from each specific type.
    struct Row
    {
        NetworkPort::Protocol ports;
        unsigned short master, game, name;
    };
    for (auto const& r :
         {Row{NetworkPort::UDP(), 5055, 5056, 5058}, Row{NetworkPort::UDPAlternative(), 27001, 27002, 27000},
          Row{NetworkPort::TCP(), 4530, 4531, 4533}, Row{NetworkPort::WS(), 9090, 9091, 9093},
          Row{NetworkPort::WSS(), 19090, 19091, 19093}})
    {
        EXPECT_EQ(r.master, r.ports.master);
        EXPECT_EQ(r.game, r.ports.game);
        EXPECT_EQ(r.name, r.ports.name);
    }
    // The same numbers are also constants of the types. They need a table, since no fixed distance
    // links them: the name port is three above the master port for UDP, but one below it for
    // UDPAlternative.
    EXPECT_EQ(27000, NetworkPort::UDPAlternative::NAME);
    EXPECT_EQ(19091, NetworkPort::WSS::GAME);
    EXPECT_EQ(4530, NetworkPort::TCP::MASTER);
}

// The process's rand() sequence belongs to the game: making peer settings leaves it where it was.
TEST(PeerSettings, NewPeerDataLeavesTheProcessRandomSequenceAlone)
{
    std::srand(4242);
    int const expected[3] = {std::rand(), std::rand(), std::rand()};
    std::srand(4242);
    // One number is drawn before the peer data exists and two after it. If the constructor called
    // rand(), the later two would be shifted; if it called srand(), they would come from another
    // sequence.
    int const first = std::rand();
    {
        // The inner block makes the destructor run before the remaining numbers are drawn, so it
        // is covered as well.
        SilentListener listener;
        PeerData data(listener, 1);
    }
    int const rest[2] = {std::rand(), std::rand()};
    EXPECT_EQ(first, expected[0]);
    EXPECT_EQ(rest[0], expected[1]);
    EXPECT_EQ(rest[1], expected[2]);
}
