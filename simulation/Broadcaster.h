#pragma once
// A multicast event: handlers run in subscription order; subscriptions made or dropped while a
// dispatch runs take effect when the outermost dispatch ends.
// Stands in for the session layer's Broadcaster until the simulation core is wired to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace KestroCore {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> unsubscribe)
        : state_(std::make_shared<std::function<void()>>(std::move(unsubscribe))) {}
    void Unsubscribe() {
        if (state_ && *state_) {
            auto f = std::move(*state_);
            *state_ = nullptr;
            f();
        }
    }
    bool IsSubscribed() const { return state_ && *state_; }

private:
    std::shared_ptr<std::function<void()>> state_;
};

class SubscriptionBag {
public:
    SubscriptionBag() = default;
    SubscriptionBag(SubscriptionBag const&) = delete;
    SubscriptionBag& operator=(SubscriptionBag const&) = delete;
    ~SubscriptionBag() { UnsubscribeAll(); }
    SubscriptionBag& operator+=(Subscription s) {
        subs_.push_back(std::move(s));
        return *this;
    }
    void UnsubscribeAll() {
        while (!subs_.empty()) {
            Subscription s = std::move(subs_.back());
            subs_.pop_back();
            s.Unsubscribe();
        }
    }
    std::size_t Size() const { return subs_.size(); }

private:
    std::vector<Subscription> subs_;
};

template <typename... Args>
class Broadcaster {
public:
    using Handler = std::function<void(Args&...)>;

    Broadcaster() : alive_(std::make_shared<State>()) {}
    Broadcaster(Broadcaster const&) = delete;
    Broadcaster& operator=(Broadcaster const&) = delete;
    ~Broadcaster() {
        alive_->dead = true;
        // Destroyed by a handler: the running dispatch still walks the state, which then keeps
        // itself until the outermost dispatch ends.
        if (alive_->depth > 0) alive_->self = alive_;
    }

    Subscription Subscribe(Handler h) {
        auto st = alive_;
        std::uint64_t id = ++st->next;
        Entry e{id, std::make_shared<Handler>(std::move(h)), st->depth > 0};
        st->entries.push_back(std::move(e));
        if (st->depth > 0) st->dirty = true;
        std::weak_ptr<State> weak = st;
        return Subscription([weak, id] {
            auto s = weak.lock();
            if (!s) return;
            for (auto& en : s->entries)
                if (en.id == id) en.removed = true;
            if (s->depth == 0)
                s->Compact();
            else
                s->dirty = true;
        });
    }

    bool HasSubscribers() const {
        for (auto const& e : alive_->entries)
            if (!e.removed) return true;
        return false;
    }

    // Dispatch of values (handlers still see lvalues).
    void Raise(Args... args) { Dispatch(args...); }

    void Dispatch(Args&... args) {
        if (alive_->entries.empty()) return;
        // No reference is taken per dispatch: a broadcaster destroyed inside it hands the state
        // to itself (see the destructor), and the outermost dispatch lets it go.
        State* st = alive_.get();
        std::size_t n = st->entries.size();
        ++st->depth;
        struct Scope {
            State* s;
            // Inline: the usual dispatch has nothing to settle and no dead state to free.
            ~Scope() {
                if (s->depth == 1 && s->dirty) [[unlikely]]
                    State::Settle(s);
                if (--s->depth == 0 && s->self) [[unlikely]]
                    State::Release(s);
            }
        } scope{st};
        for (std::size_t i = 0; i < n && i < st->entries.size(); ++i) {
            if (st->dead) return;
            Entry& e = st->entries[i];
            if (e.removed || e.pending) continue;
            // The state keeps every handler alive: entries are only erased (Compact) once
            // the outermost dispatch ends, so a handler that unsubscribes or subscribes is safe.
            Handler* h = e.handler.get();
            (*h)(args...);
        }
    }

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Handler> handler;
        bool pending;  // added during a dispatch: not called by it
        bool removed = false;
    };
    struct State {
        std::vector<Entry> entries;
        std::uint64_t next = 0;
        int depth = 0;
        bool dead = false;
        bool dirty = false;  // entries pending or removed since the outermost dispatch began
        std::shared_ptr<State> self;  // set while a dispatch runs past the broadcaster's end
        void Compact() {
            std::erase_if(entries, [](Entry const& e) { return e.removed; });
        }
        // Only a dispatch during which handlers came or went has entries to settle. It is done
        // while the depth still counts this dispatch, so what an erased handler's captures do on
        // destruction waits for the next round of this loop.
        [[gnu::noinline]] static void Settle(State* s) {
            while (s->depth == 1 && s->dirty) {
                s->dirty = false;
                for (auto& e : s->entries) e.pending = false;
                s->Compact();
            }
        }
        [[gnu::noinline]] static void Release(State* s) { std::shared_ptr<State> last = std::move(s->self); }  // frees a dead state
    };
    std::shared_ptr<State> alive_;
};

}  // namespace KestroCore
