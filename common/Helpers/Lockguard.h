/*
 * Locks the given Spinlock when constructed and unlocks it when destroyed; it keeps only a
 * reference, so the Spinlock must outlive it.
 */
#pragma once

#include "common/Helpers/Spinlock.h"

namespace Quarnel::Common::Helpers
{
    class Lockguard
    {
    public:
        explicit Lockguard(Spinlock& lock) : mLock(lock) { mLock.lock(); }
        ~Lockguard() { mLock.unlock(); }
        Lockguard(Lockguard const&) = delete;
        Lockguard& operator=(Lockguard const&) = delete;

    private:
        Spinlock& mLock;
    };
} // namespace Quarnel::Common::Helpers
