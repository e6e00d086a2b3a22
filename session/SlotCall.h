#pragma once

// The start the session client's room and lobby operations share once their guards have passed.

#include <exception>
#include <optional>

#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    // What every pending operation ends with when the connection goes.
    inline constexpr char8_t const* PendingDisconnectText = u8"Disconnected while operation was pending";

    // Mark the slot, call, and take an answer that is already there; nullopt: the operation waits in
    // its slot. restore, when given, is the state a refused or throwing start goes back to. (Not a
    // coroutine itself: one compiler mishandles coroutine templates.)
    template <typename E, typename R, typename F>
    std::optional<R> BeginSlotCall(SorvicClient::Impl* impl, Common::PendingSlot<R>& slot,
                                   std::optional<SessionState> restore, char8_t const* failure, F&& call)
    {
        slot.active = true;
        slot.result.reset();
        auto const outcome = impl->CallClient(call);
        if (outcome.gone)
            return R(Error<E>{E::Disconnected, PendingDisconnectText});
        if (outcome.failure || !outcome.result)
        {
            slot.Reset();
            if (restore)
                impl->state = *restore;
            if (outcome.failure)
                std::rethrow_exception(outcome.failure);
            return R(Error<E>{E::OperationFailed, failure});
        }
        return slot.Take();
    }
} // namespace SorvicCore::Matchmaking
