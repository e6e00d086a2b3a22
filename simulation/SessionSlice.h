#pragma once
// What the simulation core uses of the session client, and nothing more: the in-room test, state,
// the current room with its custom properties, service, sending outgoing commands, raising an event
// with bytes and subscribing to raw events 0 to 255. The session client is adapted to this
// interface; tests drive the core through a stand-in of it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "session/Broadcaster.h"
#include "session/Subscription.h"

namespace KestroCore {

// The core's events are the session layer's broadcasters.
using SorvicCore::Common::Broadcaster;
using SorvicCore::Common::Subscription;
using SorvicCore::Common::SubscriptionBag;

// A subscription of a slice that is not a broadcaster: `end` runs once, on the first Unsubscribe.
inline Subscription MakeSubscription(std::function<void()> end) {
    auto state = std::make_shared<Subscription::State>();
    state->unsubscribe = [end = std::move(end)](unsigned int, unsigned int) {
        if (end) end();
    };
    return Subscription(std::move(state));
}

// A room property value: the alternatives the core reads, in the session value's index order
// (0 empty, 1 bool, 2 u8, 3 i16, 4 i32, 5 i64, 6 float, 7 double, 8 UTF-8 string, 9 bytes).
using SessionValue = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::int32_t, std::int64_t,
                                  float, double, std::string, std::vector<std::uint8_t>>;

// Custom properties with string keys, in insertion order.
struct PropertyMap {
    std::vector<std::pair<std::string, SessionValue>> entries;

    void Set(std::string key, SessionValue v) {
        for (auto& e : entries)
            if (e.first == key) {
                e.second = std::move(v);
                return;
            }
        entries.emplace_back(std::move(key), std::move(v));
    }
    SessionValue const* Find(std::string_view key) const {
        for (auto const& e : entries)
            if (e.first == key) return &e.second;
        return nullptr;
    }
};

struct RoomSnapshot {
    PropertyMap customProperties;
    std::int32_t masterClientId = 0;
    std::int32_t playerCount = 0;
    std::int32_t localPlayerId = 0;

    PropertyMap const& GetCustomProperties() const { return customProperties; }
    std::int32_t GetMasterClientId() const { return masterClientId; }
    std::int32_t GetPlayerCount() const { return playerCount; }
};

struct EventOptions {
    bool reliable = false;
    std::uint8_t channel = 0;
    std::uint8_t receiverGroup = 0;
    std::vector<std::int32_t> targetPlayers;
    std::uint8_t interestGroup = 0;
    std::uint8_t eventCaching = 0;
    bool encrypt = false;
};

// handler(code, sender player number, bytes valid only during the call)
using EventBytesHandler = std::function<void(std::uint8_t, std::int32_t, std::span<const std::uint8_t>)>;

class SessionSlice {
public:
    virtual ~SessionSlice() = default;
    // 0 disconnected, 1 connecting, 2 connected, 3 room operation pending, 4 in a room, 5 leaving, 6 disconnecting
    virtual std::uint8_t GetState() const = 0;
    virtual bool IsConnected() const { auto s = GetState(); return s >= 2 && s <= 5; }
    virtual bool IsInRoom() const { return GetState() == 4; }
    virtual std::optional<RoomSnapshot> GetCurrentRoom() const = 0;
    // The current room's master client, 0 outside a room: read every frame, so a slice that can
    // answer it without building the whole snapshot should.
    virtual std::int32_t GetMasterClientId() const {
        auto room = GetCurrentRoom();
        return room ? room->GetMasterClientId() : 0;
    }
    // Player number of the local player, 0 until assigned.
    virtual std::int32_t GetLocalPlayerNumber() const = 0;
    virtual void Service(bool dispatch) = 0;
    virtual bool SendOutgoingCommands() = 0;
    virtual bool SendEvent(std::uint8_t code, std::span<const std::uint8_t> bytes, EventOptions const& options) = 0;
    // An event whose bytes are `head` then `tail` (a datagram's header and payload): a slice that
    // copies the bytes anyway overrides this to join them in its own storage.
    virtual bool SendEventParts(std::uint8_t code, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                                EventOptions const& options) {
        std::size_t const length = head.size() + tail.size();
        std::uint8_t small[1536];
        std::vector<std::uint8_t> large;
        std::uint8_t* out = small;
        if (length > sizeof small) {
            large.resize(length);
            out = large.data();
        }
        std::copy(head.begin(), head.end(), out);
        std::copy(tail.begin(), tail.end(), out + head.size());
        return SendEvent(code, {out, length}, options);
    }
    virtual Subscription SubscribeEventBytes(std::uint8_t first, std::uint8_t last, EventBytesHandler handler) = 0;
};

// The error value of Create.
struct SessionError {
    std::int32_t code = 0;
    std::string message;
};

}  // namespace KestroCore
