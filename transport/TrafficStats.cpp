/*
 * Derives totals from the per-kind traffic counters, formats them as text, and implements the
 * internal counter class that feeds them. The counter methods add to bytes and count together, so
 * the two stay in step for each command kind. Totals are computed on request and not stored, so
 * they need no update of their own.
 */
#include "transport/TrafficStats.h"

#include "common/JString.h"
#include "transport/Internal/TrafficStatsCounter.h"

namespace Quarnel::Tarvex
{
    namespace
    {
        // Formats through assignment to a JString, so the number is turned into text before it is
        // joined to the labels.
        Common::JString decimal(unsigned int value)
        {
            Common::JString text;
            text = value;
            return text;
        }
    } // namespace

    TrafficStats::TrafficStats(int packageHeaderSize) : mPackageHeaderSize(packageHeaderSize) {}

    // Counts commands by kind; mTotalCommandsInPackets is a separate tally and plays no part here.
    unsigned int TrafficStats::getTotalCommandCount() const
    {
        return mReliableCommandCount + mUnreliableCommandCount + mFragmentCommandCount + mControlCommandCount;
    }

    unsigned int TrafficStats::getTotalCommandBytes() const
    {
        return mReliableCommandBytes + mUnreliableCommandBytes + mFragmentCommandBytes + mControlCommandBytes;
    }

    // With a 12-byte header, 3 packets and 100 command bytes this gives 100 + 3 * 12 = 136.
    unsigned int TrafficStats::getTotalPacketBytes() const
    {
        return getTotalCommandBytes() + mTotalPacketCount * static_cast<unsigned int>(mPackageHeaderSize);
    }

    // Appends to retStr, keeping what it already holds; withTypes has no effect.
    Common::JString& TrafficStats::toString(Common::JString& retStr, bool /*withTypes*/) const
    {
        retStr += Common::JString(L"TotalPacketBytes: ") + decimal(getTotalPacketBytes()) + L" TotalCommandBytes: " +
                  decimal(getTotalCommandBytes()) + L" TotalPacketCount: " + decimal(mTotalPacketCount) +
                  L" TotalCommandsInPackets: " + decimal(mTotalCommandsInPackets);
        return retStr;
    }

    namespace Internal
    {
        // Expects a non-negative size, since the cast would turn a negative one into a huge
        // unsigned value.
        void TrafficStatsCounter::countControlCommand(int bytes)
        {
            mControlCommandBytes += static_cast<unsigned int>(bytes);
            ++mControlCommandCount;
        }

        void TrafficStatsCounter::countReliableOpCommand(int bytes)
        {
            mReliableCommandBytes += static_cast<unsigned int>(bytes);
            ++mReliableCommandCount;
        }

        void TrafficStatsCounter::countUnreliableOpCommand(int bytes)
        {
            mUnreliableCommandBytes += static_cast<unsigned int>(bytes);
            ++mUnreliableCommandCount;
        }

        void TrafficStatsCounter::countFragmentOpCommand(int bytes)
        {
            mFragmentCommandBytes += static_cast<unsigned int>(bytes);
            ++mFragmentCommandCount;
        }

        void TrafficStatsCounter::incrementTotalPacketCount()
        {
            ++mTotalPacketCount;
        }

        // Takes the number of commands per call, while incrementTotalPacketCount() adds a single
        // packet; both are needed to relate commands to packets.
        void TrafficStatsCounter::countTotalCommandsInPackets(int count)
        {
            mTotalCommandsInPackets += static_cast<unsigned int>(count);
        }

        // Overwrites the previous time instead of accumulating, as does the method below.
        void TrafficStatsCounter::setTimestampOfLastAck(int time)
        {
            mTimestampOfLastAck = static_cast<unsigned int>(time);
        }

        void TrafficStatsCounter::setTimestampOfLastReliableCommand(int time)
        {
            mTimestampOfLastReliableCommand = static_cast<unsigned int>(time);
        }
    } // namespace Internal
} // namespace Quarnel::Tarvex
