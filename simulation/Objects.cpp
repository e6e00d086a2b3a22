/*
 * Keeps running traffic figures for objects and manages the word storage that each object shares
 * with its client's totals. A sample updates a time-weighted average and a rate, and a root adds
 * its own report to those of its sub objects when a combined figure is asked for. Objects register
 * their size with the client when built and take it back when destroyed. A root also reads its
 * list of required objects straight from its words, just ahead of the tail.
 */
#include "simulation/Objects.h"

#include <algorithm>
#include <chrono>

#include "simulation/Client.h"

namespace KestroCore {
namespace {
std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// m is the weight of the new sample. With dt of 0 the rate stays as it was, which avoids a
// division by zero, while minimum and maximum still take x.
void TrafficReport::Apply(double x, std::int64_t t, double dt, double m) {
    smoothed = m * x + (1 - m) * smoothed;
    if (dt > 0) rate = m * (x / dt) + (1 - m) * rate;
    last = t;
    minimum = std::min(minimum, x);
    maximum = std::max(maximum, x);
}

void TrafficReport::Sample(double x, std::int64_t t) {
    if (started) {
        double dt = static_cast<double>(t - last) / 1e9;
        // The weight grows with the gap since the last sample: a gap of one whole window gives 1 -
        // 1/e, about 0.63.
        Apply(x, t, dt, 1 - std::exp(-dt / window));
        return;
    }
    smoothed = x;
    // One sample spans no interval, so the rate stays 0 until a second one arrives.
    rate = 0;
    started = true;
    last = t;
    minimum = std::min(minimum, x);
    maximum = std::max(maximum, x);
}

void TrafficReport::SampleBoth(TrafficReport& a, TrafficReport& b, double x, std::int64_t t) {
    // The weight depends only on last and window, so one exponential serves both reports when
    // these match; otherwise each computes its own.
    if (!a.started || !b.started || a.last != b.last || a.window != b.window) {
        a.Sample(x, t);
        b.Sample(x, t);
        return;
    }
    double dt = static_cast<double>(t - a.last) / 1e9;
    double m = 1 - std::exp(-dt / a.window);
    a.Apply(x, t, dt, m);
    b.Apply(x, t, dt, m);
}

void TrafficReport::Sample(double x) { Sample(x, SteadyNs()); }

std::int64_t TrafficReport::NowNs() { return SteadyNs(); }

double TrafficReport::CurrentRate(std::int64_t now) const {
    double age = static_cast<double>(now - last) / 1e9;
    if (!started || age >= window) return 0;
    // Fades a rate that gets no new samples: 100 at half a window old reads about 61, and from a
    // full window on it reads 0.
    return rate * std::exp(-age / window);
}

Object::Object(Client* owner, TypeRef const& type, std::uint64_t userWords, ObjectKind k)
    : client(owner), kind(k), typeRef(type) {
    std::size_t w = static_cast<std::size_t>(userWords) + Tail::Words;
    receivedWords.assign(w, 0);
    receivedFlags.assign(w, 0);
    // One element per 64 words, rounded up: 65 words take 2.
    remoteMutated.assign((w + 63) / 64, 0);
    changeTicks.assign(w, 0);
    words.assign(w, 0);
    shadowWords.assign(w, 0);
    if (client) client->CountObject(w, true);
}

// Counted where it ends, whichever table or path lets it go.
Object::~Object() {
    if (client) {
        client->CountObject(words.size(), false);
        client->heldHeap_ -= countedHeap;
    }
}

ObjectRoot* ObjectChild::Root() { return client ? client->FindObjectRoot(parentId) : nullptr; }

std::uint32_t ObjectRoot::RequiredObjectsCount() const {
    std::int32_t r = TailWord(Tail::RequiredCount);
    // The count comes from the object's own words, so it is checked against the room there is;
    // 4ull keeps the product from wrapping in 32 bits.
    if (r <= 0 || WordCount() < 4ull * static_cast<std::uint32_t>(r) + Tail::Words) return 0;
    return static_cast<std::uint32_t>(r);
}

ObjectId ObjectRoot::RequiredObject(std::uint64_t i) const {
    std::uint32_t r = RequiredObjectsCount();
    if (i >= r) return {};
    // The required ids sit just before the tail.
    std::size_t at = WordCount() - Tail::Words - 4ull * r + 4 * i;
    ObjectId id;
    id.origin = words[at];
    id.map = static_cast<std::uint16_t>(static_cast<std::uint32_t>(words[at + 1]) & 0xFFFF);
    // Low half first; the casts to unsigned stop a negative word from sign-extending into the high
    // half.
    id.counter = static_cast<std::uint32_t>(words[at + 2]) |
                 (static_cast<std::uint64_t>(static_cast<std::uint32_t>(words[at + 3])) << 32);
    return id;
}

bool ObjectRoot::IsRequired(ObjectId const& other) const {
    for (std::uint32_t i = 0, r = RequiredObjectsCount(); i < r; ++i)
        if (RequiredObject(i) == other) return true;
    return false;
}

CombinedTrafficReport ObjectRoot::Combined(bool send) const {
    CombinedTrafficReport c;
    std::int64_t now = SteadyNs();
    auto add = [&](TrafficReport const& t) {
        c.smoothed += t.smoothed;
        c.rate += t.rate;
        c.currentRate += t.CurrentRate(now);
        c.minimum = std::min(c.minimum, t.minimum);
        c.maximum = std::max(c.maximum, t.maximum);
    };
    add(send ? sendReport : recvReport);
    // Taken from the root's report alone, even if a sub object was sampled later.
    c.last = (send ? sendReport : recvReport).last;
    if (client)
        for (ObjectId const& sid : subObjects)
            if (Object* o = client->FindObject(sid, false)) add(send ? o->sendReport : o->recvReport);
    return c;
}

CombinedTrafficReport ObjectRoot::GetCombinedSendReport() const { return Combined(true); }
CombinedTrafficReport ObjectRoot::GetCombinedRecvReport() const { return Combined(false); }

}  // namespace KestroCore
