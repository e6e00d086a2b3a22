// The session client behind the bridge's surface: every call goes straight through, and the
// client's events are passed on to the surface's own broadcasters.
#include "src/kestro_session_surface.h"

#include "session/SorvicClient.h"
#include "session/Subscription.h"

namespace
{
using namespace SorvicCore::Matchmaking;

class KestroSorvicSession final : public KestroSessionSurface
{
public:
    explicit KestroSorvicSession(const ClientConstructOptions &p_options)
        : client(std::make_unique<SorvicClient>(p_options))
    {
        relays += client->OnDisconnected.Subscribe([this](DisconnectCause p_cause) { OnDisconnected.Dispatch(p_cause); });
        relays += client->OnError.Subscribe(
            [this](ClientError p_code, std::u8string_view p_message) { OnError.Dispatch(p_code, p_message); });
        relays += client->OnPlayerLeft.Subscribe([this](int p_number, bool p_inactive) { OnPlayerLeft.Dispatch(p_number, p_inactive); });
        relays += client->OnPlayerJoined.Subscribe([this](Player const &p_player) { OnPlayerJoined.Dispatch(p_player); });
        relays += client->OnMasterClientChanged.Subscribe(
            [this](int p_new, int p_old) { OnMasterClientChanged.Dispatch(p_new, p_old); });
        relays += client->OnRoomListUpdated.Subscribe(
            [this](std::vector<RoomListing> const &p_listings) { OnRoomListUpdated.Dispatch(p_listings); });
        relays += client->OnCustomAuthenticationStep.Subscribe(
            [this](SorvicDictionary const &p_data) { OnCustomAuthenticationStep.Dispatch(p_data); });
    }

    void Service(bool p_dispatch) override { client->Service(p_dispatch); }
    SessionState GetState() const override { return client->GetState(); }
    bool IsConnected() const override { return client->IsConnected(); }
    bool IsInRoom() const override { return client->IsInRoom(); }
    std::optional<Room> GetCurrentRoom() const override { return client->GetCurrentRoom(); }
    Player GetLocalPlayer() const override { return client->GetLocalPlayer(); }
    const std::vector<RoomListing> &GetCachedRoomList() const override { return client->GetCachedRoomList(); }
    ClientStats GetStats() const override { return client->GetStats(); }

    Task<std::optional<Error<ConnectError>>> Connect(ConnectOptions p_options) override
    {
        return client->Connect(std::move(p_options));
    }
    Task<std::optional<Error<DisconnectError>>> Disconnect() override { return client->Disconnect(); }
    Task<std::variant<RegionList, Error<RegionError>>> AvailableRegions() override { return client->AvailableRegions(); }
    Task<std::optional<Error<RegionSelectionError>>> SelectRegion(std::u8string_view p_region) override
    {
        return client->SelectRegion(p_region);
    }
    Task<std::variant<Room, Error<CreateRoomError>>> CreateRoom(std::u8string_view p_name,
                                                               CreateRoomOptions p_options) override
    {
        return client->CreateRoom(p_name, std::move(p_options));
    }
    Task<std::variant<Room, Error<JoinRoomError>>> JoinRoom(std::u8string_view p_name, JoinRoomOptions p_options) override
    {
        return client->JoinRoom(p_name, std::move(p_options));
    }
    Task<std::variant<Room, Error<JoinRoomError>>> JoinRandomRoom(MatchmakingOptions p_options) override
    {
        return client->JoinRandomRoom(std::move(p_options));
    }
    Task<std::variant<Room, Error<JoinRoomError>>> JoinOrCreateRoom(std::u8string_view p_name,
                                                                     CreateRoomOptions p_create_options,
                                                                     JoinRoomOptions p_join_options) override
    {
        return client->JoinOrCreateRoom(p_name, std::move(p_create_options), std::move(p_join_options));
    }
    Task<std::variant<Room, Error<JoinRoomError>>> JoinRandomOrCreateRoom(CreateRoomOptions p_create_options,
                                                                           MatchmakingOptions p_options) override
    {
        return client->JoinRandomOrCreateRoom(std::move(p_create_options), std::move(p_options));
    }
    Task<std::optional<Error<LeaveRoomError>>> LeaveRoom(bool p_will_come_back) override
    {
        return client->LeaveRoom(p_will_come_back);
    }
    bool SendCustomAuthData(AuthenticationValues const &p_values) override { return client->SendCustomAuthData(p_values); }
    SorvicClient *GetSorvicClient() override { return client.get(); }

private:
    // Declared after the client: the relays end before the client goes.
    std::unique_ptr<SorvicClient> client;
    SorvicCore::Common::SubscriptionBag relays;
};
} // namespace

std::unique_ptr<KestroSessionSurface> kestro_make_sorvic_session(const ClientConstructOptions &p_options)
{
    return std::make_unique<KestroSorvicSession>(p_options);
}
