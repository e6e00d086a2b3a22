#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "session/Logger.h"
#include "session/Subscription.h"

namespace SorvicCore::Common
{
    template <typename Sig> class Broadcaster;

    // A multicast event. Handlers are called in subscription order. Subscribing and unsubscribing
    // are safe from inside a handler at any depth: while a dispatch runs the entry list never
    // changes (additions wait for the outermost dispatch to end), but an unsubscribed or blocked
    // entry is skipped at once, since every entry's state is read just before its call.
    // One thread only; no locks.
    template <typename... Args> class Broadcaster<void(Args...)>
    {
    public:
        using Handler = std::function<void(Args...)>;

        Broadcaster() = default;
        Broadcaster(Broadcaster const&) = delete;
        Broadcaster& operator=(Broadcaster const&) = delete;

        ~Broadcaster()
        {
            mControl->alive = false;
            // Subscriptions of a broadcaster that is gone are not subscribed to anything.
            for (Entry& entry : mEntries)
                entry.state->subscribed = false;
            for (Deferred& work : mDeferred)
                if (work.kind == Deferred::Kind::Add && work.state)
                    work.state->subscribed = false;
            if (mDepth > 0)
            {
                // Destroyed by one of its own handlers: the running handlers stay where they are
                // until the outermost dispatch has unwound.
                mControl->orphanedDepth = mDepth;
                mControl->graveyard = std::move(mEntries);
                mControl->keepAlive = mControl;
            }
            while (!mDeferred.empty())
                mDeferred.pop_back();
            while (!mEntries.empty())
                mEntries.pop_back();
        }

        Subscription Subscribe(Handler handler)
        {
            auto state = std::make_shared<Subscription::State>();
            unsigned int const slot = AcquireSlot();
            unsigned int const generation = mNextGeneration++;
            mSlots[slot] = {0, generation};
            state->slot = slot;
            state->generation = generation;
            state->unsubscribe = [this, control = mControl](unsigned int s, unsigned int g)
            {
                if (control->alive)
                    DoUnsubscribe(s, g);
            };
            try
            {
                if (mDepth <= 0)
                    Append(std::move(handler), state, slot);
                else
                    mDeferred.push_back({Deferred::Kind::Add, std::move(handler), state, slot, generation});
            }
            catch (...)
            {
                mFree.push_back(slot);
                throw;
            }
            return Subscription(std::move(state));
        }

        // Whether any subscription is live, blocked ones and ones added during a running dispatch
        // included.
        bool HasSubscribers() const
        {
            for (Entry const& entry : mEntries)
                if (entry.state->subscribed)
                    return true;
            for (Deferred const& work : mDeferred)
                if (work.kind == Deferred::Kind::Add && work.state && work.state->subscribed)
                    return true;
            return false;
        }

        // Calls every live, unblocked handler. A parameter the signature takes by value is copied
        // for each handler; one it takes by reference is the caller's object itself. A handler's
        // exception ends the dispatch and reaches the caller after the clean-up.
        void Dispatch(Args const&... args)
        {
            // No reference count is taken here (every event would pay two atomic operations): a
            // broadcaster destroyed by one of its handlers keeps its control block alive itself
            // until the outermost dispatch has unwound.
            Control* const control = mControl.get();
            DispatchScope scope(*this, *control);
            std::size_t const n = mEntries.size();
            for (std::size_t i = 0; i < n; ++i)
            {
                Entry& entry = mEntries[i];
                if (!entry.state->subscribed || entry.state->blocked)
                    continue;
                entry.handler(args...);
                if (!control->alive)
                    return;
            }
        }

    private:
        struct SlotRecord
        {
            unsigned int index;
            unsigned int generation;
        };
        struct Entry
        {
            Handler handler;
            std::shared_ptr<Subscription::State> state;
            unsigned int slot;
        };
        struct Deferred
        {
            enum class Kind : unsigned char
            {
                Add,
                Unsubscribe
            } kind;
            Handler handler;
            std::shared_ptr<Subscription::State> state;
            unsigned int slot;
            unsigned int generation;
        };
        // Shared with the unsubscribe callbacks and the running dispatches, which outlive the
        // broadcaster when one of them destroys it.
        struct Control
        {
            bool alive = true;
            int orphanedDepth = 0;
            std::vector<Entry> graveyard;
            // Set by a destructor that ran inside a dispatch; the outermost one lets it go.
            std::shared_ptr<Control> keepAlive;
        };

        class DispatchScope
        {
        public:
            DispatchScope(Broadcaster& owner, Control& control) : mOwner(owner), mControl(control) { ++owner.mDepth; }
            ~DispatchScope()
            {
                if (!mControl.alive)
                {
                    if (--mControl.orphanedDepth == 0)
                    {
                        while (!mControl.graveyard.empty())
                            mControl.graveyard.pop_back();
                        // May free the control block: nothing of it is touched after this.
                        std::shared_ptr<Control> const release = std::move(mControl.keepAlive);
                    }
                    return;
                }
                // Nothing queued and nothing to compact (every event but a few): only the depth.
                if (mOwner.mDepth > 1 || (mOwner.mDeferred.empty() && !mOwner.mMaybeDead))
                {
                    --mOwner.mDepth;
                    return;
                }
                try
                {
                    mOwner.EndDispatch();
                }
                catch (...)
                {
                    GlobalLogger->Log(LogLevel::Error, u8"Broadcaster: dispatch cleanup failed; dropping deferred work");
                    mOwner.DropDeferred();
                }
            }
            DispatchScope(DispatchScope const&) = delete;
            DispatchScope& operator=(DispatchScope const&) = delete;

        private:
            Broadcaster& mOwner;
            Control& mControl;
        };

        unsigned int AcquireSlot()
        {
            if (!mFree.empty())
            {
                unsigned int const slot = mFree.back();
                mFree.pop_back();
                return slot;
            }
            mSlots.push_back({0, 0});
            return static_cast<unsigned int>(mSlots.size() - 1);
        }

        void Append(Handler&& handler, std::shared_ptr<Subscription::State> const& state, unsigned int slot)
        {
            mSlots[slot].index = static_cast<unsigned int>(mEntries.size());
            mEntries.push_back({std::move(handler), state, slot});
        }

        void DoUnsubscribe(unsigned int slot, unsigned int generation)
        {
            mMaybeDead = true;
            if (mDepth > 0)
            {
                // The handle has cleared the shared flag already, so losing this record to
                // memory exhaustion loses nothing.
                try
                {
                    mDeferred.push_back({Deferred::Kind::Unsubscribe, nullptr, nullptr, slot, generation});
                }
                catch (...)
                {
                }
                return;
            }
            ClearIfCurrent(slot, generation);
        }

        void ClearIfCurrent(unsigned int slot, unsigned int generation)
        {
            if (slot < mSlots.size() && mSlots[slot].generation == generation && mSlots[slot].index < mEntries.size())
                mEntries[mSlots[slot].index].state->subscribed = false;
        }

        void EndDispatch()
        {
            if (--mDepth != 0)
                return;
            // The depth is 0 now, so nothing is queued while the queue runs.
            for (std::size_t i = 0; i < mDeferred.size(); ++i)
            {
                Deferred& work = mDeferred[i];
                if (work.kind == Deferred::Kind::Add)
                {
                    Append(std::move(work.handler), work.state, work.slot);
                    work.state = nullptr;
                }
                else
                    ClearIfCurrent(work.slot, work.generation);
            }
            while (!mDeferred.empty())
                mDeferred.pop_back();
            if (mMaybeDead)
                Compact();
        }

        // After a failed clean-up: additions that never got an entry are not subscribed.
        void DropDeferred() noexcept
        {
            for (Deferred& work : mDeferred)
                if (work.kind == Deferred::Kind::Add && work.state)
                {
                    work.state->subscribed = false;
                    mMaybeDead = true;
                }
            while (!mDeferred.empty())
                mDeferred.pop_back();
        }

        // One stable pass: live entries (blocked ones included) keep their order at the front;
        // dead ones release their slots under a new generation and are destroyed last first,
        // once the broadcaster is consistent again (a handler's captures may call back into it).
        void Compact()
        {
            mFree.reserve(mSlots.size());
            std::size_t w = 0;
            for (std::size_t j = 0; j < mEntries.size(); ++j)
            {
                if (!mEntries[j].state->subscribed)
                    continue;
                if (j != w)
                    std::swap(mEntries[w], mEntries[j]);
                mSlots[mEntries[w].slot].index = static_cast<unsigned int>(w);
                ++w;
            }
            if (w == mEntries.size())
            {
                mMaybeDead = false;
                return;
            }
            auto const tail = mEntries.begin() + static_cast<std::ptrdiff_t>(w);
            std::vector<Entry> dead(std::make_move_iterator(tail), std::make_move_iterator(mEntries.end()));
            mEntries.erase(tail, mEntries.end());
            for (Entry const& entry : dead)
            {
                mSlots[entry.slot].generation = mNextGeneration++;
                mFree.push_back(entry.slot);
            }
            mMaybeDead = false;
            while (!dead.empty())
                dead.pop_back();
        }

        std::vector<SlotRecord> mSlots;
        std::vector<Entry> mEntries;
        std::vector<unsigned int> mFree;
        unsigned int mNextGeneration = 1;
        int mDepth = 0;
        std::vector<Deferred> mDeferred;
        std::shared_ptr<Control> mControl = std::make_shared<Control>();
        // Whether an entry may have died since the last compaction; a pass without one is skipped.
        bool mMaybeDead = false;
    };
} // namespace SorvicCore::Common
