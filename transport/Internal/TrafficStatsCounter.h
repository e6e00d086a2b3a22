/*
 * Declares the updates of command, packet and acknowledgement figures on top of the base
 * statistics, so code holding only a TrafficStats cannot call them.
 */
#pragma once

#include "transport/TrafficStats.h"

namespace Quarnel::Tarvex::Internal
{
    // The counting side of TrafficStats, called by the peers.
    class TrafficStatsCounter : public TrafficStats
    {
    public:
        // The header size goes straight to the base; this type adds no fields.
        explicit TrafficStatsCounter(int packageHeaderSize) : TrafficStats(packageHeaderSize) {}

        void countControlCommand(int bytes);
        void countReliableOpCommand(int bytes);
        void countUnreliableOpCommand(int bytes);
        void countFragmentOpCommand(int bytes);
        void incrementTotalPacketCount();
        void countTotalCommandsInPackets(int count);
        void setTimestampOfLastAck(int time);
        void setTimestampOfLastReliableCommand(int time);
    };
} // namespace Quarnel::Tarvex::Internal
