/*
 * Drives a realtime session through connecting, choosing a region, entering and leaving rooms and
 * disconnecting, as a state machine that is advanced by polling. A request checks the state,
 * starts a session task in one of the slots and moves to a transitional state; service() then
 * pumps the session, and _poll_tasks turns a finished task into the next state and a callback.
 * Session events arrive separately through subscriptions, which capture this object. Callbacks may
 * start new requests or destroy the matchmaker, so slots are emptied and the state is set before
 * they run, and a shared alive flag is checked afterwards. A connect call has to come first, as it
 * creates the session.
 */
#include "src/kestro_matchmaker.h"

#include "src/godot_kestro_log_output.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_sorvic_session.h"
#include "src/kestro_value_converter.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/string.hpp>

#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

using namespace SorvicCore::Matchmaking;
using SorvicCore::Common::Task;
using State = KestroMatchmaker::State;
namespace Convert = KestroValueConverter;

namespace
{
bool logging() { return KestroProjectSettings::get_log_level() >= KestroProjectSettings::LOG_LEVEL_INFO; }

void append(std::string &r_line, const std::string &p_text) { r_line += p_text; }
// Needed beside the std::string overload: a string literal would otherwise prefer the built-in
// pointer-to-bool conversion and be logged as "true".
void append(std::string &r_line, const char *p_text) { r_line += p_text; }
void append(std::string &r_line, bool p_value) { r_line += p_value ? "true" : "false"; }
void append(std::string &r_line, State p_state) { r_line += KestroMatchmaker::state_name(p_state); }
// bool is excluded so that it keeps its own overload and prints as a word rather than 0 or 1.
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
void append(std::string &r_line, T p_value)
{
    r_line += std::to_string(static_cast<long long>(p_value));
}

// One "[Kestro Godot] " line, built only when the log level lets it through.
template <typename... Pieces> void log_line(const Pieces &...p_pieces)
{
    if (!logging()) {
        return;
    }
    std::string line;
    (append(line, p_pieces), ...);
    kestro_godot_print(godot::String::utf8(line.data(), static_cast<int64_t>(line.size())));
}

std::string text_of(std::u8string_view p_text) { return std::string(p_text.begin(), p_text.end()); }

std::string error_text(const std::string &p_message, int32_t p_code)
{
    return p_message + " (code: " + std::to_string(p_code) + ")";
}

std::string error_text(const KestroMatchmaker::Failure &p_failure) { return error_text(p_failure.message, p_failure.code); }

// What a task that ended with an exception is reported as.
KestroMatchmaker::Failure internal_failure()
{
    std::string what = "unknown exception";
    try {
        // Rethrows the exception being handled to learn its type, so this function may be called
        // only from inside a catch block; elsewhere a bare throw ends the program.
        throw;
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    return {-1, "Session operation ended with an internal error: " + what};
}

// A copy is called, so a callback may replace or clear itself.
template <typename F, typename... Args> void call_back(const F &p_callback, Args &&...p_args)
{
    if (p_callback) {
        F callback = p_callback;
        callback(std::forward<Args>(p_args)...);
    }
}
} // namespace

namespace
{
// An empty result means success; a Failure inside it means the operation failed. _poll_tasks
// relies on this when it tests the result as a condition.
template <typename E> KestroMatchmaker::VoidResult void_result(const std::optional<SorvicCore::Common::Error<E>> &p_result)
{
    if (!p_result) {
        return KestroMatchmaker::VoidResult();
    }
    return KestroMatchmaker::Failure{static_cast<int32_t>(p_result->Code), text_of(p_result->Message)};
}

template <typename E> KestroMatchmaker::RoomResult room_result(std::variant<Room, SorvicCore::Common::Error<E>> &&p_result)
{
    if (auto *room = std::get_if<Room>(&p_result)) {
        return std::move(*room);
    }
    // The error is fetched by index, so one template serves each error kind.
    const auto &error = std::get<1>(p_result);
    return KestroMatchmaker::Failure{static_cast<int32_t>(error.Code), text_of(error.Message)};
}

// The slots' coroutines: each owns its session task, awaits it and completes with the slot's own
// result whatever the operation's error kind. A session task that already finished is taken at
// once; an exception it ended with is stored in the adapter. One overload per error kind: clang
// 14 cannot emit coroutine templates (nor static member coroutines) under its function sanitizer.
using SorvicCore::Common::Error;
Task<KestroMatchmaker::VoidResult> _adapt_void_task(Task<std::optional<Error<ConnectError>>> p_task)
{
    co_return void_result(co_await p_task);
}
Task<KestroMatchmaker::VoidResult> _adapt_void_task(Task<std::optional<Error<DisconnectError>>> p_task)
{
    co_return void_result(co_await p_task);
}
Task<KestroMatchmaker::VoidResult> _adapt_void_task(Task<std::optional<Error<LeaveRoomError>>> p_task)
{
    co_return void_result(co_await p_task);
}
Task<KestroMatchmaker::RoomResult> _adapt_room_task(Task<std::variant<Room, Error<CreateRoomError>>> p_task)
{
    co_return room_result(co_await p_task);
}
Task<KestroMatchmaker::RoomResult> _adapt_room_task(Task<std::variant<Room, Error<JoinRoomError>>> p_task)
{
    co_return room_result(co_await p_task);
}
} // namespace

// The flag is shared, not a plain member, so that service() and _poll_tasks can hold a copy that
// outlives this object.
KestroMatchmaker::KestroMatchmaker() : alive(std::make_shared<bool>(true)) {}

// Clears the alive flag first, so that a service() call further up the stack sees it and stops
// touching members. The tasks and then the subscriptions go before the session they came from; the
// handlers capture this and must not outlive it.
KestroMatchmaker::~KestroMatchmaker()
{
    *alive = false;
    void_task.reset();
    room_task.reset();
    regions_task.reset();
    region_select_task.reset();
    subscriptions.UnsubscribeAll();
    rtc.reset();
}

const char *KestroMatchmaker::state_name(State p_state)
{
    switch (p_state) {
    case State::Idle:
        return "Idle";
    case State::Connecting:
        return "Connecting";
    case State::Connected:
        return "Connected";
    case State::JoiningRoom:
        return "JoiningRoom";
    case State::InRoom:
        return "InRoom";
    case State::LeavingRoom:
        return "LeavingRoom";
    case State::Disconnecting:
        return "Disconnecting";
    }
    return "Unknown";
}

// Only stores the values. They take effect when the next connect call builds a session; one that
// already exists keeps what it was created with.
void KestroMatchmaker::initialize(const std::string &p_app_id, const std::string &p_app_version)
{
    app_id = p_app_id;
    app_version = p_app_version;
    log_line("initialize: app_id=", app_id, " version=", app_version);
}

// Starts a cloud connection with a fresh session. It is also accepted while Connected: the old
// session is then replaced, and because its subscriptions are removed first, on_disconnected does
// not report its end.
void KestroMatchmaker::connect_to_cloud(const std::string &p_region, const std::string &p_user_name,
                                        const AuthenticationValues &p_auth, const std::string &p_app_version_override)
{
    log_line("connect_to_cloud: region=", p_region, " username=", p_user_name, " state=", state);
    if (state != State::Idle && state != State::Connected) {
        log_line("connect_to_cloud: REJECTED, wrong state=", state);
        return;
    }
    // The override applies to this attempt alone; app_version itself is not changed.
    const std::string version = p_app_version_override.empty() ? app_version : p_app_version_override;
    const bool best = p_region == "best";
    _ensure_rtc(version, best ? RegionSelectionMode::Best : RegionSelectionMode::Select);
    region = best ? std::string() : p_region;
    // Must follow _ensure_rtc, whose _clear_tasks call resets this flag. Set earlier, it would be
    // lost and service() would not choose a region.
    needs_select_region = !best;

    ConnectOptions options;
    options.AuthValues = p_auth;
    options.Username = Convert::to_u8string(p_user_name);
    options.ServerAddress.clear();
    options.TryUseDatagramEncryption = false;
    options.UseBackgroundSendReceiveThread = true;
    log_line("connect_to_cloud: calling rtc->Connect(), best=", best, " needs_select_region=", needs_select_region);
    void_task = _adapt_void_task(rtc->Connect(std::move(options)));
    state = State::Connecting;
    log_line("connect_to_cloud: state -> Connecting, void_task has_value=", void_task.has_value());
}

// Connects to a given address and, unlike connect_to_cloud, only from Idle. The region flag stays
// false after _ensure_rtc, so service() skips the region query.
void KestroMatchmaker::connect_local(const std::string &p_server_address, const std::string &p_user_name,
                                     const AuthenticationValues &p_auth)
{
    log_line("connect_local: address=", p_server_address, " state=", state);
    if (state != State::Idle) {
        log_line("connect_local: REJECTED, wrong state=", state);
        return;
    }
    _ensure_rtc(app_version, RegionSelectionMode::Default);
    ConnectOptions options;
    options.AuthValues = p_auth;
    options.Username = Convert::to_u8string(p_user_name);
    options.ServerAddress = Convert::to_u8string(p_server_address);
    // A self-hosted server is its own master: no name server, no region to choose.
    options.ServerType = 1;
    options.TryUseDatagramEncryption = false;
    options.UseBackgroundSendReceiveThread = true;
    void_task = _adapt_void_task(rtc->Connect(std::move(options)));
    state = State::Connecting;
    log_line("connect_local: state -> Connecting");
}

// Replaces the session, even if one exists, and leaves the new one subscribed but not connected.
// Because it clears the task slots, callers store their connect task after it returns.
void KestroMatchmaker::_ensure_rtc(const std::string &p_version, RegionSelectionMode p_mode)
{
    log_line("_ensure_rtc: creating new RTC, version=", p_version, " region_selection=", static_cast<int>(p_mode));
    // Tear-down runs from the dependants to the session: tasks, then event handlers, then the
    // session itself.
    _clear_tasks();
    subscriptions.UnsubscribeAll();
    rtc.reset();

    ClientConstructOptions options;
    options.AppId = Convert::to_u8string(app_id);
    options.AppVersion = Convert::to_u8string(p_version);
    options.ConnectionProtocol = ConnectionProtocol::Udp;
    options.UseAlternativePorts = false;
    options.RegionSelectionMode = p_mode;
    options.AutoLobbyStats = false;
    options.DisconnectTimeout = 10000;
    options.PingInterval = 2000;
    options.CrcEnabled = false;
    options.SentCountAllowance = 15;
    options.QuickResendAttempts = 1;
    options.LimitOfUnreliableCommands = 0;
    // An injected factory goes first; if it is not set or returns null, the standard session is
    // created.
    if (session_factory) {
        rtc = session_factory(options);
    }
    if (!rtc) {
        rtc = kestro_make_sorvic_session(options);
    }
    // Subscribed before the caller starts Connect, so that events raised while connecting are not
    // missed.
    _setup_subscriptions();
    log_line("_ensure_rtc: RTC created successfully");
}

// Each handler captures this, so the destructor and _ensure_rtc drop the subscriptions before
// anything they use goes away.
void KestroMatchmaker::_setup_subscriptions()
{
    if (!rtc) {
        return;
    }
    subscriptions += rtc->OnDisconnected.Subscribe([this](DisconnectCause p_cause) {
        const int cause = static_cast<int>(p_cause);
        log_line("OnDisconnected fired, cause=", cause, " state=", state);
        if (state == State::Disconnecting) {
            return; // the disconnect task reports the end
        }
        // An unplanned loss abandons whatever was running, so _poll_tasks does not report the same
        // loss again as a failed task. The state is already Idle when the callback looks at it.
        _clear_tasks();
        state = State::Idle;
        call_back(on_disconnected, "Disconnected (cause: " + std::to_string(cause) + ")");
    });
    // Passes the error on without changing state or tasks. An operation that fails goes through
    // _fail instead, which does move the state.
    subscriptions += rtc->OnError.Subscribe([this](ClientError p_code, std::u8string_view p_message) {
        const std::string text = error_text(text_of(p_message), static_cast<int32_t>(p_code));
        log_line("OnError: ", text);
        call_back(on_error, text);
    });
    subscriptions += rtc->OnPlayerLeft.Subscribe([this](int p_number, bool p_inactive) {
        log_line("OnPlayerLeft: player=", p_number, " inactive=", p_inactive);
        call_back(on_player_left, int32_t(p_number), p_inactive);
    });
    subscriptions += rtc->OnPlayerJoined.Subscribe([this](const Player &p_player) {
        log_line("OnPlayerJoined: player=", p_player.Number);
        call_back(on_player_joined, int32_t(p_player.Number), text_of(p_player.UserId));
    });
    subscriptions += rtc->OnMasterClientChanged.Subscribe([this](int p_new, int p_old) {
        log_line("OnMasterClientChanged: new=", p_new, " old=", p_old);
        call_back(on_master_client_changed, int32_t(p_new), int32_t(p_old));
    });
    subscriptions += rtc->OnRoomListUpdated.Subscribe([this](const std::vector<RoomListing> &p_listings) {
        log_line("OnRoomListUpdated: listings.size()=", p_listings.size());
        call_back(on_room_list_updated, p_listings);
    });
    subscriptions += rtc->OnCustomAuthenticationStep.Subscribe([this](const SorvicDictionary &p_data) {
        log_line("OnCustomAuthStep: data.size()=", p_data.Keys.size(), " authentation state = ",
                 rtc ? static_cast<int>(rtc->GetState()) : 0);
        call_back(on_custom_auth_step, p_data);
    });
}

// Can interrupt any state except Idle and Disconnecting, including a connect or join still under
// way. The end is reported by _poll_tasks once the task is ready.
void KestroMatchmaker::disconnect()
{
    log_line("disconnect: state=", state);
    if (!rtc || state == State::Idle || state == State::Disconnecting) {
        log_line("disconnect: REJECTED");
        return;
    }
    // Must come before the new task is stored, as it empties the same void_task slot. It also
    // cancels a region choice still to be made.
    _clear_tasks();
    state = State::Disconnecting;
    void_task = _adapt_void_task(rtc->Disconnect());
    log_line("disconnect: state -> Disconnecting");
}

// Starts creation and returns at once. The outcome comes from _poll_tasks: InRoom with
// on_room_joined, or back to Connected with on_error.
void KestroMatchmaker::create_room(const std::string &p_name, const CreateRoomOptions &p_options)
{
    log_line("create_room: name=", p_name, " state=", state);
    if (state != State::Connected || !rtc) {
        log_line("create_room: REJECTED, not Connected");
        return;
    }
    room_task = _adapt_room_task(rtc->CreateRoom(Convert::to_u8string_view(p_name), p_options));
    state = State::JoiningRoom;
}

void KestroMatchmaker::join_room(const std::string &p_name, const JoinRoomOptions &p_join_options,
                                 const MatchmakingOptions &p_matchmaking)
{
    log_line("join_room: name=", p_name, " state=", state);
    if (state != State::Connected || !rtc) {
        log_line("join_room: REJECTED, not Connected");
        return;
    }
    // An empty name means a random match: the matchmaking options are used then and the join
    // options are not. With a name it is the other way round.
    if (!p_name.empty()) {
        room_task = _adapt_room_task(rtc->JoinRoom(Convert::to_u8string_view(p_name), p_join_options));
    } else {
        room_task = _adapt_room_task(rtc->JoinRandomRoom(p_matchmaking));
    }
    state = State::JoiningRoom;
}

// Joins the named room or creates it. Without a name it looks for a random match and creates a
// room if there is none; p_join_options plays no part in that case.
void KestroMatchmaker::join_or_create_room(const std::string &p_name, const CreateRoomOptions &p_options,
                                           const JoinRoomOptions &p_join_options)
{
    log_line("join_or_create_room: name=", p_name, " state=", state);
    if (state != State::Connected || !rtc) {
        log_line("join_or_create_room: REJECTED, not Connected");
        return;
    }
    if (!p_name.empty()) {
        room_task = _adapt_room_task(rtc->JoinOrCreateRoom(Convert::to_u8string_view(p_name), p_options, p_join_options));
    } else {
        // A random match looks for the lobby-listed properties of the room this would create.
        MatchmakingOptions matchmaking;
        // With LobbyProperties holding "mode" and custom properties mode = 2 and seed = 7, only
        // mode = 2 is expected of a match; seed is not listed and does not narrow the search. A
        // listed name without a value is skipped.
        for (const std::u8string &name : p_options.LobbyProperties) {
            const SorvicKey key(name);
            if (const SorvicValue *value = p_options.CustomProperties.Find(key)) {
                matchmaking.ExpectedProperties.Set(key, *value);
            }
        }
        room_task = _adapt_room_task(rtc->JoinRandomOrCreateRoom(p_options, std::move(matchmaking)));
    }
    state = State::JoiningRoom;
    log_line("join_or_create_room: state -> JoiningRoom");
}

// Accepted only from InRoom. Success and failure both lead back to Connected, the first with
// on_room_left, the second with on_error.
void KestroMatchmaker::leave_room()
{
    log_line("leave_room: state=", state);
    if (state != State::InRoom || !rtc) {
        log_line("leave_room: REJECTED, not InRoom");
        return;
    }
    void_task = _adapt_void_task(rtc->LeaveRoom(false));
    state = State::LeavingRoom;
    log_line("leave_room: state -> LeavingRoom");
}

const std::vector<RoomListing> &KestroMatchmaker::get_room_list() const
{
    if (rtc && state == State::Connected) {
        return rtc->GetCachedRoomList();
    }
    log_line("get_room_list: REJECTED, not Connected (to Master Server)");
    // Static, because the function returns a reference: a local vector would be gone by the time
    // the caller reads it. Callers in a room get this empty list too.
    static const std::vector<RoomListing> empty;
    return empty;
}

// Needs a session but checks no state, since an authentication step can come up while the state is
// still Connecting.
bool KestroMatchmaker::send_custom_auth_data(const AuthenticationValues &p_auth)
{
    ERR_FAIL_NULL_V_MSG(rtc, false, "No connection: connect before answering a custom authentication step.");
    return rtc->SendCustomAuthData(p_auth);
}

// Advances everything by one tick and is meant to be called regularly: without it no finished task
// is noticed. The order is session first, then region choice, then task polling, so results that
// arrive in this tick can be handled in it.
void KestroMatchmaker::service()
{
    // A local copy keeps the flag itself alive if a callback destroys this object. After a call
    // that may run callbacks, the flag is read through the copy before members are touched again.
    const std::shared_ptr<bool> token = alive;
    if (rtc) {
        rtc->Service(true);
        if (!*token) {
            return;
        }
    } else if (state != State::Idle) {
        log_line("service: WARNING - rtc is null but state=", state);
    }

    // The region is chosen while the connect task is still pending in void_task; both belong to
    // the Connecting state.
    if (state == State::Connecting && needs_select_region && rtc) {
        _select_region();
        if (!*token) {
            return;
        }
    }

    if (state == State::Idle || state == State::Connected || state == State::InRoom) {
        tick_count = 0;
    } else {
        // Counts ticks spent in a transitional state and restarts before the integer could
        // overflow.
        tick_count = tick_count == std::numeric_limits<int32_t>::max() ? 0 : tick_count + 1;
        // Logs at ticks 1, 121, 241 and so on, so a stuck operation shows up without a line for
        // every tick.
        if (tick_count % 120 == 1) {
            log_line("service tick: state=", state, " void_task=", void_task.has_value(), " room_task=",
                     room_task.has_value(), " region_select_task=", region_select_task.has_value(), " rtc=",
                     rtc != nullptr);
            if (void_task) {
                log_line("  void_task.IsReady()=", void_task->IsReady());
            }
            if (room_task) {
                log_line("  room_task.IsReady()=", room_task->IsReady());
            }
            if (region_select_task) {
                log_line("  region_select_task.IsReady()=", region_select_task->IsReady());
            }
        }
    }
    _poll_tasks();
}

// Works across several service() calls: the first starts the region query, later ones return until
// it is ready, and the last one sends the selection. An error ends the attempt through _fail.
void KestroMatchmaker::_select_region()
{
    if (!regions_task && !region_select_task) {
        log_line("service: calling AvailableRegions()");
        regions_task = rtc->AvailableRegions();
    }
    if (!regions_task || !regions_task->IsReady()) {
        return; // a query that is still running is waited for
    }
    std::optional<Failure> failure;
    size_t region_count = 0;
    try {
        auto result = regions_task->GetResult();
        // Index 1 holds the error and index 0 the region list, of which only the size is used, for
        // the log.
        if (auto *error = std::get_if<1>(&result)) {
            failure = Failure{static_cast<int32_t>(error->Code), text_of(error->Message)};
        } else {
            region_count = std::get<0>(result).size();
        }
    } catch (...) {
        failure = internal_failure();
    }
    // Emptied before _fail runs its callback. If that callback connects again, a later reset could
    // throw away a query of the new attempt.
    regions_task.reset();
    if (failure) {
        const std::string text = error_text(*failure);
        log_line("service: AvailableRegions failed: ", text);
        _fail(text);
        return;
    }
    log_line("service: got ", region_count, " regions, calling SelectRegion('", region, "')");
    // Whether the connection succeeds is still read from void_task; this task stays in its slot
    // until _clear_tasks drops it.
    region_select_task = rtc->SelectRegion(Convert::to_u8string_view(region));
    // Stops service() from coming back here, so the selection is sent once per connect attempt.
    needs_select_region = false;
}

// Takes finished tasks out of their slots and turns them into state changes and callbacks.
// void_task serves connect, leave and disconnect alike, so the current state tells which of them
// has finished.
void KestroMatchmaker::_poll_tasks()
{
    const std::shared_ptr<bool> token = alive;
    if (void_task && void_task->IsReady()) {
        log_line("void_task ready! state=", state);
        VoidResult result;
        try {
            result = void_task->GetResult();
        } catch (...) {
            // Kept in the slot it would be rethrown on every frame.
            result = internal_failure();
        }
        // The slot is freed before any callback, so a request made from a callback can use it
        // without being erased here afterwards.
        void_task.reset();
        // A disconnect ends in Idle whether its task succeeded or failed; this branch comes before
        // the error check, so a failure does not reach on_error.
        if (state == State::Disconnecting) {
            state = State::Idle;
            log_line("disconnect complete -> Idle");
            call_back(on_disconnected, std::string("Disconnected"));
            return;
        }
        if (result) {
            const std::string text = error_text(*result);
            log_line("void_task ERROR: ", text);
            _fail(text);
            return;
        }
        log_line("void_task OK, transitioning from ", state);
        if (state == State::LeavingRoom) {
            state = State::Connected;
            log_line("Left room -> Connected");
            call_back(on_room_left);
        } else if (state == State::Connecting) {
            state = State::Connected;
            // Drops the region selection along with the rest. It has to precede on_connected: a
            // callback that calls create_room fills room_task, and clearing after it would lose
            // that task.
            _clear_tasks();
            log_line("Connect complete -> Connected (all tasks cleared)");
            call_back(on_connected);
        } else {
            log_line("void_task OK but unexpected state: ", state);
        }
        // The callback may have destroyed this object. If not, polling goes on with room_task, so
        // a join started in on_connected that is already finished is handled in this same call.
        if (!*token) {
            return;
        }
    }
    if (room_task && room_task->IsReady()) {
        log_line("room_task ready! state=", state);
        std::optional<Failure> failure;
        try {
            RoomResult result = room_task->GetResult();
            // Only the failure is taken out; a Room in the result is discarded with it.
            if (auto *error = std::get_if<Failure>(&result)) {
                failure = std::move(*error);
            }
        } catch (...) {
            failure = internal_failure();
        }
        room_task.reset();
        if (failure) {
            const std::string text = error_text(*failure);
            log_line("room_task ERROR: ", text);
            _fail(text);
            return;
        }
        // The room itself is read later from the session client.
        state = State::InRoom;
        // As with connecting, cleared before the callback so that tasks it starts survive.
        _clear_tasks();
        log_line("Room joined -> InRoom (all tasks cleared)");
        call_back(on_room_joined);
    }
}

// Common end of a failed operation. A failed join or leave falls back to Connected, since the
// session itself is still up; other states, such as Connecting, fall back to Idle.
void KestroMatchmaker::_fail(const std::string &p_text)
{
    const State old_state = state;
    state = old_state == State::JoiningRoom || old_state == State::LeavingRoom ? State::Connected : State::Idle;
    log_line("ERROR: ", p_text, " (", old_state, " -> ", state, ")");
    // Kept as the last statement because the callback may destroy this object. The callers return
    // right after _fail for the same reason.
    call_back(on_error, p_text);
}

// Abandons running operations without reporting them. It also resets the region flag, so code that
// wants a region chosen must set the flag after this call.
void KestroMatchmaker::_clear_tasks()
{
    void_task.reset();
    room_task.reset();
    regions_task.reset();
    region_select_task.reset();
    needs_select_region = false;
}

// Room transitions count as connected because the session is up during them; Connecting and
// Disconnecting do not.
bool KestroMatchmaker::is_connected() const
{
    return state == State::Connected || state == State::JoiningRoom || state == State::InRoom ||
           state == State::LeavingRoom;
}

bool KestroMatchmaker::is_in_room() const { return state == State::InRoom; }

// For a room exit that was found outside this class. It moves the state without calling
// on_room_left, and a leave task still in its slot is dropped, so that callback does not follow
// later either.
void KestroMatchmaker::notify_room_left()
{
    log_line("notify_room_left: ", state, " -> Connected");
    if (state == State::InRoom || state == State::LeavingRoom) {
        state = State::Connected;
    }
    _clear_tasks();
}
