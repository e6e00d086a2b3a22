/*
 * Declares the session surface's implementation over a SorvicClient that it owns alone. It holds
 * just two things, the client and the bag of subscriptions that carry the client's events to the
 * inherited broadcasters. Their order of destruction matters, because the relays point both at the
 * client and at this object.
 */
#pragma once

#include "src/kestro_session_surface.h"

#include "session/Subscription.h"

#include <memory>

// The real session client behind the bridge's surface: every call goes straight through, and the
// client's events are passed on to the surface's own broadcasters.
class KestroSorvicSession : public KestroSessionSurface
{
public:
    // The options only serve to construct the client; the session keeps no copy of its own.
    explicit KestroSorvicSession(const SorvicCore::Matchmaking::ClientConstructOptions &p_options);
    // Declared here and defined in the source file, where SorvicClient is a complete type that the
    // unique_ptr can delete.
    ~KestroSorvicSession() override;

    void Service(bool p_dispatch) override;
    SorvicCore::Matchmaking::SessionState GetState() const override;
    bool IsConnected() const override;
    bool IsInRoom() const override;
    std::optional<Room> GetCurrentRoom() const override;
    SorvicCore::Matchmaking::Player GetLocalPlayer() const override;
    const std::vector<SorvicCore::Matchmaking::RoomListing> &GetCachedRoomList() const override;
    SorvicCore::Matchmaking::ClientStats GetStats() const override;
    // Task and Error are the aliases inherited from the surface, so these signatures match the
    // base without naming the session library's namespaces.
    Task<std::optional<Error<ConnectError>>> Connect(SorvicCore::Matchmaking::ConnectOptions p_options) override;
    Task<std::optional<Error<DisconnectError>>> Disconnect() override;
    Task<std::variant<RegionList, Error<RegionError>>> AvailableRegions() override;
    Task<std::optional<Error<RegionSelectionError>>> SelectRegion(std::u8string_view p_region) override;
    Task<std::variant<Room, Error<CreateRoomError>>> CreateRoom(std::u8string_view p_name,
                                                               SorvicCore::Matchmaking::CreateRoomOptions p_options) override;
    Task<std::variant<Room, Error<JoinRoomError>>> JoinRoom(std::u8string_view p_name,
                                                            SorvicCore::Matchmaking::JoinRoomOptions p_options) override;
    Task<std::variant<Room, Error<JoinRoomError>>> JoinRandomRoom(SorvicCore::Matchmaking::MatchmakingOptions p_options) override;
    Task<std::variant<Room, Error<JoinRoomError>>> JoinOrCreateRoom(
        std::u8string_view p_name, SorvicCore::Matchmaking::CreateRoomOptions p_create_options,
        SorvicCore::Matchmaking::JoinRoomOptions p_join_options) override;
    Task<std::variant<Room, Error<JoinRoomError>>> JoinRandomOrCreateRoom(
        SorvicCore::Matchmaking::CreateRoomOptions p_create_options,
        SorvicCore::Matchmaking::MatchmakingOptions p_options) override;
    Task<std::optional<Error<LeaveRoomError>>> LeaveRoom(bool p_will_come_back) override;
    bool SendCustomAuthData(SorvicCore::Matchmaking::AuthenticationValues const &p_values) override;
    // Never null for this class, as the constructor makes the client and nothing releases it
    // before destruction. The caller must not delete it.
    SorvicCore::Matchmaking::SorvicClient *GetSorvicClient() override;

private:
    // Declared before the relays: the relays end before the client goes.
    std::unique_ptr<SorvicCore::Matchmaking::SorvicClient> client;
    // Members are destroyed before the base class, so the relays also end before the inherited
    // broadcasters they dispatch to. Moving the bag above the client would reverse the order
    // between those two.
    SorvicCore::Common::SubscriptionBag relays;
};

// The real session client behind the surface.
std::unique_ptr<KestroSessionSurface> kestro_make_sorvic_session(
    const SorvicCore::Matchmaking::ClientConstructOptions &p_options);
