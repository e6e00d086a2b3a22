// The session client's reports for orderings a server cannot force: its listener callbacks called
// as the matchmaking client would call them. Error and warning reports with their exact texts, the
// disconnect report failing every pending operation in order, disconnecting in every state, late
// answers that must not hide a pending Disconnect(), handler exceptions stopped at the callback.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/Dictionary.h"
#include "common/JString.h"
#include "common/TypeCode.h"
#include "common/ValueObject.h"
#include "session/LogOutput.h"
#include "session/Logger.h"
#include "tests/sessclient/SessionRig.h"
#include "transport/OperationResponse.h"

using namespace Kestro::SessionTest;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using SorvicCore::Common::PendingSlot;
using SorvicCore::Common::Task;

namespace
{
    // Records four events of one client as text lines in a shared vector, so a test compares the
    // texts and the order across events in one go. The handlers capture this, so an instance must
    // stay at its address while they are subscribed.
    struct Reports
    {
        explicit Reports(SorvicClient& c)
            : errors(c.OnError.Subscribe([this](ClientError code, std::u8string_view text) {
                  lines.push_back("error " + std::to_string(static_cast<int>(code)) + " " + str(text));
              })),
              warnings(c.OnWarning.Subscribe([this](int kind, std::u8string_view text) {
                  lines.push_back("warning " + std::to_string(kind) + " " + str(text));
              })),
              disconnected(c.OnDisconnected.Subscribe([this](DisconnectCause) { lines.push_back("OnDisconnected"); })),
              roomLeft(c.OnRoomLeft.Subscribe([this] { lines.push_back("OnRoomLeft"); }))
        {
        }
        // Declared before the subscriptions on purpose: members are built in this order and
        // destroyed in reverse, so the vector exists before the first handler can run and until
        // the last subscription is gone.
        std::vector<std::string> lines;
        SorvicCore::Common::ScopedSubscription errors, warnings, disconnected, roomLeft;
    };

    // Collects log output as "level text" lines. It registers its own address for exactly its
    // lifetime, so it must not be copied or moved, and lines logged before it is constructed are
    // missed.
    struct Sink : SorvicCore::Common::LogOutput
    {
        Sink() { SorvicCore::Common::AddLogOutput(this); }
        ~Sink() override { SorvicCore::Common::RemoveLogOutput(this); }
        void add(char const* level, char8_t const* text) { lines.push_back(std::string(level) + " " + str(text)); }
        void Trace(char8_t const* t) override { add("trace", t); }
        void Debug(char8_t const* t) override { add("debug", t); }
        void Info(char8_t const* t) override { add("info", t); }
        void Warning(char8_t const* t) override { add("warning", t); }
        void Error(char8_t const* t) override { add("error", t); }
        // Compares the whole line with its level prefix, so a message logged at the wrong level
        // counts as missing.
        bool has(std::string const& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
        std::vector<std::string> lines;
    };

    // Flattens a result to one string: an empty optional is success and gives "ok", an error gives
    // its number and text, such as "1 Connection error: 1040".
    template <typename T> std::string message(std::optional<Error<T>> const& e)
    {
        return e ? std::to_string(static_cast<int>(e->Code)) + " " + str(e->Message) : "ok";
    }
    // The same for operations that return a value. The error is found by its index, 1, and a value
    // gives "ok" whatever it holds. With both overloads, waitOn and awaitInto can take either kind
    // of result.
    template <typename V, typename T> std::string message(std::variant<V, Error<T>> const& e)
    {
        auto const* error = std::get_if<1>(&e);
        return error ? std::to_string(static_cast<int>(error->Code)) + " " + str(error->Message) : "ok";
    }

    // An operation frame waiting on one slot, as the room and lobby operations wait.
    template <typename R> Task<std::string> waitOn(PendingSlot<R>& slot, std::vector<std::string>& order, std::string name)
    {
        // Set by hand because no request goes through the client here. It has to come before the
        // await: what follows the await runs after the slot has its result.
        slot.active = true;
        R result = co_await slot.Wait();
        // Runs when the slot is completed, so the position in the vector shows when this waiter
        // was resumed, not when it was started. The slot and the vector are held by reference and
        // must outlive the frame, while the name is the frame's own copy.
        order.push_back(name + ": " + message(result));
        co_return name;
    }

    // A coroutine awaiting an operation's Task (parameters only: a lambda's captures would not
    // outlive its first suspension).
    template <typename T> Task<int> awaitInto(Task<T>& task, std::vector<std::string>& order, std::string name)
    {
        // The task is a reference, so the caller's Task object has to stay alive and in place
        // until this resumes.
        auto result = co_await task;
        order.push_back(name + ": " + message(result));
        co_return 0;
    }

    // Declared here because the last test calls it and its body follows only after that test.
    template <typename T>
    Task<int> connectAgainAfter(Task<T>& pending, SorvicClient& client, Task<std::optional<Error<ConnectError>>>& out);

    // A client whose connect is pending: nothing listens there, so nothing answers for a while.
    ConnectOptions nowhere()
    {
        ConnectOptions o;
        o.ServerAddress = u8"127.0.0.1:1";
        o.UseBackgroundSendReceiveThread = false;
        return o;
    }
} // namespace

// The calls and the expected lines pair up in order, except that the response with return code 0
// adds no line. A code without a session counterpart becomes -1 and keeps its raw number in the
// text, as 32767 does, while warning 1029 maps to 2 with a text of its own.
TEST(SessionReports, ErrorAndWarningReportsWithTheirTexts)
{
    SorvicClient client(constructOptions());
    Reports r(client);
    auto& i = impl(client);
    i.connectionErrorReturn(1040);
    i.clientErrorReturn(5);
    i.serverErrorReturn(-2);
    i.serverErrorReturn(32767);
    client.InjectWarningForTesting(1030);
    client.InjectWarningForTesting(1029);
    // An empty detail text must leave no trailing colon: this one ends at "error -3", while the
    // next one ends in ": plug-in said no".
    client.InjectOperationFailureForTesting(252, -3, u8"");
    client.InjectOperationFailureForTesting(253, 32752, u8"plug-in said no");
    // Return code 0 is success, so this response must not show up among the reports.
    Quarnel::Tarvex::OperationResponse ok(230, 0);
    i.onCustomOperationResponse(ok);
    Quarnel::Tarvex::OperationResponse refused(200, -1);
    refused.setDebugMessage(L"busy");
    i.onCustomOperationResponse(refused);
    client.ReportEventSizeMismatch(7, -2, 10, 4);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "error 1 Connection error: 1040",
                           "error 60 Client error: 5",
                           "error 31 Server error: -2",
                           "error -1 Server error: 32767 (Tarvex error 32767)",
                           "warning -1 Warning (code 1030)",
                           "warning 2 Outgoing unreliable queue is filling up. Send more often. (code 1029)",
                           "error 30 Operation 252 failed with error -3",
                           "error 41 Operation 253 failed with error 32752: plug-in said no",
                           "error 40 Operation 200 failed with error -1: busy",
                           "error 53 Event size mismatch: code=7 sender=-2 expected=10 actual=4",
                       }));
    EXPECT_EQ(client.GetState(), SessionState::Disconnected) << "a connection error with nothing pending";
}

TEST(SessionReports, LogLinesAtTheirLevelsAndSecretsKeptOut)
{
    // Created before the client so that it sees the creation line, and therefore destroyed after
    // both clients.
    Sink sink;
    auto client = std::make_unique<SorvicClient>(constructOptions());
    EXPECT_TRUE(sink.has("info SorvicClient created (app_id=***)")) << "a short id is masked whole";
    ClientConstructOptions named = constructOptions();
    // Sixteen characters, of which the log may show the first four: "0123***". The shorter id
    // above shows none of its characters.
    named.AppId = u8"0123456789abcdef";
    SorvicClient other(named);
    EXPECT_TRUE(sink.has("info SorvicClient created (app_id=0123***)"));
    auto& i = impl(*client);
    struct Level
    {
        int level;
        char const* expected;
    };
    // Maps the lower client's numeric levels to log levels: 0 and 1 are errors, 2 a warning, 3
    // info. Both 4 and the out-of-range -1 fall through to trace, so an unknown level is still
    // logged.
    for (Level l : {Level{0, "error"}, Level{1, "error"}, Level{2, "warning"}, Level{3, "info"}, Level{4, "trace"},
                    Level{-1, "trace"}})
    {
        sink.lines.clear();
        // Trace is switched on just around the call, as the trace cases would not be sure to reach
        // the sink otherwise. The level is set through free functions and not per client, so the
        // default mask is put back before other tests run.
        SorvicCore::Common::LogEnable(SorvicCore::Common::LogLevel::Trace);
        i.debugReturn(l.level, JString(L"line"));
        SorvicCore::Common::SetLogLevelsFromBitmask(SorvicCore::Common::Logger::DefaultMask);
        EXPECT_EQ(sink.lines, (std::vector<std::string>{std::string(l.expected) + " line"})) << l.level;
    }
    sink.lines.clear();
    SorvicCore::Common::LogEnable(SorvicCore::Common::LogLevel::Debug);
    // The later comparison covers all lines from here on, so the token would fail the test if it
    // appeared at any level the Debug setting lets through, not just in the expected line.
    i.onSecretReceival(JString(L"t0ps3cret-token"));
    // Ends the life of the object behind the reference i, which must not be used below. The second
    // client is still alive, so one destruction line is expected and not two.
    client.reset();
    SorvicCore::Common::SetLogLevelsFromBitmask(SorvicCore::Common::Logger::DefaultMask);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"debug Auth secret received", "debug SorvicClient destroyed"}));
}

// Each case takes a fresh client with a pending connect and calls one callback directly. The Task
// must be finished when the callback returns, without any further servicing.
TEST(SessionReports, ConnectReturnAndConnectionErrorFinishAPendingConnect)
{
    struct Case
    {
        std::function<void(SorvicClient::Impl&)> report;
        std::string expected;
    };
    // The leading number is the session's code. 32767 becomes 10, while 1049 and 32758 have no
    // counterpart, become -1 and get the raw number appended once more as a Tarvex error.
    std::vector<Case> cases = {
        {[](auto& i) { i.connectReturn(32767, JString(L"bad"), JString(), JString()); },
         "10 Connect failed: bad (code 32767)"},
        {[](auto& i) { i.connectReturn(1049, JString(L"Encryption failed to establish"), JString(), JString()); },
         "-1 Connect failed: Encryption failed to establish (code 1049) (Tarvex error 1049)"},
        {[](auto& i) { i.connectReturn(32758, JString(L"x"), JString(), JString()); },
         "-1 Connect failed: x (code 32758) (Tarvex error 32758)"},
        {[](auto& i) { i.connectionErrorReturn(1040); }, "1 Connection error: 1040"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.expected);
        SorvicClient client(constructOptions());
        auto connect = client.Connect(nowhere());
        // The connect must still be pending here, or the callback would have nothing to finish and
        // the case would prove nothing.
        ASSERT_FALSE(connect.IsReady());
        EXPECT_EQ(client.GetState(), SessionState::Connecting);
        c.report(impl(client));
        ASSERT_TRUE(connect.IsReady()) << "finished inside the callback";
        EXPECT_EQ(message(connect.GetResult()), c.expected);
        EXPECT_EQ(client.GetState(), SessionState::Disconnected);
    }
}

// Thirteen operations wait at once: a real connect, a real region query and eleven bare slots. All
// of them append to one vector, so the expected list fixes the order in which the report fails
// them and puts both events after the last failure.
TEST(SessionReports, DisconnectReportFailsEveryPendingOperationInOrder)
{
    SorvicClient client(constructOptions(RegionSelectionMode::Select));
    Reports r(client);
    auto& i = impl(client);
    std::vector<std::string> order;
    auto connect = client.Connect(nowhere());
    auto regions = client.AvailableRegions();
    ASSERT_FALSE(regions.IsReady());
    std::vector<Task<std::string>> waits;
    waits.push_back(waitOn(i.createRoomSlot, order, "create"));
    waits.push_back(waitOn(i.joinRoomSlot, order, "join"));
    waits.push_back(waitOn(i.joinOrCreateSlot, order, "join or create"));
    waits.push_back(waitOn(i.joinRandomSlot, order, "join random"));
    waits.push_back(waitOn(i.joinRandomOrCreateSlot, order, "join random or create"));
    waits.push_back(waitOn(i.leaveRoomSlot, order, "leave"));
    waits.push_back(waitOn(i.joinLobbySlot, order, "join lobby"));
    waits.push_back(waitOn(i.leaveLobbySlot, order, "leave lobby"));
    waits.push_back(waitOn(i.findFriendsSlot, order, "friends"));
    waits.push_back(waitOn(i.lobbyStatsSlot, order, "lobby stats"));
    waits.push_back(waitOn(i.roomListSlot, order, "room list"));
    // Attached after the slot waiters, yet "connect" is expected first, and "regions" second to
    // last. The order thus comes from the report itself and not from who began to wait first.
    auto connectDone = awaitInto(connect, order, "connect");
    auto regionsDone = awaitInto(regions, order, "regions");
    // Overrides the Connecting state left by Connect(). Without a state that counts as being in a
    // room, the report would not raise OnRoomLeft at the end.
    i.state = SessionState::InRoom;
    auto sub = client.OnDisconnected.Subscribe([&](DisconnectCause) { order.push_back("OnDisconnected"); });
    auto left = client.OnRoomLeft.Subscribe([&] { order.push_back("OnRoomLeft"); });
    i.disconnectReturn();
    std::string const two = ": 2 Disconnected while operation was pending";
    EXPECT_EQ(order, (std::vector<std::string>{
                         "connect" + two, "create" + two, "join" + two, "join or create" + two, "join random" + two,
                         "join random or create" + two, "leave" + two, "join lobby" + two, "leave lobby" + two,
                         "friends" + two, "lobby stats" + two, "regions" + two, "room list" + two, "OnDisconnected",
                         "OnRoomLeft"}));
    for (auto& w : waits)
        EXPECT_TRUE(w.IsReady());
    EXPECT_TRUE(connectDone.IsReady());
    EXPECT_TRUE(regionsDone.IsReady());
    EXPECT_EQ(client.GetState(), SessionState::Disconnected);
    // A slot left busy would block the next operation of its kind, so the report has to release
    // the slots as well as resume their waiters.
    EXPECT_FALSE(i.connectSlot.IsBusy());
    EXPECT_FALSE(i.roomListSlot.IsBusy());
}

// OnRoomLeft depends on the state at the time of the report: InRoom and LeavingRoom raise it, the
// states before a room do not. Disconnecting alone does not tell, so there wasInRoom decides,
// which is why that state has two rows.
TEST(SessionReports, DisconnectInEveryState)
{
    struct Case
    {
        SessionState state;
        bool wasInRoom;
        bool roomLeft;
    };
    for (Case c : {Case{SessionState::Connecting, false, false}, Case{SessionState::Connected, false, false},
                   Case{SessionState::JoiningRoom, false, false}, Case{SessionState::InRoom, false, true},
                   Case{SessionState::LeavingRoom, false, true}, Case{SessionState::Disconnecting, false, false},
                   Case{SessionState::Disconnecting, true, true}, Case{SessionState::Disconnected, false, false}})
    {
        // The last digit is wasInRoom, which tells the two Disconnecting rows apart when a case
        // fails.
        SCOPED_TRACE(static_cast<int>(c.state) * 10 + c.wasInRoom);
        SorvicClient client(constructOptions());
        Reports r(client);
        auto& i = impl(client);
        // Written directly, so no server is needed to reach each state.
        i.state = c.state;
        i.wasInRoom = c.wasInRoom;
        i.disconnectReturn();
        std::vector<std::string> expected{"OnDisconnected"};
        if (c.roomLeft)
            expected.push_back("OnRoomLeft");
        EXPECT_EQ(r.lines, expected);
        EXPECT_EQ(client.GetState(), SessionState::Disconnected);
        // Must be cleared by the report: if it stayed set, a later disconnect that passes through
        // Disconnecting would raise OnRoomLeft without a room.
        EXPECT_FALSE(i.wasInRoom);
        EXPECT_EQ(client.GetLiveMutableRoom(), nullptr);
    }
}

// Disconnect() on a client whose matchmaking client is not connected at all: no report will ever
// come from below, so the report runs at once instead of leaving the Task (and the state) stuck.
TEST(SessionReports, DisconnectWhenNothingBelowIsConnectedFinishesAtOnce)
{
    SorvicClient client(constructOptions());
    Reports r(client);
    // Puts the session's state at odds with the matchmaking client, which was never connected.
    impl(client).state = SessionState::InRoom;
    auto d = client.Disconnect();
    ASSERT_TRUE(d.IsReady());
    EXPECT_EQ(message(d.GetResult()), "ok");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"OnDisconnected", "OnRoomLeft"}));
    EXPECT_EQ(client.GetState(), SessionState::Disconnected);
    // Shows that the state really went back to Disconnected: a refused connect would be ready at
    // once with an error.
    auto again = client.Connect(nowhere());
    EXPECT_FALSE(again.IsReady()) << "not refused with 57";
}

// A join, connect or leave answer dispatched after Disconnect() and before the transport's report
// must not hide the pending Disconnect().
TEST(SessionReports, LateAnswersDoNotHideAPendingDisconnect)
{
    Rig s;
    ASSERT_TRUE(s.started);
    auto connect = s.client->Connect(s.options());
    ASSERT_TRUE(s.until(connect));
    ASSERT_FALSE(connect.GetResult().has_value());
    auto& i = impl(*s.client);
    auto d = s.client->Disconnect();
    ASSERT_FALSE(d.IsReady());
    // A successful answer, code 0, that comes too late. Taken at face value it would move the
    // state on from Disconnecting while the Disconnect() is still pending, and so would the join
    // answer below.
    i.connectReturn(0, JString(), JString(L"eu"), JString());
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnecting);
    i.joinRoomReturn(1, {}, {}, 0, JString());
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnecting);
    // With the state overwritten by hand, the pending Disconnect() can no longer be recognised by
    // it, yet the transport's report still has to finish the Task.
    i.state = SessionState::InRoom; // whatever a callback may have written
    i.wasInRoom = false;
    ASSERT_TRUE(s.until(d));
    EXPECT_EQ(message(d.GetResult()), "ok");
    EXPECT_EQ(s.client->GetState(), SessionState::Disconnected);
    // With nothing connected any more a second call finishes at once and successfully, which also
    // shows that the first one has released its slot.
    auto next = s.client->Disconnect();
    ASSERT_TRUE(next.IsReady());
    EXPECT_EQ(message(next.GetResult()), "ok") << "not 59";
}

// IsConnected() is satisfied by the forced state, while IsInRoom() also depends on the matchmaking
// client, so the two answers differ here.
TEST(SessionReports, InRoomNeedsTheGameRoomItself)
{
    SorvicClient client(constructOptions());
    impl(client).state = SessionState::InRoom;
    EXPECT_EQ(client.GetState(), SessionState::InRoom);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_FALSE(client.IsInRoom()) << "the matchmaking client is not in a game room";
}

TEST(SessionReports, HandlerExceptionsStopAtTheCallback)
{
    SorvicClient client(constructOptions());
    std::vector<std::string> lines;
    // Subscribed first, so its exception ends the round before the second warning handler gets its
    // turn. The exception comes out as an OnError report with code 60, and the missing "second
    // warning handler" line is part of what is checked.
    auto throwing = client.OnWarning.Subscribe([](int, std::u8string_view) { throw std::runtime_error("boom"); });
    auto after = client.OnWarning.Subscribe([&](int, std::u8string_view) { lines.push_back("second warning handler"); });
    auto errors = client.OnError.Subscribe([&](ClientError code, std::u8string_view text) {
        lines.push_back(std::to_string(static_cast<int>(code)) + " " + str(text));
    });
    EXPECT_NO_THROW(client.InjectWarningForTesting(1027));
    EXPECT_EQ(lines, (std::vector<std::string>{"60 Event handler threw: boom"}));

    // A throwing OnError handler is only logged: OnError is not raised about itself.
    lines.clear();
    // Subscribed after the recording handler, which therefore still sees the original error. The
    // thrown int is not a std::exception, so a catch for that type alone would let it through. A
    // report about the throw would add a second line.
    auto throwingError = client.OnError.Subscribe([](ClientError, std::u8string_view) { throw 7; });
    EXPECT_NO_THROW(impl(client).clientErrorReturn(3));
    EXPECT_EQ(lines, (std::vector<std::string>{"60 Client error: 3"}));
}

TEST(SessionReports, ThrowWhileStartingLeavesTheClientUsable)
{
    SorvicClient client(constructOptions());
    ConnectOptions broken = nowhere();
    struct Throws
    {
        // The conversion throws while emplace builds the new alternative, after the old one has
        // been destroyed, and that leaves the variant without a value.
        operator SorvicDictionary() const { throw std::runtime_error("no memory"); }
    };
    try
    {
        broken.AuthValues.Data.emplace<SorvicDictionary>(Throws{});
    }
    catch (std::runtime_error const&)
    {
    }
    // The standard allows but does not promise the valueless state after a throwing emplace, so
    // the test stops here if the setup did not produce it.
    ASSERT_TRUE(broken.AuthValues.Data.valueless_by_exception());
    auto connect = client.Connect(broken);
    ASSERT_TRUE(connect.IsReady());
    // The exception does not leave Connect() itself: it is kept in the finished Task and thrown
    // when the result is read.
    EXPECT_THROW(connect.GetResult(), std::bad_variant_access);
    EXPECT_EQ(client.GetState(), SessionState::Disconnected);
    // State and slot both have to be rolled back after the throw, or the next connect would be
    // refused.
    EXPECT_FALSE(impl(client).connectSlot.IsBusy());
    auto next = client.Connect(nowhere());
    EXPECT_FALSE(next.IsReady()) << "neither 57 nor 59";
}

// Three codes meet two addresses. The list follows the codes, pairs by index, and gives "asia" an
// empty address instead of dropping it or reading past the end of the servers.
TEST(SessionReports, RegionListPairsCodesWithAddressesAsFarAsTheyGo)
{
    SorvicClient client(constructOptions(RegionSelectionMode::Select));
    auto regions = client.AvailableRegions();
    JVector<JString> codes, servers;
    codes.addElement(JString(L"eu"));
    codes.addElement(JString(L"us"));
    codes.addElement(JString(L"asia"));
    servers.addElement(JString(L"127.0.0.1:6001"));
    servers.addElement(JString(L"127.0.0.1:6001"));
    impl(client).onAvailableRegions(codes, servers);
    ASSERT_TRUE(regions.IsReady());
    auto list = std::get<0>(regions.GetResult());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(str(list[0].Address), "127.0.0.1:6001");
    EXPECT_EQ(str(list[1].Address), "127.0.0.1:6001");
    EXPECT_EQ(str(list[2].Region), "asia");
    EXPECT_TRUE(list[2].Address.empty());
}

TEST(SessionReports, CustomAuthenticationStepKeepsEveryValue)
{
    SorvicClient client(constructOptions());
    std::vector<SorvicDictionary> steps;
    // Keeps a copy, because the test reads the steps after the callback has returned.
    auto sub = client.OnCustomAuthenticationStep.Subscribe([&](SorvicDictionary const& d) { steps.push_back(d); });
    Quarnel::Common::Dictionary<JString, Quarnel::Common::Object> data;
    impl(client).onCustomAuthenticationIntermediateStep(data);
    ASSERT_EQ(steps.size(), 1u) << "fired also when empty";
    EXPECT_TRUE(steps[0].Keys.empty());
    // The key type is set even though there is no key to take it from.
    EXPECT_EQ(steps[0].KeyType, 6);

    using Quarnel::Common::ValueObject;
    // The grid is two rows of two ints, handed over as row pointers with a length for each row.
    // Static storage keeps the arrays valid for the whole test, whether or not the objects copy
    // them.
    static int const row0[] = {1, 2}, row1[] = {3, 4};
    static int const* rows[] = {row0, row1};
    static int const sizes[] = {2, 2};
    static JString const choices[] = {JString(L"sms"), JString(L"mail")};
    data.put(JString(L"step"), ValueObject<int>(2));
    data.put(JString(L"remaining"), ValueObject<double>(1.5));
    data.put(JString(L"retry"), ValueObject<bool>(true));
    data.put(JString(L"prompt"), ValueObject<JString>(L"enter the code"));
    data.put(JString(L"methods"), ValueObject<JString const*>(choices, 2));
    data.put(JString(L"grid"), Quarnel::Common::Object(rows, 'i', 0, 2, sizes, true));
    impl(client).onCustomAuthenticationIntermediateStep(data);
    ASSERT_EQ(steps.size(), 2u);
    SorvicDictionary const& step = steps[1];
    ASSERT_EQ(step.Keys.size(), 6u);
    // A missing key gives a marker text and not an empty value, so the grid check below can tell
    // "listed but empty" from "not there".
    auto value = [&](char8_t const* key) {
        SorvicValue const* found = step.Find(SorvicKey(std::u8string(key)));
        return found ? *found : SorvicValue(std::u8string(u8"(missing)"));
    };
    EXPECT_EQ(value(u8"step"), SorvicValue(std::int32_t(2)));
    EXPECT_EQ(value(u8"remaining"), SorvicValue(1.5));
    EXPECT_EQ(value(u8"retry"), SorvicValue(true));
    EXPECT_EQ(value(u8"prompt"), SorvicValue(std::u8string(u8"enter the code")));
    EXPECT_EQ(value(u8"methods"), SorvicValue(std::vector<std::u8string>{u8"sms", u8"mail"}));
    // No session form: kept empty under its key, so the step still lists it.
    EXPECT_EQ(value(u8"grid"), SorvicValue());
}

// Reads the conversion without connecting: first from untouched options, where an empty address
// must turn into the name server constant, then with fields set one by one.
TEST(SessionReports, StoredOptionsBecomeTheMatchmakingClientsOptions)
{
    SorvicClient client(constructOptions());
    auto& i = impl(client);
    auto defaults = i.BuildConnectOptions();
    EXPECT_EQ(defaults.getServerAddress(), JString(Quarnel::Brannic::ConnectOptions::M_NAMESERVER));
    EXPECT_EQ(defaults.getUsername(), JString());
    EXPECT_EQ(defaults.getAuthenticationValues().getType(), 255);
    EXPECT_TRUE(defaults.getUseBackgroundSendReceiveThread());
    EXPECT_FALSE(defaults.getTryUseDatagramEncryption());
    EXPECT_EQ(defaults.getServerType(), 0) << "a name server unless told otherwise";

    i.connectOptions.Username = u8"ann";
    i.connectOptions.ServerAddress = u8"127.0.0.1:5058";
    i.connectOptions.UseBackgroundSendReceiveThread = false;
    i.connectOptions.ServerType = 1;
    // The last letter is two bytes in UTF-8 but one wide character in the expected string, so a
    // byte-by-byte copy would fail.
    i.connectOptions.AuthValues.UserId = u8"user-ä";
    // Zero is a real choice here and has to arrive as 0, not be taken for "unset" and replaced by
    // the default 255.
    i.connectOptions.AuthValues.Type = 0;
    i.connectOptions.AuthValues.Parameters = u8"user=ann";
    auto set = i.BuildConnectOptions();
    EXPECT_EQ(set.getServerAddress(), JString(L"127.0.0.1:5058"));
    EXPECT_EQ(set.getUsername(), JString(L"ann"));
    EXPECT_FALSE(set.getUseBackgroundSendReceiveThread());
    EXPECT_EQ(set.getServerType(), 1);
    EXPECT_EQ(set.getAuthenticationValues().getUserID(), JString(L"user-\u00e4"));
    EXPECT_EQ(set.getAuthenticationValues().getType(), 0);
    EXPECT_EQ(set.getAuthenticationValues().getParameters(), JString(L"user=ann"));

    // Data: bytes, text, and a dictionary keeping only text keys whose values convert.
    AuthenticationValues v;
    EXPECT_EQ(SorvicClient::Impl::ConvertAuthValues(v).getData().getType(), Quarnel::Common::TypeCode::EG_NULL);
    v.Data = std::vector<std::uint8_t>{1, 2, 3};
    EXPECT_EQ(SorvicClient::Impl::ConvertAuthValues(v).getData().getType(), Quarnel::Common::TypeCode::BYTE);
    v.Data = std::u8string(u8"token");
    EXPECT_EQ(SorvicClient::Impl::ConvertAuthValues(v).getData().getType(), Quarnel::Common::TypeCode::STRING);
    SorvicDictionary numbers;
    numbers.KeyType = 2;
    numbers.Set(SorvicKey(std::int32_t(1)), SorvicValue(std::int32_t(1)));
    SorvicDictionary d;
    d.Set(SorvicKey(std::u8string(u8"a")), SorvicValue(std::int32_t(5)));
    d.Set(SorvicKey(std::u8string(u8"b")), SorvicValue(std::u8string(u8"x")));
    d.Keys.push_back(SorvicKey(std::int32_t(3))); // not a text key: left out
    // Keys and Values are parallel lists, so an entry appended by hand needs both halves. Three
    // entries go in, and the table below must hold two.
    d.Values.push_back(SorvicValue(true));
    v.Data = d;
    auto const data = SorvicClient::Impl::ConvertAuthValues(v).getData();
    ASSERT_EQ(data.getType(), Quarnel::Common::TypeCode::DICTIONARY);
    auto const table = Quarnel::Common::ValueObject<Quarnel::Common::Dictionary<JString, Quarnel::Common::Object>>(data)
                           .getValueCopy();
    EXPECT_EQ(table.getKeys().getSize(), 2u);
    EXPECT_TRUE(table.contains(JString(L"a")));
    EXPECT_TRUE(table.contains(JString(L"b")));
}

// A continuation that connects again from inside the disconnect report: the rest of the report
// belongs to the old connection and leaves the new one's state alone.
TEST(SessionReports, ConnectStartedFromTheDisconnectReportKeepsItsState)
{
    Rig s;
    ASSERT_TRUE(s.started);
    auto first = s.client->Connect(s.options());
    ASSERT_TRUE(s.until(first));
    Reports r(*s.client);
    std::vector<std::string> order;
    // A waiter the disconnect report will fail partway through. Its end resumes connectAgainAfter,
    // which calls Connect() while the report is still running.
    auto pending = waitOn(impl(*s.client).lobbyStatsSlot, order, "lobby stats");
    // Declared before the coroutine that assigns it, so it outlives that frame.
    Task<std::optional<Error<ConnectError>>> second;
    auto again = connectAgainAfter(pending, *s.client, second);
    impl(*s.client).client.disconnect(); // from below, not through Disconnect()
    ASSERT_TRUE(s.until(pending));
    EXPECT_TRUE(again.IsReady());
    EXPECT_EQ(r.lines, (std::vector<std::string>{"OnDisconnected"}));
    // The streamed message is evaluated just when the check fails, that is when the Task is ready,
    // so GetResult() is not called on a pending one.
    EXPECT_FALSE(second.IsReady()) << message(second.GetResult());
    EXPECT_EQ(s.client->GetState(), SessionState::Connecting) << "not overwritten by the rest of the report";
    ASSERT_TRUE(s.until(second));
    EXPECT_EQ(message(second.GetResult()), "ok");
    EXPECT_EQ(s.client->GetState(), SessionState::Connected);
}

namespace
{
    template <typename T>
    Task<int> connectAgainAfter(Task<T>& pending, SorvicClient& client, Task<std::optional<Error<ConnectError>>>& out)
    {
        co_await pending;
        // Assigned before the coroutine ends, so the caller can look at the new connect as soon as
        // this Task is ready. All three parameters are references the caller must keep alive until
        // then.
        out = client.Connect();
        co_return 0;
    }
} // namespace
