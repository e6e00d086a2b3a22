#pragma once
// The simulation core over the real session client: states, the room snapshot, raw byte events and
// sending, mapped one to one. The adapter only borrows the client; the caller keeps it alive for as
// long as the simulation client that uses the adapter, and services neither from inside the other.

#include "session/SorvicClient.h"
#include "simulation/SessionSlice.h"

namespace KestroCore {

class SorvicSessionSlice final : public SessionSlice {
public:
    explicit SorvicSessionSlice(SorvicCore::Matchmaking::SorvicClient& client) : client_(client) {}

    std::uint8_t GetState() const override;
    bool IsConnected() const override { return client_.IsConnected(); }
    bool IsInRoom() const override { return client_.IsInRoom(); }
    std::optional<RoomSnapshot> GetCurrentRoom() const override;
    std::int32_t GetMasterClientId() const override;
    std::int32_t GetLocalPlayerNumber() const override;
    void Service(bool dispatch) override { client_.Service(dispatch); }
    bool SendOutgoingCommands() override { return client_.SendOutgoingCommands(); }
    bool SendEvent(std::uint8_t code, std::span<const std::uint8_t> bytes, EventOptions const& options) override;
    Subscription SubscribeEventBytes(std::uint8_t first, std::uint8_t last, EventBytesHandler handler) override;

    SorvicCore::Matchmaking::SorvicClient& SessionClient() const { return client_; }

private:
    SorvicCore::Matchmaking::SorvicClient& client_;
};

// The custom properties as the core reads them: string keys only, values of the first ten
// alternatives as they are; any other value keeps its key with an empty value, so a lookup finds
// it and the core's alternative test rejects it as it would the original.
PropertyMap ToPropertyMap(SorvicCore::Matchmaking::SorvicMap const& properties);

SorvicCore::Matchmaking::EventOptions ToSessionEventOptions(EventOptions const& options);

}  // namespace KestroCore
