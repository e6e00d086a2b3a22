// A scripted session client for the matchmaker's tests: every operation waits until the test
// answers it, and the answer (or an event) arrives inside the next Service(true), as with the real
// client; an operation can also be refused at once. Operations whose tasks were dropped still
// complete and free themselves, so LeakSanitizer sees a detached task that would not.
#pragma once

#include "session/Task.h"
#include "src/kestro_session_surface.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

namespace bridge_test
{
using namespace SorvicCore::Matchmaking;
template <typename T> using Task = SorvicCore::Common::Task<T>;
template <typename E> using Error = SorvicCore::Common::Error<E>;

// Free functions, not static members: clang 14 cannot emit static member coroutines under its
// function sanitizer.
template <typename R> Task<R> ready_task(R p_value) { co_return p_value; }
// Suspends until Gate::finish completes the slot, then returns the answer or throws. The coroutine
// keeps a reference to the slot, so the slot must not move while the task waits.
template <typename R, typename Slot> Task<R> waiting_task(Slot &p_slot)
{
    auto outcome = co_await p_slot.Wait();
    if (outcome.index() == 1) {
        // Index 1 of the outcome is the exception. Rethrowing it makes the operation fail by
        // throwing, which is a different path from returning an Error value.
        std::rethrow_exception(std::get<1>(outcome));
    }
    co_return std::get<0>(std::move(outcome));
}

// The pending operations of one kind, answered in the order they started.
template <typename R> class Gate
{
public:
    using Outcome = std::variant<R, std::exception_ptr>;

    // With a value given, the task needs no answer and no slot is queued, so pending() does not
    // count it. With none, the task waits for finish().
    Task<R> start(std::optional<R> p_at_once)
    {
        if (p_at_once) {
            return ready_task<R>(std::move(*p_at_once));
        }
        // On the heap, so the address the coroutine refers to stays the same when finish() moves
        // the pointer out of the queue.
        slots.push_back(std::make_unique<SorvicCore::Common::PendingSlot<Outcome>>());
        slots.back()->active = true;
        return waiting_task<R>(*slots.back());
    }
    // Answers the oldest waiting operation, or returns false when none waits. After two starts,
    // one finish completes the first and leaves pending() at 1.
    bool finish(Outcome p_outcome)
    {
        if (slots.empty()) {
            return false;
        }
        // Taken off the queue before it completes, because completing can resume code that starts
        // another operation on this gate. The local pointer keeps the slot alive until Complete
        // has returned.
        auto slot = std::move(slots.front());
        slots.pop_front();
        slot->Complete(std::move(p_outcome));
        return true;
    }
    size_t pending() const { return slots.size(); }

private:
    // Destroying a slot frees the frames of dropped tasks that never finished, as the client does.
    std::deque<std::unique_ptr<SorvicCore::Common::PendingSlot<Outcome>>> slots;
};

// Each operation records its call and returns a task from the gate of its kind. The test queues
// the answer, and the next dispatching Service delivers it. No operation changes state: the test
// sets it to whatever the matchmaker should see.
class ScriptedSession final : public KestroSessionSurface
{
public:
    using VoidConnect = std::optional<Error<ConnectError>>;
    using VoidDisconnect = std::optional<Error<DisconnectError>>;
    using Regions = std::variant<RegionList, Error<RegionError>>;
    using Selection = std::optional<Error<RegionSelectionError>>;
    using Created = std::variant<Room, Error<CreateRoomError>>;
    using Joined = std::variant<Room, Error<JoinRoomError>>;
    using Left = std::optional<Error<LeaveRoomError>>;

    // A flag passed as p_destroyed must outlive the session, since the destructor writes to it. It
    // shows a test when the owner let the session go.
    explicit ScriptedSession(const ClientConstructOptions &p_options, bool *p_destroyed = nullptr)
        : construct(p_options), destroyed(p_destroyed)
    {
    }
    ~ScriptedSession() override
    {
        if (destroyed) {
            *destroyed = true;
        }
    }

    // What the matchmaker asked for, in order ("Connect", "SelectRegion(eu)", ...).
    std::vector<std::string> calls;
    ClientConstructOptions construct;
    ConnectOptions last_connect;
    CreateRoomOptions last_create;
    JoinRoomOptions last_join;
    MatchmakingOptions last_matchmaking;
    std::string last_room_name;
    int services = 0;
    SessionState state = SessionState::Disconnected;
    std::vector<RoomListing> room_list;
    bool custom_auth_answer = true;

    // Refusals given at once by the next operation of that kind.
    std::optional<VoidConnect> connect_at_once;
    std::optional<Created> create_at_once;
    // Used up by whichever of the four join operations comes next, including the two that may
    // create a room.
    std::optional<Joined> join_at_once;

    Gate<VoidConnect> connects;
    Gate<VoidDisconnect> disconnects;
    Gate<Regions> regions;
    Gate<Selection> selections;
    Gate<Created> creates;
    // The four join operations wait in this one gate, so answers reach them in the order they were
    // called, whatever their kind.
    Gate<Joined> joins;
    Gate<Left> leaves;

    // Runs inside the next Service(true): answers and events.
    void at_next_service(std::function<void()> p_work) { due.push_back(std::move(p_work)); }
    // Picks the operation when the service runs, not when this is called, so an answer may be
    // queued before its operation starts. If none waits by then, the answer is dropped.
    template <typename R> void answer(Gate<R> &p_gate, R p_value)
    {
        at_next_service([&p_gate, value = std::move(p_value)]() mutable { p_gate.finish(std::move(value)); });
    }
    template <typename R> void answer_with_exception(Gate<R> &p_gate, std::exception_ptr p_error)
    {
        // The same delivery as answer(), but the waiting task throws p_error instead of returning
        // a value.
        at_next_service([&p_gate, p_error] { p_gate.finish(p_error); });
    }

    void Service(bool p_dispatch) override
    {
        // Counts calls without dispatch too, so it does not tell how often answers were delivered.
        ++services;
        // Work that is due stays queued until a call that dispatches.
        if (!p_dispatch) {
            return;
        }
        std::deque<std::function<void()>> now;
        // Swapped out first, so work queued by running work waits for the next dispatching call,
        // and the list being walked does not change.
        now.swap(due);
        for (auto &work : now) {
            work();
        }
    }
    SessionState GetState() const override { return state; }
    bool IsConnected() const override
    {
        // Relies on the order in which SessionState declares its values: the whole range from
        // Connected to LeavingRoom counts as connected.
        return state >= SessionState::Connected && state <= SessionState::LeavingRoom;
    }
    bool IsInRoom() const override { return state == SessionState::InRoom; }
    // Empty even when state is InRoom; a test passes a Room through the answer to a create or
    // join.
    std::optional<Room> GetCurrentRoom() const override { return std::nullopt; }
    Player GetLocalPlayer() const override { return Player(); }
    const std::vector<RoomListing> &GetCachedRoomList() const override { return room_list; }
    ClientStats GetStats() const override { return ClientStats(); }

    Task<VoidConnect> Connect(ConnectOptions p_options) override
    {
        calls.push_back("Connect");
        last_connect = std::move(p_options);
        // The exchange clears the refusal as it takes it, so it serves one call and the next
        // Connect waits in the gate again.
        return connects.start(std::exchange(connect_at_once, std::nullopt));
    }
    Task<VoidDisconnect> Disconnect() override
    {
        calls.push_back("Disconnect");
        return disconnects.start(std::nullopt);
    }
    Task<Regions> AvailableRegions() override
    {
        calls.push_back("AvailableRegions");
        return regions.start(std::nullopt);
    }
    Task<Selection> SelectRegion(std::u8string_view p_region) override
    {
        calls.push_back("SelectRegion(" + std::string(p_region.begin(), p_region.end()) + ")");
        // A Selection is an optional error, so an empty one means no error. It still counts as a
        // given value for start(), whereas std::nullopt would make the task wait.
        return selections.start(Selection()); // complete at once, as the client's
    }
    Task<Created> CreateRoom(std::u8string_view p_name, CreateRoomOptions p_options) override
    {
        calls.push_back("CreateRoom");
        // Copied unit by unit because the view holds char8_t and the string char; the UTF-8 bytes
        // stay as they are.
        last_room_name.assign(p_name.begin(), p_name.end());
        last_create = std::move(p_options);
        return creates.start(std::exchange(create_at_once, std::nullopt));
    }
    Task<Joined> JoinRoom(std::u8string_view p_name, JoinRoomOptions p_options) override
    {
        calls.push_back("JoinRoom");
        last_room_name.assign(p_name.begin(), p_name.end());
        last_join = std::move(p_options);
        return joins.start(std::exchange(join_at_once, std::nullopt));
    }
    Task<Joined> JoinRandomRoom(MatchmakingOptions p_options) override
    {
        calls.push_back("JoinRandomRoom");
        last_matchmaking = std::move(p_options);
        return joins.start(std::exchange(join_at_once, std::nullopt));
    }
    Task<Joined> JoinOrCreateRoom(std::u8string_view p_name, CreateRoomOptions p_create, JoinRoomOptions p_join) override
    {
        calls.push_back("JoinOrCreateRoom");
        last_room_name.assign(p_name.begin(), p_name.end());
        last_create = std::move(p_create);
        last_join = std::move(p_join);
        return joins.start(std::exchange(join_at_once, std::nullopt));
    }
    Task<Joined> JoinRandomOrCreateRoom(CreateRoomOptions p_create, MatchmakingOptions p_options) override
    {
        calls.push_back("JoinRandomOrCreateRoom");
        last_create = std::move(p_create);
        last_matchmaking = std::move(p_options);
        return joins.start(std::exchange(join_at_once, std::nullopt));
    }
    Task<Left> LeaveRoom(bool p_will_come_back) override
    {
        calls.push_back(p_will_come_back ? "LeaveRoom(true)" : "LeaveRoom(false)");
        return leaves.start(std::nullopt);
    }
    bool SendCustomAuthData(const AuthenticationValues &) override
    {
        calls.push_back("SendCustomAuthData");
        return custom_auth_answer;
    }
    SorvicClient *GetSorvicClient() override { return nullptr; }

private:
    bool *destroyed;
    std::deque<std::function<void()>> due;
};
} // namespace bridge_test
