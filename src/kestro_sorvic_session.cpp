/*
 * Puts a real SorvicClient behind the session surface. The constructor creates the client and
 * subscribes one relay to each event the surface offers, so an event travels from the client's
 * broadcaster through a lambda to the surface's broadcaster of the same name. Calls go the other
 * way, straight to the client, and its tasks come back unchanged. The class adds no state or error
 * handling of its own.
 */
#include "src/kestro_sorvic_session.h"

#include "session/SorvicClient.h"

using namespace SorvicCore::Matchmaking;

// The client is created in the initializer list because the body already subscribes to it. The
// lambdas capture this, which holds only because a session can be neither copied nor moved.
KestroSorvicSession::KestroSorvicSession(const ClientConstructOptions &p_options)
    : client(std::make_unique<SorvicClient>(p_options))
{
    // Inside the lambda, OnDisconnected is this object's own broadcaster, not the client's, so the
    // dispatch does not loop back. The bag keeps the subscription for the session's lifetime.
    relays += client->OnDisconnected.Subscribe([this](DisconnectCause p_cause) { OnDisconnected.Dispatch(p_cause); });
    // The message view is passed on without a copy, so it lasts no longer for the surface's
    // subscribers than for this relay.
    relays += client->OnError.Subscribe(
        [this](ClientError p_code, std::u8string_view p_message) { OnError.Dispatch(p_code, p_message); });
    relays += client->OnPlayerLeft.Subscribe([this](int p_number, bool p_inactive) { OnPlayerLeft.Dispatch(p_number, p_inactive); });
    relays += client->OnPlayerJoined.Subscribe([this](Player const &p_player) { OnPlayerJoined.Dispatch(p_player); });
    // Both numbers are int, so the order, new before old, has to be kept by hand.
    relays += client->OnMasterClientChanged.Subscribe(
        [this](int p_new, int p_old) { OnMasterClientChanged.Dispatch(p_new, p_old); });
    relays += client->OnRoomListUpdated.Subscribe(
        [this](std::vector<RoomListing> const &p_listings) { OnRoomListUpdated.Dispatch(p_listings); });
    relays += client->OnCustomAuthenticationStep.Subscribe(
        [this](SorvicDictionary const &p_data) { OnCustomAuthenticationStep.Dispatch(p_data); });
}

// Defined here because destroying the unique_ptr needs the complete SorvicClient, which the header
// only knows by a forward declaration.
KestroSorvicSession::~KestroSorvicSession() = default;

void KestroSorvicSession::Service(bool p_dispatch) { client->Service(p_dispatch); }
SessionState KestroSorvicSession::GetState() const { return client->GetState(); }
bool KestroSorvicSession::IsConnected() const { return client->IsConnected(); }
bool KestroSorvicSession::IsInRoom() const { return client->IsInRoom(); }
std::optional<Room> KestroSorvicSession::GetCurrentRoom() const { return client->GetCurrentRoom(); }
Player KestroSorvicSession::GetLocalPlayer() const { return client->GetLocalPlayer(); }
// This is the client's own list, not a copy, so the reference must not outlive the session.
const std::vector<RoomListing> &KestroSorvicSession::GetCachedRoomList() const { return client->GetCachedRoomList(); }
ClientStats KestroSorvicSession::GetStats() const { return client->GetStats(); }

KestroSessionSurface::Task<std::optional<Error<ConnectError>>> KestroSorvicSession::Connect(ConnectOptions p_options)
{
    // The options were taken by value and are moved on, which spares a second copy.
    return client->Connect(std::move(p_options));
}
KestroSessionSurface::Task<std::optional<Error<DisconnectError>>> KestroSorvicSession::Disconnect() { return client->Disconnect(); }
KestroSessionSurface::Task<std::variant<KestroSessionSurface::RegionList, Error<RegionError>>> KestroSorvicSession::AvailableRegions()
{
    // The client's task is returned as it is, so both region list and error reach the caller
    // untouched.
    return client->AvailableRegions();
}
KestroSessionSurface::Task<std::optional<Error<RegionSelectionError>>> KestroSorvicSession::SelectRegion(std::u8string_view p_region)
{
    // Only the view is passed on; the region text stays the caller's to keep alive.
    return client->SelectRegion(p_region);
}
KestroSessionSurface::Task<std::variant<Room, Error<CreateRoomError>>> KestroSorvicSession::CreateRoom(std::u8string_view p_name,
                                                                                                      CreateRoomOptions p_options)
{
    return client->CreateRoom(p_name, std::move(p_options));
}
KestroSessionSurface::Task<std::variant<Room, Error<JoinRoomError>>> KestroSorvicSession::JoinRoom(std::u8string_view p_name,
                                                                                                  JoinRoomOptions p_options)
{
    return client->JoinRoom(p_name, std::move(p_options));
}
KestroSessionSurface::Task<std::variant<Room, Error<JoinRoomError>>> KestroSorvicSession::JoinRandomRoom(MatchmakingOptions p_options)
{
    return client->JoinRandomRoom(std::move(p_options));
}
KestroSessionSurface::Task<std::variant<Room, Error<JoinRoomError>>> KestroSorvicSession::JoinOrCreateRoom(
    std::u8string_view p_name, CreateRoomOptions p_create_options, JoinRoomOptions p_join_options)
{
    // Both option sets go along, since either the join or the creation may turn out to be the one
    // that happens.
    return client->JoinOrCreateRoom(p_name, std::move(p_create_options), std::move(p_join_options));
}
KestroSessionSurface::Task<std::variant<Room, Error<JoinRoomError>>> KestroSorvicSession::JoinRandomOrCreateRoom(
    CreateRoomOptions p_create_options, MatchmakingOptions p_options)
{
    return client->JoinRandomOrCreateRoom(std::move(p_create_options), std::move(p_options));
}
KestroSessionSurface::Task<std::optional<Error<LeaveRoomError>>> KestroSorvicSession::LeaveRoom(bool p_will_come_back)
{
    return client->LeaveRoom(p_will_come_back);
}
bool KestroSorvicSession::SendCustomAuthData(AuthenticationValues const &p_values) { return client->SendCustomAuthData(p_values); }
// The session keeps ownership; the pointer is good only while the session lives.
SorvicClient *KestroSorvicSession::GetSorvicClient() { return client.get(); }

// Returning the base type lets callers use the session without knowing this class.
std::unique_ptr<KestroSessionSurface> kestro_make_sorvic_session(const ClientConstructOptions &p_options)
{
    return std::make_unique<KestroSorvicSession>(p_options);
}
