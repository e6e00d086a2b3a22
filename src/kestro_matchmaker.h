#pragma once

#include "session/Lobby.h"
#include "session/Room.h"
#include "session/RoomOperationOptions.h"
#include "session/SessionTypes.h"
#include "session/Subscription.h"
#include "session/Task.h"
#include "src/kestro_session_surface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Drives the session client everywhere outside a running simulation: connecting (cloud or a
// given server), choosing the region, creating, joining and leaving rooms, disconnecting. Every
// session operation is asynchronous: its task waits in a slot and is looked at once per frame
// from service(), which moves the state on and reports through the callbacks. A plain class on
// the engine's main thread; the singleton owns it and installs the callbacks.
class KestroMatchmaker
{
public:
    enum class State : uint8_t {
        Idle = 0,
        Connecting = 1,
        Connected = 2,
        JoiningRoom = 3,
        InRoom = 4,
        LeavingRoom = 5,
        Disconnecting = 6,
    };

    // A failed operation: its code and message (UTF-8).
    struct Failure {
        int32_t code = 0;
        std::string message;
    };
    using VoidResult = std::optional<Failure>;
    using RoomResult = std::variant<SorvicCore::Matchmaking::Room, Failure>;

    // Builds the session client of a connect; tests put a scripted one here.
    using SessionFactory =
        std::function<std::unique_ptr<KestroSessionSurface>(const SorvicCore::Matchmaking::ClientConstructOptions &)>;

    // Callbacks, each may be empty (the event is still logged).
    std::function<void()> on_connected;
    std::function<void()> on_room_joined;
    std::function<void()> on_room_left;
    std::function<void(const std::string &)> on_error;
    std::function<void(const std::string &)> on_disconnected;
    std::function<void(int32_t, bool)> on_player_left;
    std::function<void(int32_t, const std::string &)> on_player_joined;
    std::function<void(int32_t, int32_t)> on_master_client_changed;
    std::function<void(const std::vector<SorvicCore::Matchmaking::RoomListing> &)> on_room_list_updated;
    std::function<void(const SorvicCore::Matchmaking::SorvicDictionary &)> on_custom_auth_step;

    // The session client of the last connect; null before the first.
    std::unique_ptr<KestroSessionSurface> rtc;

    KestroMatchmaker();
    // Callbacks may destroy the matchmaker; whatever runs after them in the matchmaker stops.
    ~KestroMatchmaker();
    KestroMatchmaker(const KestroMatchmaker &) = delete;
    KestroMatchmaker &operator=(const KestroMatchmaker &) = delete;

    void initialize(const std::string &p_app_id, const std::string &p_app_version);
    // "best" (exactly) lets the session layer pick the region with the best ping; any other text
    // is the region code to select.
    void connect_to_cloud(const std::string &p_region, const std::string &p_user_name,
                          const SorvicCore::Matchmaking::AuthenticationValues &p_auth,
                          const std::string &p_app_version_override);
    void connect_local(const std::string &p_server_address, const std::string &p_user_name,
                       const SorvicCore::Matchmaking::AuthenticationValues &p_auth);
    void disconnect();
    void create_room(const std::string &p_name, const SorvicCore::Matchmaking::CreateRoomOptions &p_options);
    // An empty name joins a random room matching p_matchmaking.
    void join_room(const std::string &p_name, const SorvicCore::Matchmaking::JoinRoomOptions &p_join_options,
                   const SorvicCore::Matchmaking::MatchmakingOptions &p_matchmaking);
    // An empty name joins a random room whose lobby-listed properties match p_options, or creates one.
    void join_or_create_room(const std::string &p_name, const SorvicCore::Matchmaking::CreateRoomOptions &p_options,
                             const SorvicCore::Matchmaking::JoinRoomOptions &p_join_options);
    void leave_room();
    const std::vector<SorvicCore::Matchmaking::RoomListing> &get_room_list() const;
    // False, with an engine error, before any connect.
    bool send_custom_auth_data(const SorvicCore::Matchmaking::AuthenticationValues &p_auth);
    void service();
    bool is_connected() const;
    bool is_in_room() const;
    State get_state() const { return state; }
    void notify_room_left();

    static const char *state_name(State p_state);

    // Tests only: where _ensure_rtc takes its session clients from (empty: the real one).
    void set_session_factory(SessionFactory p_factory) { session_factory = std::move(p_factory); }

private:
    friend struct KestroMatchmakerTestAccess;

    void _ensure_rtc(const std::string &p_version, SorvicCore::Matchmaking::RegionSelectionMode p_mode);
    void _setup_subscriptions();
    void _poll_tasks();
    void _select_region();
    void _fail(const std::string &p_text);
    void _clear_tasks();

    SorvicCore::Common::SubscriptionBag subscriptions;
    State state = State::Idle;
    std::string app_id;
    std::string app_version;
    std::string region;
    std::optional<SorvicCore::Common::Task<VoidResult>> void_task;
    std::optional<SorvicCore::Common::Task<RoomResult>> room_task;
    std::optional<SorvicCore::Common::Task<std::variant<KestroSessionSurface::RegionList,
                                                        SorvicCore::Common::Error<SorvicCore::Matchmaking::RegionError>>>>
        regions_task;
    std::optional<SorvicCore::Common::Task<std::optional<SorvicCore::Common::Error<SorvicCore::Matchmaking::RegionSelectionError>>>>
        region_select_task;
    bool needs_select_region = false;
    int32_t tick_count = 0;

    SessionFactory session_factory;
    // Cleared by the destructor: code that ran a callback checks it before touching members.
    std::shared_ptr<bool> alive;
};
