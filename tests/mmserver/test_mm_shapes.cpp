// Request shapes as the operation tables give them: a few well-formed requests pass, and each kind
// of builder fault is named. Across sockets, the roles note what they see.
#include <gtest/gtest.h>

#include "common/Serializer.h"
#include "roomservice/MatchCodec.h"
#include "roomservice/Matchmaking/RequestShape.h"
#include "tests/mmserver/GameFlow.h"

using namespace Kestro::MatchTest;
using Kestro::RoomService::Match::checkRequestShape;
using Kestro::RoomService::Match::CommonScript;
using Kestro::RoomService::Match::Values;
using Quarnel::Tarvex::ConnectionProtocol;

namespace
{
    // The client's objects as the room service reads them off the wire.
    Values values(std::vector<std::pair<unsigned char, Object>> list)
    {
        // Takes each object through the client's serializer and the service's reader, so the
        // checks see the kinds that a real request would produce and not hand-made ones.
        Values v;
        for (auto& [k, o] : list)
        {
            // A new serializer for every parameter keeps its buffer to that single value, which is
            // what the reader is given.
            Quarnel::Common::Serializer s(1);
            EXPECT_TRUE(s.push(o));
            Kestro::RoomService::Bytes const b(s.getData(), s.getData() + s.getSize());
            Kestro::RoomService::MatchValue m;
            // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do
            // not compile in a function that returns one.
            EXPECT_TRUE(Kestro::RoomService::readMatchValue(b, Kestro::RoomService::Protocol::P18, m));
            v.list.emplace_back(k, std::move(m));
        }
        return v;
    }
    Object stringArrayObject(std::vector<std::string> const& list)
    {
        std::vector<JString> items;
        for (auto const& s : list)
            items.push_back(JString(s.c_str()));
        return ValueObject<JString*>(items.data(), static_cast<int>(items.size()));
    }
    Object boolean(bool v)
    {
        return ValueObject<bool>(v);
    }
    Object integerObject(int v)
    {
        return ValueObject<int>(v);
    }
} // namespace

// Runs a table of requests through the shape check with no server involved. A good request must
// give no problem at all; for a faulty one, the first problem reported must contain the given
// text, so the order in which faults are reported matters here.
TEST(MatchShapes, WellFormedRequestsPassAndEachFaultIsNamed)
{
    // C++ has no arrays of length zero, so one unused element supplies the pointer while the count
    // passed below is 0. The result is an empty list that still has the string array type.
    JString none[1];
    Hashtable listed;
    listed.put<unsigned char>(250, ValueObject<JString*>(none, 0));
    int const targets[] = {2};
    struct Case
    {
        char const* what;
        unsigned char code;
        std::vector<std::pair<unsigned char, Object>> params;
        std::string problem; // empty: none expected; else a part of the first problem
    };
    // Several rows differ from a good one by a single key. Authentication without 195 names the
    // missing key, and the same request with 221 names the stray one. A token may travel with 211
    // but not with 224. Index 205 is accepted beside cache slice 11 and refused beside slice 10.
    std::vector<Case> const cases = {
        {"regions", 220, {{224, str("app")}}, ""},
        {"authenticate once", 231, {{224, str("a")}, {220, str("1")}, {210, str("eu/*")}, {193, byte(0)}, {195, byte(0)}}, ""},
        {"authenticate once without 195", 231, {{224, str("a")}, {220, str("1")}, {193, byte(0)}}, "key 195 is missing"},
        {"authenticate once with a token", 231,
         {{224, str("a")}, {220, str("1")}, {193, byte(0)}, {195, byte(0)}, {221, str("t")}}, "key 221 does not belong"},
        {"token alone", 230, {{221, str("t")}, {211, boolean(true)}}, ""},
        {"token with company", 230, {{221, str("t")}, {224, str("a")}}, "a token travels alone"},
        {"parameters without a type", 230, {{224, str("a")}, {220, str("1")}, {216, str("x")}}, "without a type"},
        {"default create", 227,
         {{250, boolean(true)}, {248, table(listed)}, {241, boolean(true)}, {232, boolean(true)}, {191, integerObject(35)}}, ""},
        {"room name as an integer", 227, {{250, boolean(true)}, {255, integerObject(4)}}, "key 255 is i, expected s"},
        {"join-or-create with a slice", 226, {{250, boolean(true)}, {255, str("r")}, {215, byte(1)}, {205, integerObject(5)}},
         "no cache slice"},
        {"random join with player properties", 225, {{250, boolean(true)}, {249, table({})}}, "key 249 does not belong"},
        {"event by targets", 253, {{245, str("x")}, {244, byte(1)}, {252, ValueObject<int const*>(targets, 1)}}, ""},
        {"event by two rules", 253, {{245, str("x")}, {244, byte(1)}, {240, byte(1)}, {246, byte(1)}}, "at most one"},
        {"cache slice 10 with an index", 253, {{247, byte(10)}, {205, integerObject(1)}}, "205 goes with"},
        {"cache slice 11", 253, {{247, byte(11)}, {205, integerObject(1)}}, ""},
        {"room list of type 0", 217, {{213, str("l")}, {212, byte(0)}, {245, str("a = 1")}}, "always 2"},
        {"lobby stats names only", 221, {{213, stringArrayObject({"a"})}}, "come together"},
        {"friends", 222, {{1, stringArrayObject({"u"})}}, ""},
    };
    for (auto const& k : cases)
    {
        auto const problems = checkRequestShape(k.code, values(k.params));
        if (k.problem.empty())
        {
            EXPECT_TRUE(problems.empty()) << k.what << ": " << (problems.empty() ? "" : problems.front());
        }
        else
        {
            // Ends the test on an empty list, since the next check reads its first element.
            ASSERT_FALSE(problems.empty()) << k.what;
            EXPECT_NE(problems.front().find(k.problem), std::string::npos) << k.what << ": " << problems.front();
        }
    }
    // An operation without a table gives no problems whatever it carries, so the check cannot get
    // in the way of requests it does not know.
    EXPECT_TRUE(checkRequestShape(1, values({{9, str("x")}})).empty()) << "other operations are not checked";
}

// Shows both modes on a live game server: by default a misshapen request is noted and still handed
// to the role, and with strict shapes it is turned away first.
TEST(MatchShapes, TheRolesNoteMisshapenRequestsAndRefuseThemWhenStrict)
{
    Game g;
    Client a(ConnectionProtocol::UDP);
    ASSERT_EQ(g.create(a, "shapely")->getReturnCode(), 0);
    // Creating the room must leave no note on any role. The streamed text is evaluated on failure
    // alone, when the list has an element to show.
    EXPECT_TRUE(g.host.state().shapeProblems().empty()) << g.host.state().shapeProblems().front();

    Parameters bad;
    // Key 251 should hold a table; 250 is well formed, so exactly one note is expected.
    bad.put(251, ValueObject<int>(1));
    bad.put(250, ValueObject<bool>(true));
    auto r = a.call(252, bad, false);
    ASSERT_TRUE(r);
    // Any failure code will do, because in this mode the refusal comes from the role's own
    // handling and not from the shape check.
    EXPECT_NE(r->getReturnCode(), 0);
    auto const problems = g.host.state().shapeProblems();
    ASSERT_EQ(problems.size(), 1u);
    // A note carries the role, the operation, the key and both type letters, which is enough to
    // find the faulty builder.
    EXPECT_NE(problems[0].find("gameserver: operation 252: key 251 is i, expected h"), std::string::npos) << problems[0];

    // Strict: a request with a stray key is refused before the role looks at it.
    CommonScript strict;
    strict.strictShapes = true;
    // The script goes to the game server alone, as that is where the client is connected after
    // creating its room.
    g.host.gameServer().setCommonScript(strict);
    Hashtable change;
    change.put(JString(L"k"), str("v"));
    Parameters stray;
    stray.put(251, table(change));
    stray.put(250, ValueObject<bool>(true));
    // The other two keys form a proper request, so the refusal can be due to this key and nothing
    // else.
    stray.put(99, str("stray"));
    auto refused = a.call(252, stray, false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getReturnCode(), -2);
    // The client is told the same wording that the shape check produces, not just the code.
    EXPECT_NE(utf8(refused->getDebugMessage()).find("key 99 does not belong"), std::string::npos);
}
