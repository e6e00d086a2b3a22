/*
 * Sets out an abstract session client that callers drive through virtual calls and listen to
 * through public broadcasters. Connection, region and room operations return a Task that later
 * yields the outcome, while the state queries answer at once. Subscribers attach to the
 * broadcasters of the base object, so their code does not depend on the implementation behind it;
 * each implementation has to dispatch them itself. KestroSorvicSession does so by relaying the
 * events of the client it owns.
 */
#pragma once

#include "session/Broadcaster.h"
#include "session/ClientStats.h"
#include "session/Error.h"
#include "session/Lobby.h"
#include "session/Room.h"
#include "session/RoomOperationOptions.h"
#include "session/SessionTypes.h"
#include "session/SorvicValue.h"
#include "session/Task.h"

#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace SorvicCore::Matchmaking
{
// A forward declaration is enough, since the surface only hands out a pointer; code that calls
// through that pointer needs the full definition.
class SorvicClient;
}

// What the engine bridge uses of a session client, under the session client's own names, so that
// the bridge reads the same over the real client and over a scripted one in tests. The events
// are this object's own broadcasters; the real client's are passed on to them.
class KestroSessionSurface
{
public:
    template <typename T> using Task = SorvicCore::Common::Task<T>;
    template <typename E> using Error = SorvicCore::Common::Error<E>;
    using ConnectError = SorvicCore::Matchmaking::ConnectError;
    using DisconnectError = SorvicCore::Matchmaking::DisconnectError;
    using RegionError = SorvicCore::Matchmaking::RegionError;
    using RegionSelectionError = SorvicCore::Matchmaking::RegionSelectionError;
    using CreateRoomError = SorvicCore::Matchmaking::CreateRoomError;
    using JoinRoomError = SorvicCore::Matchmaking::JoinRoomError;
    using LeaveRoomError = SorvicCore::Matchmaking::LeaveRoomError;
    using Room = SorvicCore::Matchmaking::Room;
    using RegionList = std::vector<SorvicCore::Matchmaking::RegionInfo>;

    SorvicCore::Common::Broadcaster<void(SorvicCore::Matchmaking::DisconnectCause)> OnDisconnected;
    // The message is a view that owns no text, so a handler that keeps it beyond the call must
    // copy it.
    SorvicCore::Common::Broadcaster<void(SorvicCore::Matchmaking::ClientError, std::u8string_view)> OnError;
    SorvicCore::Common::Broadcaster<void(int, bool)> OnPlayerLeft;
    SorvicCore::Common::Broadcaster<void(SorvicCore::Matchmaking::Player const &)> OnPlayerJoined;
    // The new master comes first and the old one second. Both are int, so a swapped order would
    // compile without complaint.
    SorvicCore::Common::Broadcaster<void(int, int)> OnMasterClientChanged;
    // Handlers get a reference to the list; one that needs the listings later takes a copy.
    SorvicCore::Common::Broadcaster<void(std::vector<SorvicCore::Matchmaking::RoomListing> const &)> OnRoomListUpdated;
    SorvicCore::Common::Broadcaster<void(SorvicCore::Matchmaking::SorvicDictionary const &)> OnCustomAuthenticationStep;

    KestroSessionSurface() = default;
    // Copying is ruled out, and declaring these also suppresses moving, so a surface keeps its
    // address for life. Relays that capture this depend on that.
    KestroSessionSurface(const KestroSessionSurface &) = delete;
    KestroSessionSurface &operator=(const KestroSessionSurface &) = delete;
    // Implementations are owned and deleted through a pointer to this base, as with the result of
    // kestro_make_sorvic_session.
    virtual ~KestroSessionSurface() = default;

    virtual void Service(bool p_dispatch) = 0;
    virtual SorvicCore::Matchmaking::SessionState GetState() const = 0;
    virtual bool IsConnected() const = 0;
    virtual bool IsInRoom() const = 0;
    virtual std::optional<Room> GetCurrentRoom() const = 0;
    virtual SorvicCore::Matchmaking::Player GetLocalPlayer() const = 0;
    // Returned by reference, so an implementation must keep the list in storage that outlives the
    // call.
    virtual const std::vector<SorvicCore::Matchmaking::RoomListing> &GetCachedRoomList() const = 0;
    virtual SorvicCore::Matchmaking::ClientStats GetStats() const = 0;

    // The optional holds the error: a value in it means failure and an empty one means success.
    // Options come by value so that an implementation can move them onward.
    virtual Task<std::optional<Error<ConnectError>>> Connect(SorvicCore::Matchmaking::ConnectOptions p_options) = 0;
    virtual Task<std::optional<Error<DisconnectError>>> Disconnect() = 0;
    // Where success has a result, the variant holds either that result or the error, and the
    // caller must test which before reading it.
    virtual Task<std::variant<RegionList, Error<RegionError>>> AvailableRegions() = 0;
    virtual Task<std::optional<Error<RegionSelectionError>>> SelectRegion(std::u8string_view p_region) = 0;
    virtual Task<std::variant<Room, Error<CreateRoomError>>> CreateRoom(
        std::u8string_view p_name, SorvicCore::Matchmaking::CreateRoomOptions p_options) = 0;
    virtual Task<std::variant<Room, Error<JoinRoomError>>> JoinRoom(std::u8string_view p_name,
                                                                    SorvicCore::Matchmaking::JoinRoomOptions p_options) = 0;
    virtual Task<std::variant<Room, Error<JoinRoomError>>> JoinRandomRoom(
        SorvicCore::Matchmaking::MatchmakingOptions p_options) = 0;
    virtual Task<std::variant<Room, Error<JoinRoomError>>> JoinOrCreateRoom(
        std::u8string_view p_name, SorvicCore::Matchmaking::CreateRoomOptions p_create_options,
        SorvicCore::Matchmaking::JoinRoomOptions p_join_options) = 0;
    virtual Task<std::variant<Room, Error<JoinRoomError>>> JoinRandomOrCreateRoom(
        SorvicCore::Matchmaking::CreateRoomOptions p_create_options,
        SorvicCore::Matchmaking::MatchmakingOptions p_options) = 0;
    virtual Task<std::optional<Error<LeaveRoomError>>> LeaveRoom(bool p_will_come_back) = 0;
    virtual bool SendCustomAuthData(SorvicCore::Matchmaking::AuthenticationValues const &p_values) = 0;

    // The real session client beneath, for layers that need it whole (the simulation core); null
    // for a scripted one.
    virtual SorvicCore::Matchmaking::SorvicClient *GetSorvicClient() = 0;
};
