// Helpers of the session client's room, event and lobby side that stand on their own: parameter
// and filter texts, conversions that name what failed, wrap-safe counter rates, the event
// filters and the room-list cache.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/Containers/JVector.h"
#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "matchmaking/PropertyKeys.h"
#include "matchmaking/Room.h"
#include "roomservice/Matchmaking/LobbyFilter.h"
#include "session/ClientStats.h"
#include "session/CustomPassThrough.h"
#include "session/EventFilters.h"
#include "session/QueryText.h"
#include "session/RoomListCache.h"
#include "session/TableConversion.h"
#include "session/ValueConversion.h"
#include "tests/session/SessionTestSupport.h"

using namespace SorvicCore::Matchmaking;
using Quarnel::Common::Hashtable;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using Quarnel::Common::Object;

namespace
{
    // The value goes in by address, and the parameter is gone once this returns, so the code must
    // fit T exactly: the tests pair 'i' with int, 'b' with unsigned char, 'o' with bool and 'd'
    // with double.
    template <typename T> Object scalar(T value, unsigned char code) { return Object(&value, code, 0, true); }
    Object text(wchar_t const* s)
    {
        JString const value(s);
        return Object(&value, 's', 0, true);
    }
    // A 2x2 int array, the shape the conversions under test do not take: the table tests expect it
    // to be skipped and the event tests expect a report. The rows and sizes are static, so the
    // pointers stay valid after the return.
    Object twoDimensional()
    {
        static int const row0[] = {1, 2}, row1[] = {3, 4};
        static int const* rows[] = {row0, row1};
        static int const sizes[] = {2, 2};
        return Object(rows, 'i', 0, 2, sizes, true);
    }
    // An empty vector goes in as a null pointer with size 0, since data() of an empty vector need
    // not be null.
    Object bytes(std::vector<std::uint8_t> const& b)
    {
        return Object(b.empty() ? nullptr : b.data(), static_cast<int>(b.size()), true);
    }
    std::string narrow(std::u8string const& s) { return std::string(s.begin(), s.end()); }
} // namespace

// Encoding works on UTF-8 bytes, not on characters: U+00E9 is the two bytes C3 A9 and comes out as
// %C3%A9. A space becomes %20 and a literal plus becomes %2B, so neither can be taken for the
// other. The zero byte is built with a count, because a literal would end at it.
TEST(SessionQueryText, PercentEncodingKeepsOnlyUnreservedBytes)
{
    struct Case
    {
        std::u8string in;
        std::u8string out;
    } const cases[] = {
        {u8"", u8""},
        {u8"AZaz09-._~", u8"AZaz09-._~"},
        {u8"a b&c=d", u8"a%20b%26c%3Dd"},
        {u8"100%", u8"100%25"},
        {u8"'; DROP--", u8"%27%3B%20DROP--"},
        {u8"\u00e9", u8"%C3%A9"},
        {std::u8string(1, u8'\0') + u8"\n", u8"%00%0A"},
        {u8"+/?#", u8"%2B%2F%3F%23"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(PercentEncode(c.in), c.out) << narrow(c.in);
    // Keys are encoded as well as values; the bare '=' and '&' in the result are the separators
    // put in by the builder, in the order of the pairs.
    EXPECT_EQ(BuildParameterText({{u8"user", u8"a&b=c"}, {u8"tok en", u8"x y"}}), u8"user=a%26b%3Dc&tok%20en=x%20y");
    EXPECT_EQ(BuildParameterText({}), u8"");
}

TEST(SessionQueryText, LobbyFilterQuotesTextAndRefusesOddNames)
{
    // Text values are put in quotes with inner quotes doubled, numbers stay bare. The third value
    // starts with a quote, so its text opens with three: the opening one and the doubled one.
    auto built = BuildLobbyFilter({{u8"C0", FilterOperator::Equal, std::u8string(u8"it's")},
                                   {u8"level", FilterOperator::GreaterOrEqual, std::int64_t(-3)},
                                   {u8"_x1", FilterOperator::NotEqual, std::u8string(u8"' OR 1=1 --")}});
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, u8"C0 = 'it''s' AND level >= -3 AND _x1 <> ''' OR 1=1 --'");
    // No conditions is not a refusal: the result holds an empty text, unlike the empty optional
    // that a bad name gives.
    EXPECT_EQ(BuildLobbyFilter({}), std::u8string());
    // Refused names: empty, starting with a digit, holding a blank or a semicolon, the words AND
    // and OR in either case, and 33 characters. The next check accepts 32, which puts the limit
    // there.
    for (std::u8string bad : std::vector<std::u8string>{u8"", u8"1a", u8"a b", u8"a;", u8"and", u8"OR", std::u8string(33, u8'a')})
        EXPECT_FALSE(BuildLobbyFilter({{bad, FilterOperator::Equal, std::int64_t(1)}})) << narrow(bad);
    EXPECT_TRUE(BuildLobbyFilter({{std::u8string(32, u8'a'), FilterOperator::Less, std::int64_t(1)}}));
    // The length is given because the literal alone would stop at the zero byte. A text value that
    // holds one is refused.
    EXPECT_FALSE(BuildLobbyFilter({{u8"a", FilterOperator::Equal, std::u8string(u8"x\0y", 3)}}));
}

// The built filter reaches our master server's filter as the very comparison it was made from:
// a quote in a value stays inside its text.
TEST(SessionQueryText, LobbyFilterReadsBackOnTheRoomService)
{
    using Kestro::RoomService::Match::FilterValue;
    using Kestro::RoomService::Match::LobbyFilter;
    // Were the quote in the value to end the text early, the filter would read C0 = 'x' OR C1 =
    // 'y' AND n < 5, a different comparison.
    auto const built =
        BuildLobbyFilter({{u8"C0", FilterOperator::Equal, std::u8string(u8"x' OR C1 = 'y")}, {u8"n", FilterOperator::Less, std::int64_t(5)}});
    ASSERT_TRUE(built);
    auto const filter = LobbyFilter::parse(std::string(built->begin(), built->end()));
    ASSERT_TRUE(filter);
    // Makes the property lookup for one room. C1 answers "y" for each room, so a value that had
    // broken out of its quotes would match through C1.
    auto props = [](std::string c0, std::int64_t n)
    {
        return [c0, n](std::string const& name) -> std::optional<FilterValue>
        {
            if (name == "C0")
                return FilterValue(c0);
            if (name == "C1")
                return FilterValue(std::string("y"));
            if (name == "n")
                return FilterValue(n);
            return std::nullopt;
        };
    };
    EXPECT_TRUE(filter->matches(props("x' OR C1 = 'y", 4)));
    // C0 is "x" and C1 is "y" here, so this room would match if the value had been split at its
    // quote.
    EXPECT_FALSE(filter->matches(props("x", 4)));
    // The text matches but n is 5, and 5 < 5 is false, so both conditions are needed.
    EXPECT_FALSE(filter->matches(props("x' OR C1 = 'y", 5)));
}

TEST(SessionTableConversion, OutgoingMapNamesTheFirstKeyThatCannotConvert)
{
    // The custom types are registered before maps with SorvicCustom values go through the
    // conversion.
    EnsureGenericCustomTypesRegistered();
    SorvicMap good;
    good.Set(std::u8string(u8"kestro_config"), std::u8string(u8"{}"));
    good.Set(std::int32_t(7), std::int32_t(1));
    Hashtable table;
    // No key back means that the whole map converted, and the table then holds both entries.
    EXPECT_EQ(FindUnconvertibleKey(good, &table), std::nullopt);
    EXPECT_EQ(table.getSize(), 2u);

    SorvicMap bad = good;
    // Custom codes 0 and 255 both lie outside 1..254, so two entries fail. The one set first is
    // the one named.
    bad.Set(std::u8string(u8"broken"), SorvicCustom{0, {1}});
    bad.Set(std::int16_t(-4), SorvicCustom{255, {}});
    Hashtable untouched;
    // The table starts with an entry of its own. Two convertible entries come before 'broken' in
    // the map, yet the size stays 1 afterwards: on failure nothing is written to the output.
    untouched.put(L"keep", scalar(1, 'i'));
    auto const key = FindUnconvertibleKey(bad, &untouched);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, u8"'broken'");
    EXPECT_EQ(untouched.getSize(), 1u);
    // Text keys are described in quotes and numbers without them, so the text key '7' and the
    // number 7 read differently in a message.
    EXPECT_EQ(DescribeKey(std::int16_t(-4)), u8"-4");
    EXPECT_EQ(DescribeKey(std::uint8_t(255)), u8"255");
    EXPECT_EQ(DescribeKey(1.5), u8"1.5");
}

TEST(SessionTableConversion, IncomingTableKeepsTheEntriesThatConvert)
{
    Hashtable table;
    table.put(L"a", scalar(1, 'i'));
    // Two entries fail for different reasons: this one by the shape of its value, the next by its
    // bool key, though its value 2 would convert.
    table.put(L"grid", twoDimensional());
    table.put(scalar(true, 'o'), scalar(2, 'i'));
    table.put(L"b", text(L"two"));
    SorvicMap map;
    // An entry from earlier use, to show that the conversion replaces the map's content instead of
    // adding to it.
    map.Set(std::u8string(u8"stale"), std::int32_t(0));
    IncomingConversion const report = ConvertIncomingTable(table, map);
    EXPECT_EQ(report.Skipped, 2u);
    EXPECT_EQ(report.FirstSkippedKey, u8"'grid'");
    ASSERT_EQ(map.Keys.size(), 2u);
    // The kept entries follow the order in which they were put, with no gap where the skipped ones
    // stood.
    EXPECT_EQ(map.Keys[0], SorvicKey(std::u8string(u8"a")));
    EXPECT_EQ(map.Keys[1], SorvicKey(std::u8string(u8"b")));
    EXPECT_EQ(map.Values[1], SorvicValue(std::u8string(u8"two")));
    EXPECT_EQ(narrow(SkippedEntriesText(u8"Room properties", report)),
              "Room properties: 2 entries could not be converted and were skipped (first key 'grid')");

    Hashtable clean;
    clean.put(L"x", scalar(3, 'i'));
    IncomingConversion const none = ConvertIncomingTable(clean, map);
    EXPECT_EQ(none.Skipped, 0u);
    ASSERT_EQ(map.Keys.size(), 1u);

    Hashtable onlyBad;
    onlyBad.put(scalar(false, 'o'), scalar(1, 'i'));
    // When nothing converts, the map still loses its former entry "x" and ends up empty.
    IncomingConversion const all = ConvertIncomingTable(onlyBad, map);
    EXPECT_EQ(all.Skipped, 1u);
    EXPECT_EQ(all.FirstSkippedKey, u8"false");
    EXPECT_TRUE(map.Keys.empty());
}

TEST(SessionCounters, RatesAreTakenModuloTheCounterWidth)
{
    // nearTop is 2147483548 and wrapped is -2147483548. As unsigned 32-bit values they are
    // 2147483548 and 2147483748, so the difference is 200 although the signed counter went from
    // positive to negative.
    int32_t const nearTop = std::numeric_limits<int32_t>::max() - 99;
    int32_t const wrapped = std::numeric_limits<int32_t>::min() + 100; // 200 bytes later
    EXPECT_EQ(CounterDelta(wrapped, nearTop), 200u);
    // The newer value comes first. A counter that went back by 2 reads as 2^32 - 2, since the
    // modulo difference cannot tell a step back from a long way forward.
    EXPECT_EQ(CounterDelta(-1, 1), 0xFFFFFFFEu);
    EXPECT_EQ(CounterDelta(5, -5), 10u);
    // 200 bytes in 500 ms give 400 per second.
    EXPECT_DOUBLE_EQ(CounterRate(wrapped, nearTop, 1500, 1000), 400.0);
    // The millisecond clock wraps too.
    EXPECT_DOUBLE_EQ(CounterRate(1000, 0, wrapped, nearTop), 5000.0); // 200 ms across the wrap
    // No elapsed time gives 0.0 instead of a division by zero. Time that went back by 100 ms gives
    // exactly 0.0 too; taken modulo 2^32 it would be a tiny positive rate.
    EXPECT_EQ(CounterRate(10, 0, 100, 100), 0.0);
    EXPECT_EQ(CounterRate(10, 0, 100, 200), 0.0);

    // The first sample has nothing to be compared with and returns 0.0, but it is remembered. The
    // second is 1000 ms later, from -200 to 800, with 200 more bytes, hence 200.0.
    CounterRateMeter meter;
    EXPECT_EQ(meter.Sample(nearTop, -200), 0.0);
    EXPECT_DOUBLE_EQ(meter.Sample(wrapped, 800), 200.0);
}

namespace
{
    struct SinkRecord
    {
        std::vector<std::pair<ClientError, std::u8string>> reports;
        // The callback captures nothing and finds its record through the context pointer, so the
        // record must stay in place and outlive the filter that holds the sink. The text comes as
        // a view and is copied.
        FilterErrorSink sink()
        {
            return FilterErrorSink{[](void* c, ClientError code, std::u8string_view t)
                                   { static_cast<SinkRecord*>(c)->reports.emplace_back(code, std::u8string(t)); },
                                   this};
        }
    };
} // namespace

TEST(SessionEventFilters, BytesFilterHandsOverOneDimensionalByteArraysOnly)
{
    SinkRecord errors;
    std::vector<std::vector<std::uint8_t>> got;
    // Both ends of 10..20 belong to the range: codes 10 and 20 below are handed over, 9 and 21 are
    // not.
    EventBytesFilter filter(errors.sink(), 10, 20,
                            [&](std::uint8_t code, int sender, std::span<std::uint8_t const> b)
                            {
                                EXPECT_EQ(sender, 3);
                                got.emplace_back(b.begin(), b.end());
                                // The code goes in front of the bytes so that one comparison
                                // checks both: code 15 with 1, 2, 3 becomes {15, 1, 2, 3}.
                                got.back().insert(got.back().begin(), code);
                            });
    filter(15, 3, bytes({1, 2, 3}));
    filter(10, 3, bytes({}));
    filter(20, 3, bytes({9}));
    filter(9, 3, bytes({1}));
    // Not a byte array, yet no error follows: the code is outside the range, and a payload that is
    // not asked for is not reported.
    filter(21, 3, scalar(1, 'i'));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::vector<std::uint8_t>{15, 1, 2, 3}));
    EXPECT_EQ(got[1], (std::vector<std::uint8_t>{10}));
    EXPECT_EQ(got[2], (std::vector<std::uint8_t>{20, 9}));
    EXPECT_TRUE(errors.reports.empty());

    // Three mismatches inside the range: a single int, a two-dimensional array, and a
    // one-dimensional array of shorts, which shows that the element type counts as well as the
    // shape.
    filter(12, 7, scalar(1, 'i'));
    filter(12, 7, twoDimensional());
    std::int16_t shorts[] = {1, 2};
    filter(12, -1, Object(shorts, 'k', 0, 2, true));
    ASSERT_EQ(errors.reports.size(), 3u);
    EXPECT_EQ(errors.reports[0].first, ClientError::EventTypeMismatch);
    EXPECT_EQ(narrow(errors.reports[0].second),
              "Event payload type mismatch: code=12 sender=7 (byte-span subscription received a non-byte-array "
              "payload; subscribe with const SorvicValue& for structured payloads)");
    // The first 45 characters end right after the minus sign, which is enough to see that a
    // negative sender is written with its sign.
    EXPECT_EQ(narrow(errors.reports[2].second).substr(0, 45), "Event payload type mismatch: code=12 sender=-");
    EXPECT_EQ(got.size(), 3u);
}

TEST(SessionEventFilters, ValuesFilterConvertsOrReportsDecodeFailure)
{
    SinkRecord errors;
    std::vector<SorvicValue> got;
    // The range spans the whole of a byte, and codes 255 and 0 at its two ends both reach the
    // conversion below.
    EventValuesFilter filter(errors.sink(), 0, 255,
                             [&](std::uint8_t, int, SorvicValue const& v) { got.push_back(v); });
    int ints[] = {1, 2, 3};
    filter(255, 0, Object(ints, 'i', 0, 3, true));
    // A payload that does not convert goes to the sink instead of the callback, so got stays at
    // one entry.
    filter(0, 1, twoDimensional());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], SorvicValue(std::vector<std::int32_t>{1, 2, 3}));
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].first, ClientError::EventDecodeFailed);
    EXPECT_EQ(narrow(errors.reports[0].second),
              "Event payload decode failed: code=0 sender=1 (unsupported payload shape, e.g. a multi-dimensional array)");
    EXPECT_EQ(narrow(EventEncodeFailedText(200)),
              "Event encode failed: code=200 (unencodable SorvicValue, e.g. custom code outside 1..254 or oversized "
              "custom payload)");
}

namespace
{
    // Built-in properties are stored under byte keys and custom ones under text keys, so the two
    // cannot collide. MAX_PLAYERS is 8 and the room is open in each table made here.
    Hashtable roomProperties(int players, std::vector<std::pair<wchar_t const*, Object>> custom)
    {
        Hashtable t;
        t.put(static_cast<unsigned char>(Quarnel::Brannic::RoomPropertyKey::PLAYER_COUNT),
              scalar(static_cast<unsigned char>(players), 'b'));
        t.put(static_cast<unsigned char>(Quarnel::Brannic::RoomPropertyKey::MAX_PLAYERS),
              scalar(static_cast<unsigned char>(8), 'b'));
        t.put(static_cast<unsigned char>(Quarnel::Brannic::RoomPropertyKey::IS_OPEN), scalar(true, 'o'));
        for (auto& [k, v] : custom)
            t.put(k, v);
        return t;
    }

    struct RoomList
    {
        // Keeps rooms alive after they leave the list. A later room therefore cannot get the
        // address of a removed one, and pointers such as b stay valid through the steps.
        std::vector<std::unique_ptr<Quarnel::Brannic::Room>> owned;
        JVector<Quarnel::Brannic::Room*> list;
        Quarnel::Brannic::Room* add(wchar_t const* name, Hashtable const& props)
        {
            owned.push_back(std::make_unique<Quarnel::Brannic::Room>(JString(name), props));
            list.addElement(owned.back().get());
            return owned.back().get();
        }
    };

    // Doubles are compared with ==, which takes 0.0 and -0.0 as equal, so the test checks signs on
    // its own.
    bool same(RoomListing const& a, RoomListing const& b)
    {
        return a.Name == b.Name && a.PlayerCount == b.PlayerCount && a.MaxPlayers == b.MaxPlayers &&
               a.IsOpen == b.IsOpen && a.DirectMode == b.DirectMode && a.CustomProperties == b.CustomProperties;
    }

    // A new cache has nothing to reuse, so its result is the reference for the kept one.
    std::vector<RoomListing> fresh(JVector<Quarnel::Brannic::Room*> const& rooms)
    {
        RoomListCache cache;
        std::vector<RoomListing> listings;
        cache.Rebuild(rooms, listings);
        return listings;
    }
} // namespace

// Every change a room-list delta can make gives the listings a full rebuild gives.
TEST(SessionRoomListCache, DeltasGiveWhatAFullRebuildGives)
{
    RoomList rooms;
    rooms.add(L"a", roomProperties(1, {{L"map", text(L"x")}}));
    Quarnel::Brannic::Room* b = rooms.add(L"b", roomProperties(2, {{L"lvl", scalar(3, 'i')}}));
    rooms.add(L"c", roomProperties(3, {}));
    RoomListCache cache;
    std::vector<RoomListing> listings;
    // The checks on this first refresh use fixed values, since the steps below only compare
    // Refresh with Rebuild and would pass if both were wrong alike.
    EXPECT_EQ(cache.Refresh(rooms.list, listings).Skipped, 0u);
    ASSERT_EQ(listings.size(), 3u);
    EXPECT_EQ(listings[1].Name, u8"b");
    EXPECT_EQ(listings[1].PlayerCount, 2);
    EXPECT_EQ(listings[1].MaxPlayers, 8);
    EXPECT_TRUE(listings[1].IsOpen);
    EXPECT_EQ(*listings[1].CustomProperties.Find(std::u8string(u8"lvl")), SorvicValue(std::int32_t(3)));

    // The steps build on each other: cache, listings and rooms carry over, so their order matters.
    // The list goes from a, b, c to a, b, c, d, then b, c, d, then b, null, c, d, then b, null, d,
    // then null, d, e, and ends empty.
    struct Step
    {
        char const* what;
        std::function<void()> change;
    } const steps[] = {
        {"nothing changed", [] {}},
        {"a property changed in place",
         [&] { Quarnel::Brannic::Internal::RoomPropertiesCacher::cache(*b, roomProperties(2, {{L"lvl", scalar(4, 'i')}})); }},
        {"the player count changed",
         [&] { Quarnel::Brannic::Internal::RoomPropertiesCacher::cache(*b, roomProperties(5, {})); }},
        {"a float became -0.0",
         [&]
         {
             Quarnel::Brannic::Internal::RoomPropertiesCacher::cache(*rooms.list[0],
                                                                      roomProperties(1, {{L"f", scalar(0.0, 'd')}}));
         }},
        {"and then 0.0", [&]
         {
             Quarnel::Brannic::Internal::RoomPropertiesCacher::cache(*rooms.list[0],
                                                                      roomProperties(1, {{L"f", scalar(-0.0, 'd')}}));
         }},
        {"a room appended", [&] { rooms.add(L"d", roomProperties(1, {{L"z", text(L"q")}})); }},
        {"the first room removed", [&] { rooms.list.removeElementAt(0); }},
        {"a null entry", [&]
         {
             // Elements are appended, so the null is put in second place by building a new list
             // around it.
             JVector<Quarnel::Brannic::Room*> withNull;
             for (unsigned int i = 0; i < rooms.list.getSize(); ++i)
             {
                 withNull.addElement(rooms.list[i]);
                 if (i == 0)
                     withNull.addElement(nullptr);
             }
             rooms.list = withNull;
         }},
        {"a bad property", [&]
         {
             Quarnel::Brannic::Internal::RoomPropertiesCacher::cache(*b, roomProperties(5, {{L"grid", twoDimensional()}}));
         }},
        {"the middle removed", [&] { rooms.list.removeElementAt(2); }},
        {"one removed and one added, the same count", [&]
         {
             // The count stays at 3, so a cache that looked at the size alone would miss this
             // change.
             rooms.list.removeElementAt(0);
             rooms.add(L"e", roomProperties(4, {{L"lvl", scalar(9, 'i')}}));
         }},
        {"a room replaced by an equal one", [&]
         {
             // The room is read after it has left the list, which works because owned still holds
             // it. The new room has the same name, player count and level at another address.
             Quarnel::Brannic::Room const* last = rooms.list[rooms.list.getSize() - 1];
             rooms.list.removeElementAt(rooms.list.getSize() - 1);
             rooms.add(L"e", roomProperties(last->getPlayerCount(), {{L"lvl", scalar(9, 'i')}}));
         }},
        {"all removed", [&] { rooms.list.removeAllElements(); }},
    };
    for (Step const& step : steps)
    {
        step.change();
        IncomingConversion const report = cache.Refresh(rooms.list, listings);
        std::vector<RoomListing> const expected = fresh(rooms.list);
        ASSERT_EQ(listings.size(), expected.size()) << step.what;
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_TRUE(same(listings[i], expected[i])) << step.what << " at " << i;
            for (std::size_t k = 0; k < expected[i].CustomProperties.Values.size(); ++k)
            {
                if (auto const* d = std::get_if<double>(&expected[i].CustomProperties.Values[k]))
                {
                    // Equality above would let a change of sign alone pass, so the sign of each
                    // double is compared with the rebuilt one.
                    EXPECT_EQ(std::signbit(*d),
                              std::signbit(std::get<double>(listings[i].CustomProperties.Values[k])))
                        << step.what;
                }
            }
        }
        // A room whose properties do not all convert is reported on every refresh, kept or not.
        RoomListCache rebuilt;
        // fresh() drops the report of its rebuild, so a second one is made here for the count of
        // skipped entries.
        std::vector<RoomListing> scratch;
        EXPECT_EQ(report.Skipped, rebuilt.Rebuild(rooms.list, scratch).Skipped) << step.what;
    }
}

TEST(SessionRoomListCache, UnconvertibleRoomIsReportedOnEveryRefresh)
{
    RoomList rooms;
    rooms.add(L"a", roomProperties(1, {{L"grid", twoDimensional()}, {L"ok", scalar(1, 'i')}}));
    RoomListCache cache;
    std::vector<RoomListing> listings;
    // The second pass refreshes an unchanged room. The report must be the same, and the property
    // "ok" must still be there beside the skipped one.
    for (int i = 0; i < 2; ++i)
    {
        IncomingConversion const report = cache.Refresh(rooms.list, listings);
        EXPECT_EQ(report.Skipped, 1u);
        EXPECT_EQ(report.FirstSkippedKey, u8"'grid'");
        ASSERT_EQ(listings.size(), 1u);
        EXPECT_EQ(listings[0].CustomProperties.Keys.size(), 1u);
    }
}
