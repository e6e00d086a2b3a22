/*
 * Sums and formats the traffic of operations, results and events, and records the slowest
 * callbacks and the longest gaps between send and dispatch calls. The internal counter methods
 * write the figures and the public methods read them. Both kinds of call go through recordCall(),
 * which keeps a last-call time, a maximum and a call count for each. Resetting the maxima leaves
 * byte, message and call totals alone.
 */
#include "transport/TrafficStatsGameLevel.h"

#include "common/Helpers/TimeUnix.h"
#include "transport/Internal/TrafficStatsGameLevelCounter.h"

namespace Quarnel::Tarvex
{
    namespace
    {
        // A template so that signed durations and unsigned counters each keep their own type when
        // assigned to the text.
        template <typename T> Common::JString decimal(T value)
        {
            Common::JString text;
            text = value;
            return text;
        }

        // Gap since the previous call in wrap-aware clock arithmetic; 0 means no call yet.
        void recordCall(unsigned int& timeOfLastCall, int& longestDelta, unsigned int& calls)
        {
            // Read once, so the gap just measured and the start of the next one use the same
            // instant.
            unsigned int now = Common::getTimeUnix();
            if (timeOfLastCall != 0)
            {
                // Unsigned subtraction stays correct across a clock wrap: from 4294967290 to 5 it
                // gives 11.
                int delta = static_cast<int>(now - timeOfLastCall);
                if (delta > longestDelta)
                    longestDelta = delta;
            }
            // The first call is counted too, although it has no gap to measure.
            ++calls;
            timeOfLastCall = now;
        }
    } // namespace

    // With 100 operation, 40 result and 60 event bytes the total is 200: 100 outgoing and 100
    // incoming.
    unsigned int TrafficStatsGameLevel::getTotalByteCount() const
    {
        return mOperationByteCount + mResultByteCount + mEventByteCount;
    }

    unsigned int TrafficStatsGameLevel::getTotalMessageCount() const
    {
        return mOperationCount + mResultCount + mEventCount;
    }

    // Results and events are the incoming side; operations alone make up the outgoing side.
    unsigned int TrafficStatsGameLevel::getTotalIncomingByteCount() const
    {
        return mResultByteCount + mEventByteCount;
    }

    unsigned int TrafficStatsGameLevel::getTotalIncomingMessageCount() const
    {
        return mResultCount + mEventCount;
    }

    unsigned int TrafficStatsGameLevel::getTotalOutgoingByteCount() const
    {
        return mOperationByteCount;
    }

    unsigned int TrafficStatsGameLevel::getTotalOutgoingMessageCount() const
    {
        return mOperationCount;
    }

    void TrafficStatsGameLevel::resetMaximumCounters()
    {
        mLongestOpResponseCallback = 0;
        mLongestOpResponseCallbackOpCode = 0;
        mLongestEventCallback = 0;
        mLongestEventCallbackCode = 0;
        mLongestDeltaBetweenDispatching = 0;
        mLongestDeltaBetweenSending = 0;
        // Clearing the last-call times makes the next call start a new measurement; otherwise the
        // time across the reset would count as a gap.
        mTimeOfLastDispatchCall = 0;
        mTimeOfLastSendCall = 0;
    }

    // Appends to retStr, and ignores withTypes.
    Common::JString& TrafficStatsGameLevel::toString(Common::JString& retStr, bool /*withTypes*/) const
    {
        retStr += Common::JString(L"OperationByteCount: ") + decimal(mOperationByteCount) + L" ResultByteCount: " +
                  decimal(mResultByteCount) + L" EventByteCount: " + decimal(mEventByteCount);
        return retStr;
    }

    // Each callback is printed as code=duration, so event code 5 at 12 ms reads "OnEv: 5=12ms".
    Common::JString TrafficStatsGameLevel::toStringVitalStats() const
    {
        return Common::JString(L"Longest delta between Send: ") + decimal(mLongestDeltaBetweenSending) +
               L"ms Dispatch: " + decimal(mLongestDeltaBetweenDispatching) + L"ms. Longest callback OnEv: " +
               decimal(static_cast<unsigned int>(mLongestEventCallbackCode)) + L"=" + decimal(mLongestEventCallback) +
               L"ms OnResp: " + decimal(static_cast<unsigned int>(mLongestOpResponseCallbackOpCode)) + L"=" +
               decimal(mLongestOpResponseCallback) + L"ms. Calls of Send: " + decimal(mSendOutgoingCommandsCalls) +
               L" Dispatch: " + decimal(mDispatchIncomingCommandsCalls) + L".";
    }

    namespace Internal
    {
        // Adds the size and one message together, which keeps byte and message totals in step.
        void TrafficStatsGameLevelCounter::countOperation(int bytes)
        {
            mOperationByteCount += static_cast<unsigned int>(bytes);
            ++mOperationCount;
        }

        void TrafficStatsGameLevelCounter::countResult(int bytes)
        {
            mResultByteCount += static_cast<unsigned int>(bytes);
            ++mResultCount;
        }

        void TrafficStatsGameLevelCounter::countEvent(int bytes)
        {
            mEventByteCount += static_cast<unsigned int>(bytes);
            ++mEventCount;
        }

        // Keeps duration and code as a pair. Only a strictly longer callback replaces them, so on
        // a tie the earlier code stays.
        void TrafficStatsGameLevelCounter::timeForResponseCallback(unsigned char opCode, int ms)
        {
            if (ms > mLongestOpResponseCallback)
            {
                mLongestOpResponseCallback = ms;
                mLongestOpResponseCallbackOpCode = opCode;
            }
        }

        // After a reset, a callback of 0 ms does not beat the stored 0, so the code also remains
        // 0.
        void TrafficStatsGameLevelCounter::timeForEventCallback(unsigned char code, int ms)
        {
            if (ms > mLongestEventCallback)
            {
                mLongestEventCallback = ms;
                mLongestEventCallbackCode = code;
            }
        }

        // Dispatch and send each pass their own three fields, so the gaps of one do not affect the
        // other.
        void TrafficStatsGameLevelCounter::dispatchIncomingCommandsCalled()
        {
            recordCall(mTimeOfLastDispatchCall, mLongestDeltaBetweenDispatching, mDispatchIncomingCommandsCalls);
        }

        void TrafficStatsGameLevelCounter::sendOutgoingCommandsCalled()
        {
            recordCall(mTimeOfLastSendCall, mLongestDeltaBetweenSending, mSendOutgoingCommandsCalls);
        }
    } // namespace Internal
} // namespace Quarnel::Tarvex
