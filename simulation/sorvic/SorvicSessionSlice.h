#pragma once
// The simulation core over the real session client: states, the room snapshot, raw byte events and
// sending, mapped one to one. The adapter only borrows the client and must outlive the simulation
// client that uses it. The session client may go first, even from a handler of the simulation
// client: from then on the adapter answers as a disconnected client and sends nothing.

#include "session/SorvicClient.h"
#include "simulation/SessionSlice.h"

namespace KestroCore {

class SorvicSessionSlice final : public SessionSlice {
public:
    explicit SorvicSessionSlice(SorvicCore::Matchmaking::SorvicClient& client);

    std::uint8_t GetState() const override;
    bool IsConnected() const override { return Alive() && client_.IsConnected(); }
    bool IsInRoom() const override { return Alive() && client_.IsInRoom(); }
    std::optional<RoomSnapshot> GetCurrentRoom() const override;
    std::int32_t GetMasterClientId() const override;
    std::int32_t GetLocalPlayerNumber() const override;
    void Service(bool dispatch) override {
        if (Alive()) client_.Service(dispatch);
    }
    bool SendOutgoingCommands() override { return Alive() && client_.SendOutgoingCommands(); }
    bool SendEvent(std::uint8_t code, std::span<const std::uint8_t> bytes, EventOptions const& options) override;
    Subscription SubscribeEventBytes(std::uint8_t first, std::uint8_t last, EventBytesHandler handler) override;

    // Valid while Alive().
    SorvicCore::Matchmaking::SorvicClient& SessionClient() const { return client_; }
    // False once the session client is destroyed.
    bool Alive() const { return alive_.Get().IsSubscribed(); }

private:
    SorvicCore::Matchmaking::SorvicClient& client_;
    // A subscription ends when its broadcaster is destroyed: this one, to an event of the client
    // itself, ends when the client does.
    SorvicCore::Common::ScopedSubscription alive_;
};

// The custom properties as the core reads them: string keys only, values of the first ten
// alternatives as they are; any other value keeps its key with an empty value, so a lookup finds
// it and the core's alternative test rejects it as it would the original.
PropertyMap ToPropertyMap(SorvicCore::Matchmaking::SorvicMap const& properties);

SorvicCore::Matchmaking::EventOptions ToSessionEventOptions(EventOptions const& options);

}  // namespace KestroCore
