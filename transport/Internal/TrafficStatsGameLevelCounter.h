#pragma once

#include "transport/TrafficStatsGameLevel.h"

namespace Quarnel::Tarvex::Internal
{
    // The counting side of TrafficStatsGameLevel, called by the connection base and the peers.
    class TrafficStatsGameLevelCounter : public TrafficStatsGameLevel
    {
    public:
        void countOperation(int bytes);
        void countResult(int bytes);
        void countEvent(int bytes);
        // Keeps ms and the code when ms is longer than the longest so far; a tie keeps the first.
        void timeForResponseCallback(unsigned char opCode, int ms);
        void timeForEventCallback(unsigned char code, int ms);
        // Records the gap since the previous call (none on the first call after construction or
        // resetMaximumCounters) and counts the call.
        void dispatchIncomingCommandsCalled();
        void sendOutgoingCommandsCalled();
    };
} // namespace Quarnel::Tarvex::Internal
