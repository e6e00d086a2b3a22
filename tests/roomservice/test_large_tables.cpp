// What the writer writes, the reader reads: operations carrying large tables (up to the count
// limit of protocol 16, far beyond it in protocol 18, several in one message) go to our room
// service over UDP and come back whole, as the response and as an event.
#include <gtest/gtest.h>

#include <vector>

#include "common/Dictionary.h"
#include "common/Hashtable.h"
#include "common/ValueObject.h"
#include "tests/roomservice/PeerTestSupport.h"
#include "tests/testkit/InProcessRoomService.h"
#include "transport/ConnectionProtocol.h"
#include "transport/StatusCode.h"

using namespace Kestro::PeerTest;
using Kestro::Testkit::InProcessRoomService;
using Quarnel::Common::Hashtable;
using Quarnel::Common::Object;
using Quarnel::Tarvex::ConnectionProtocol;
using Quarnel::Tarvex::OperationRequest;
using Quarnel::Tarvex::Parameters;
using Quarnel::Tarvex::TarvexPeer;
namespace TypeCode = Quarnel::Common::TypeCode;
namespace StatusCode = Quarnel::Tarvex::StatusCode;

namespace
{
    // Keeps the parameters of responses and events in order of arrival, so the tables can be
    // compared after the callbacks have returned. The base class is called first, so its own
    // records stay complete.
    struct TableRecorder : Recorder
    {
        void onOperationResponse(Quarnel::Tarvex::OperationResponse const& r) override
        {
            Recorder::onOperationResponse(r);
            responseParameters.push_back(r.getParameters());
        }
        void onEvent(Quarnel::Tarvex::EventData const& e) override
        {
            Recorder::onEvent(e);
            eventParameters.push_back(e.getParameters());
        }
        std::vector<Parameters> responseParameters;
        std::vector<Parameters> eventParameters;
    };

    // n entries: int keys i, string or int values, built without the quadratic put.
    Hashtable table(int n, int salt)
    {
        // A flat list of key, value, key, value, hence room for 2 * n objects, while takePairs
        // below is given the number of pairs. For n = 3 and salt = 1 the table is 0: "v", 1: 4, 2:
        // "v".
        std::vector<Object> pairs;
        pairs.reserve(2 * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
        {
            pairs.push_back(Quarnel::Common::ValueObject<int>(i));
            if (i % 2)
                pairs.push_back(Quarnel::Common::ValueObject<int>(i * 3 + salt));
            else
                pairs.push_back(Quarnel::Common::ValueObject<Quarnel::Common::JString>(L"v"));
        }
        Hashtable h;
        h.takePairs(pairs.data(), static_cast<unsigned int>(n));
        return h;
    }

    // Returns 0 for a missing key, another type or an array of tables. An empty table gives 0 too,
    // so this tells them apart only when the expected size is not 0, as in the cases below.
    unsigned int sizeOf(Parameters const& p, unsigned char key)
    {
        Object const* v = p.getValue(key);
        if (!v || v->getType() != TypeCode::HASHTABLE || v->getDimensions() != 0)
            return 0;
        return static_cast<Hashtable const*>(v->getData())->getSize();
    }

    bool same(Parameters const& p, unsigned char key, Hashtable const& expected)
    {
        Object const* v = p.getValue(key);
        if (!v || v->getType() != TypeCode::HASHTABLE)
            return false;
        Hashtable const& got = *static_cast<Hashtable const*>(v->getData());
        // Equal sizes come first: the checks below go through the expected keys and would not
        // notice extra entries in the received table.
        if (got.getSize() != expected.getSize())
            return false;
        // Spot checks: every 997th entry and the last.
        auto holds = [&](unsigned int i)
        {
            // Looks the value up by key, so the received table may hold its entries in another
            // order than the one sent.
            Object const* value = got.getValue(expected.getKeys()[i]);
            return value && *value == expected[i];
        };
        // The step is odd, so the indexes alternate between even and odd and both string and int
        // values get checked. For 1970 entries that is 0 and 997, and the line after the loop adds
        // 1969.
        for (unsigned int i = 0; i < expected.getSize(); i += 997)
            if (!holds(i))
                return false;
        // The size is unsigned, so for an empty table size - 1 would wrap round to a huge index;
        // the first test prevents that.
        return expected.getSize() == 0 || holds(expected.getSize() - 1);
    }
} // namespace

TEST(LargeTables, RoundTripThroughTheRoomServiceInBothProtocols)
{
    // serialization goes to the peer's constructor, 0 for protocol 16 and 1 for protocol 18. first
    // and second are the entry counts of the two tables sent together in one operation.
    struct Case
    {
        char const* name;
        unsigned char serialization;
        int first;
        int second;
    } const cases[] = {{"protocol 16 at its count limit", 0, 32767, 1970},
                       {"protocol 18, 1970 entries", 1, 1970, 1970},
                       {"protocol 18 beyond 32767", 1, 60000, 20000}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Kestro::RoomService::Config config;
        config.lifetimeMs = 60000;
        InProcessRoomService rs(config);
        ASSERT_TRUE(rs.started());
        TableRecorder r;
        TarvexPeer peer(r, ConnectionProtocol::UDP, c.serialization);
        bool ok = false;
        call(r, [&] { ok = peer.connect(text(rs.address()), text("tables")); });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(pump(peer, r, [&] { return r.has(StatusCode::CONNECTED); }));

        // Different salts make the tables differ even where their sizes match: key 1 holds 4 in
        // the first and 5 in the second. Tables that changed places would be noticed in the 1970
        // and 1970 case.
        Hashtable const first = table(c.first, 1);
        Hashtable const second = table(c.second, 2);
        Parameters p;
        p.put(1, Object(&first, TypeCode::HASHTABLE, 0, true));
        p.put(2, Object(&second, TypeCode::HASHTABLE, 0, true));
        // A plain echo, then the same tables as an event.
        for (unsigned char code : {7, 200})
        {
            // Both codes are answered with a response, and 200 also brings an event, which gives
            // the two responses and one event awaited below.
            OperationRequest request(code, p);
            call(r, [&] { ok = peer.opCustom(request, true, 0, false); });
            ASSERT_TRUE(ok) << static_cast<int>(code);
        }
        ASSERT_TRUE(pump(
            peer, r, [&] { return r.responseParameters.size() == 2 && r.eventParameters.size() == 1; }, 20000));
        // Pointers spare a copy of the large tables. The indexes are valid because the pump above
        // has confirmed that the entries exist.
        for (Parameters const* got : {&r.responseParameters[0], &r.eventParameters[0]})
        {
            EXPECT_EQ(sizeOf(*got, 1), static_cast<unsigned int>(c.first));
            EXPECT_EQ(sizeOf(*got, 2), static_cast<unsigned int>(c.second));
            EXPECT_TRUE(same(*got, 1, first));
            EXPECT_TRUE(same(*got, 2, second));
        }
        // Looks for a logged refusal as well, so that a table turned down for its size is named as
        // the cause.
        EXPECT_FALSE(r.logged("too large")) << "a table was refused";
        call(r, [&] { peer.disconnect(); });
    }
}
