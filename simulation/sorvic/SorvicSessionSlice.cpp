/*
 * Adapts a borrowed session client to the simulation core's session interface, converting property
 * values, event options and player numbers on the way. Queries and sends test Alive() before
 * touching client_, because the reference dangles once the client is destroyed; past that point
 * they answer with zero, false or an empty result. Room data is copied out on each call, so a
 * snapshot does not follow later changes. Incoming events take the opposite path, from the
 * client's subscription through a small lambda to the core's handler.
 */
#include "simulation/sorvic/SorvicSessionSlice.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace KestroCore {

namespace {

namespace SM = SorvicCore::Matchmaking;

std::string Narrow(std::u8string const& s) { return std::string(s.begin(), s.end()); }

// Selects by alternative index, not by type, so the case numbers depend on the order of
// alternatives in SorvicValue. Index 8 is the UTF-8 string and is narrowed byte for byte; index 0
// and those from 10 up become monostate.
SessionValue ToSessionValue(SM::SorvicValue const& v) {
    switch (v.index()) {
        case 1: return std::get<1>(v);
        case 2: return std::get<2>(v);
        case 3: return std::get<3>(v);
        case 4: return std::get<4>(v);
        case 5: return std::get<5>(v);
        case 6: return std::get<6>(v);
        case 7: return std::get<7>(v);
        case 8: return Narrow(std::get<8>(v));
        case 9: return std::get<9>(v);
        default: return std::monostate{};
    }
}

}  // namespace

PropertyMap ToPropertyMap(SM::SorvicMap const& properties) {
    PropertyMap out;
    // Keys and Values are parallel arrays, so the shorter one sets the limit: three keys with two
    // values give at most two entries.
    std::size_t const n = std::min(properties.Keys.size(), properties.Values.size());
    out.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto const* key = std::get_if<std::u8string>(&properties.Keys[i]);
        if (!key) continue;
        // The session map's keys are unique already; Set keeps the first place should they not be.
        out.Set(Narrow(*key), ToSessionValue(properties.Values[i]));
    }
    return out;
}

SM::EventOptions ToSessionEventOptions(EventOptions const& options) {
    SM::EventOptions o;
    o.Reliable = options.reliable;
    o.ChannelId = options.channel;
    o.ReceiverGroup = options.receiverGroup;
    o.TargetPlayers.assign(options.targetPlayers.begin(), options.targetPlayers.end());
    o.InterestGroup = options.interestGroup;
    o.EventCaching = options.eventCaching;
    o.Encrypt = options.encrypt;
    return o;
}

// The session client reports -1 before the server has numbered the local player; the core's
// contract is 0 there, and a negative number is never a player.
static std::int32_t LocalNumber(SM::SorvicClient const& client) {
    std::int32_t const n = client.GetLocalPlayer().Number;
    return n > 0 ? n : 0;
}

// The handler can be empty because only the subscription's state is read, by Alive().
SorvicSessionSlice::SorvicSessionSlice(SM::SorvicClient& client)
    : client_(client), alive_(client.OnAppStatsUpdated.Subscribe([] {})) {}

std::uint8_t SorvicSessionSlice::GetState() const {
    return Alive() ? static_cast<std::uint8_t>(client_.GetState()) : 0;
}

std::optional<RoomSnapshot> SorvicSessionSlice::GetCurrentRoom() const {
    if (!Alive()) return std::nullopt;
    std::optional<SM::Room> room = client_.GetCurrentRoom();
    if (!room) return std::nullopt;
    RoomSnapshot s;
    s.customProperties = ToPropertyMap(room->GetCustomProperties());
    s.masterClientId = room->GetMasterClientId();
    s.playerCount = room->GetPlayerCount();
    // Comes from the client, not the room, so it can still be 0 inside a valid snapshot.
    s.localPlayerId = LocalNumber(client_);
    return s;
}

std::int32_t SorvicSessionSlice::GetMasterClientId() const {
    if (!Alive()) return 0;
    std::optional<SM::Room> room = client_.GetCurrentRoom();  // no property map converted
    // 0 covers both a destroyed client and having no current room.
    return room ? room->GetMasterClientId() : 0;
}

std::int32_t SorvicSessionSlice::GetLocalPlayerNumber() const { return Alive() ? LocalNumber(client_) : 0; }

bool SorvicSessionSlice::SendEvent(std::uint8_t code, std::span<const std::uint8_t> bytes,
                                   EventOptions const& options) {
    if (!Alive()) return false;
    return client_.SendEvent(code, bytes, ToSessionEventOptions(options));
}

Subscription SorvicSessionSlice::SubscribeEventBytes(std::uint8_t first, std::uint8_t last,
                                                     EventBytesHandler handler) {
    // Tested before the handler is moved into the lambda; a refused call returns a default
    // Subscription.
    if (!handler || !Alive()) return {};
    SorvicCore::Common::Subscription inner = client_.SubscribeEventBytes(
        first, last,
        [h = std::move(handler)](std::uint8_t code, int sender, std::span<std::uint8_t const> bytes) {
            h(code, static_cast<std::int32_t>(sender), bytes);
        });
    // The session subscription outlives its broadcaster safely, so the core may end it at any time.
    return inner;
}

}  // namespace KestroCore
