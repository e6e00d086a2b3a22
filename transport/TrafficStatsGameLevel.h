/*
 * Keeps running traffic figures behind read-only getters; no public setter exists, and the one
 * public call that changes a figure is resetMaximumCounters(). Updates are left to the friend
 * class TrafficStatsGameLevelCounter, which reaches the private fields directly. The totals have
 * no field of their own and are worked out on request.
 */
#pragma once

#include "common/JString.h"
#include "common/ToString.h"

namespace Quarnel::Tarvex
{
    namespace Internal
    {
        // Named here only for the friend declaration below, which needs no full definition.
        class TrafficStatsGameLevelCounter;
    }

    // Game-level traffic: operations, responses and events, the longest listener callbacks and
    // the longest gaps between service calls. Counters wrap at 2^32.
    class TrafficStatsGameLevel : public virtual Common::ToString
    {
    public:
        TrafficStatsGameLevel() = default;
        ~TrafficStatsGameLevel() override = default;

        unsigned int getOperationByteCount() const { return mOperationByteCount; }
        unsigned int getOperationCount() const { return mOperationCount; }
        unsigned int getResultByteCount() const { return mResultByteCount; }
        unsigned int getResultCount() const { return mResultCount; }
        unsigned int getEventByteCount() const { return mEventByteCount; }
        unsigned int getEventCount() const { return mEventCount; }
        // A callback time and its code come from two separate getters, so read both before the
        // next update or reset if they have to match.
        int getLongestOpResponseCallback() const { return mLongestOpResponseCallback; }
        unsigned char getLongestOpResponseCallbackOpCode() const { return mLongestOpResponseCallbackOpCode; }
        int getLongestEventCallback() const { return mLongestEventCallback; }
        unsigned char getLongestEventCallbackCode() const { return mLongestEventCallbackCode; }
        int getLongestDeltaBetweenDispatching() const { return mLongestDeltaBetweenDispatching; }
        int getLongestDeltaBetweenSending() const { return mLongestDeltaBetweenSending; }
        unsigned int getDispatchIncomingCommandsCalls() const { return mDispatchIncomingCommandsCalls; }
        unsigned int getSendOutgoingCommandsCalls() const { return mSendOutgoingCommandsCalls; }

        // The results are unsigned int, so a total that passes the range starts again from 0:
        // 4294967290 + 10 reads as 4.
        unsigned int getTotalByteCount() const;
        unsigned int getTotalMessageCount() const;
        unsigned int getTotalIncomingByteCount() const;
        unsigned int getTotalIncomingMessageCount() const;
        unsigned int getTotalOutgoingByteCount() const;
        unsigned int getTotalOutgoingMessageCount() const;

        // Zeroes the longest callbacks with their codes, the longest deltas and the times of the
        // last dispatch and send calls; counts stay.
        void resetMaximumCounters();

        using ToString::toString;
        // "OperationByteCount: n ResultByteCount: n EventByteCount: n"
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;
        virtual Common::JString toStringVitalStats() const;

    private:
        friend class Internal::TrafficStatsGameLevelCounter;

        // These are moments, not durations. resetMaximumCounters() clears them with the maxima,
        // which also forgets the calls that a next gap would be measured from.
        unsigned int mTimeOfLastDispatchCall = 0;
        unsigned int mTimeOfLastSendCall = 0;
        unsigned int mOperationByteCount = 0;
        unsigned int mOperationCount = 0;
        unsigned int mResultByteCount = 0;
        unsigned int mResultCount = 0;
        unsigned int mEventByteCount = 0;
        unsigned int mEventCount = 0;
        // Signed, unlike the counts. Time and code both start at 0, so a code of 0 beside a time
        // of 0 is also what is read before a callback was recorded.
        int mLongestOpResponseCallback = 0;
        unsigned char mLongestOpResponseCallbackOpCode = 0;
        int mLongestEventCallback = 0;
        unsigned char mLongestEventCallbackCode = 0;
        int mLongestDeltaBetweenDispatching = 0;
        int mLongestDeltaBetweenSending = 0;
        unsigned int mDispatchIncomingCommandsCalls = 0;
        unsigned int mSendOutgoingCommandsCalls = 0;
    };
} // namespace Quarnel::Tarvex
