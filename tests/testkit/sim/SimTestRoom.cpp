#include "tests/testkit/sim/SimTestRoom.h"

#include <algorithm>

#include "simulation/Client.h"
#include "simulation/Notify.h"

namespace Kestro::Testkit {

using RoomService::SimPlugin;

namespace {
bool Due(double at, double now) { return at <= now + 1e-12; }

constexpr std::size_t MaxSpareBytes = 256;
constexpr std::size_t MaxSpareCapacity = 64 * 1024;
constexpr std::size_t MinBytesCapacity = KestroCore::Notify::HeaderSize + KestroCore::Notify::FragmentSize;

// Sorts what is waiting in the box from `from` on.
template <typename Box>
void SortBox(Box& box, std::size_t from = 0) {
    auto before = [](auto const& a, auto const& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; };
    auto first = box.begin() + static_cast<std::ptrdiff_t>(from);
    // Without reordering faults a box is already in order; sorting it anyway costs a buffer per call.
    if (!std::is_sorted(first, box.end(), before)) std::stable_sort(first, box.end(), before);
}
}  // namespace

std::vector<std::uint8_t> SimTestRoom::Bytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> tail) {
    std::vector<std::uint8_t> v;
    if (!spareBytes_.empty()) {
        v = std::move(spareBytes_.back());
        spareBytes_.pop_back();
    } else {
        // Room for a whole datagram, so the storage serves any event after this one.
        v.reserve(std::max(bytes.size() + tail.size(), MinBytesCapacity));
    }
    v.clear();  // then one path whatever the storage held before
    v.insert(v.end(), bytes.begin(), bytes.end());
    if (!tail.empty()) v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

void SimTestRoom::Recycle(std::vector<std::uint8_t>&& bytes) {
    if (spareBytes_.size() >= MaxSpareBytes || bytes.capacity() == 0 || bytes.capacity() > MaxSpareCapacity) return;
    spareBytes_.push_back(std::move(bytes));
}

SimTestRoom::SimTestRoom(std::uint64_t seed) : rng_(seed) {
    plugin_ = std::make_unique<SimPlugin>(
        [this](std::int32_t player, std::uint8_t code, std::span<const std::uint8_t> bytes, bool reliable) {
            ToPlayer(player, Event{code, 0, Bytes(bytes), reliable});
        },
        [this] { return now_; });
    plugin_->OnSendDatagram([this](std::int32_t player, std::span<const std::uint8_t> header,
                                   std::span<const std::uint8_t> payload) {
        ToPlayer(player, Event{KestroCore::RoomEvents::Datagram, 0, Bytes(header, payload), false});
    });
    plugin_->OnMapData([this](std::string const& text) { properties.Set("kestro_map_data", text); });
}

SimTestRoom::~SimTestRoom() = default;

SimTestRoom::Session& SimTestRoom::AddPlayer(std::int32_t number) {
    auto s = std::make_unique<Session>();
    s->number = number;
    s->room_ = this;
    Session& ref = *s;
    sessions_[number] = std::move(s);
    return ref;
}

SimTestRoom::Session* SimTestRoom::Find(std::int32_t number) {
    auto it = sessions_.find(number);
    return it == sessions_.end() ? nullptr : it->second.get();
}

void SimTestRoom::Join(Session& s) {
    if (!created_) {
        created_ = true;
        // The plug-in sees the room's text properties, as the game server hands them over.
        std::map<std::string, std::string> text;
        for (auto const& [key, value] : properties.entries)
            if (auto const* s = std::get_if<std::string>(&value)) text[key] = *s;
        plugin_->OnRoomCreated(text);
        for (auto const& [key, value] : text) properties.Set(key, value);
    }
    plugin_->SetMasterClient(masterClient);
    s.state = 4;
}

void SimTestRoom::Leave(Session& s) {
    s.state = 2;
    s.inbox_.clear();
    s.taken_ = 0;
    plugin_->PlayerLeft(s.number);
}

void SimTestRoom::Schedule(std::vector<Session::Pending>& box, DatagramFaults const& f, Event&& e, bool datagram) {
    double at = now_;
    if (datagram && !(f.drop > 0) && !(f.reorder > 0) && !(f.duplicate > 0)) {
        // No draw can come out true: the three a datagram takes (drop, reorder, duplicate) are only
        // counted, and the engine skips them before its next real draw, so the faults of a seed
        // stay the same whenever faults are set.
        skippedDraws_ += 3;
        at += f.delay;
    } else if (datagram) {
        if (skippedDraws_) {
            rng_.discard(skippedDraws_);
            skippedDraws_ = 0;
        }
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < f.drop) {
            ++droppedDatagrams;
            return;
        }
        at += f.delay;
        if (u(rng_) < f.reorder) at += u(rng_) * f.reorderDelay;
        if (u(rng_) < f.duplicate) {
            ++duplicatedDatagrams;
            box.push_back({at + u(rng_) * f.reorderDelay, order_++, e});
        }
    }
    box.push_back({at, order_++, std::move(e)});
}

void SimTestRoom::FromPlayer(Session& s, Event&& e) {
    bool datagram = e.code == 101;
    if (datagram && capture) capturedToPlugin.push_back(e.bytes);
    if (SimPlugin::TakesEvent(e.code)) {
        Schedule(pluginInbox_, toPlugin, std::move(e), datagram);
        return;
    }
    // Any other event goes to the other players in the room, from its sender.
    for (auto& [n, other] : sessions_)
        if (n != s.number && other->state == 4) Schedule(other->inbox_, toClients, Event(e), false);
}

void SimTestRoom::ToPlayer(std::int32_t number, Event&& e) {
    Session* s = Find(number);
    if (!s || s->state != 4) return;
    bool datagram = e.code == 101;
    if (datagram && capture) capturedToClients.push_back(e.bytes);
    if (!datagram && capture) capturedOtherToClients.push_back(e);
    Schedule(s->inbox_, toClients, std::move(e), datagram);
}

void SimTestRoom::Advance(double dt) {
    now_ += dt;
    SortBox(pluginInbox_);
    std::size_t n = 0;
    while (n < pluginInbox_.size() && Due(pluginInbox_[n].at, now_)) ++n;
    // Taken out before any is handled: what they cause may schedule more. The storage is the
    // room's own unless a handler advances the room again.
    std::vector<Session::Pending> due = std::move(due_);
    due.clear();
    if (n == pluginInbox_.size()) {
        due.swap(pluginInbox_);  // all of it (no latency): nothing is moved
    } else {
        due.insert(due.end(), std::make_move_iterator(pluginInbox_.begin()),
                   std::make_move_iterator(pluginInbox_.begin() + static_cast<std::ptrdiff_t>(n)));
        pluginInbox_.erase(pluginInbox_.begin(), pluginInbox_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (auto& p : due) {
        plugin_->OnEvent(p.event.sender, p.event.code, p.event.bytes);
        Recycle(std::move(p.event.bytes));
    }
    due.clear();
    due_ = std::move(due);
    plugin_->Service();
}

std::optional<KestroCore::RoomSnapshot> SimTestRoom::Session::GetCurrentRoom() const {
    if (state != 4 || !room_) return std::nullopt;
    KestroCore::RoomSnapshot r;
    r.customProperties = room_->properties;
    r.masterClientId = room_->masterClient;
    r.localPlayerId = number;
    for (auto& [n, s] : room_->sessions_)
        if (s->state == 4) ++r.playerCount;
    return r;
}

void SimTestRoom::Session::Service(bool dispatch) {
    ++services;
    if (!dispatch || !room_) return;
    // Events taken stay at the front of the box until the outermost call returns, so taking one
    // does not move the rest.
    struct Depth {
        Session& s;
        explicit Depth(Session& session) : s(session) { ++s.serviceDepth_; }
        ~Depth() {
            if (--s.serviceDepth_ == 0 && s.taken_) {
                s.inbox_.erase(s.inbox_.begin(), s.inbox_.begin() + static_cast<std::ptrdiff_t>(s.taken_));
                s.taken_ = 0;
            }
        }
    } depth(*this);
    SortBox(inbox_, taken_);
    // Only what is due now; a handler that services again sees what arrived meanwhile. Each event
    // goes through the list as it was when the event was taken (held once while it is unchanged).
    std::shared_ptr<const std::vector<Sub>> subs;
    while (taken_ < inbox_.size() && Due(inbox_[taken_].at, room_->now_)) {
        Event e = std::move(inbox_[taken_].event);
        ++taken_;
        if (subs != subs_) subs = subs_;
        for (auto& sub : *subs)
            if (e.code >= sub.first && e.code <= sub.last) (*sub.handler)(e.code, e.sender, e.bytes);
        room_->Recycle(std::move(e.bytes));
    }
}

bool SimTestRoom::Session::SendEvent(std::uint8_t code, std::span<const std::uint8_t> bytes,
                                     KestroCore::EventOptions const& options) {
    if (state != 4 || !room_) return false;
    Event e{code, number, room_->Bytes(bytes), options.reliable};
    if (keepSent) sent.push_back(e);
    room_->FromPlayer(*this, std::move(e));
    return true;
}

bool SimTestRoom::Session::SendEventParts(std::uint8_t code, std::span<const std::uint8_t> head,
                                          std::span<const std::uint8_t> tail, KestroCore::EventOptions const& options) {
    if (state != 4 || !room_) return false;
    Event e{code, number, room_->Bytes(head, tail), options.reliable};
    if (keepSent) sent.push_back(e);
    room_->FromPlayer(*this, std::move(e));
    return true;
}

KestroCore::Subscription SimTestRoom::Session::SubscribeEventBytes(std::uint8_t first, std::uint8_t last,
                                                                   KestroCore::EventBytesHandler handler) {
    std::uint64_t id = ++nextSub_;
    auto subs = std::make_shared<std::vector<Sub>>(*subs_);
    subs->push_back({id, first, last, std::make_shared<KestroCore::EventBytesHandler>(std::move(handler))});
    subs_ = std::move(subs);
    return KestroCore::MakeSubscription([this, id] {
        auto subs = std::make_shared<std::vector<Sub>>(*subs_);
        std::erase_if(*subs, [id](Sub const& s) { return s.id == id; });
        subs_ = std::move(subs);
    });
}

}  // namespace Kestro::Testkit
