#pragma once

namespace Quarnel::Tarvex::Internal
{
    // The round-trip-time estimate the connection base keeps: the time starts at 300 ms before
    // every connect, the variance at 0 when the connection object is made.
    struct RoundTripTime
    {
        static constexpr int INITIAL = 300;

        // rtt += (sample - rtt) / 8, then variance = |sample - rtt| / 4 + variance * 3 / 4, both
        // truncating toward zero; a negative sample is ignored.
        static void update(int& roundTripTime, int& variance, int sample)
        {
            if (sample < 0)
                return;
            long long rtt = roundTripTime;
            rtt += (sample - rtt) / 8;
            long long difference = sample - rtt;
            if (difference < 0)
                difference = -difference;
            long long var = difference / 4 + (static_cast<long long>(variance) * 3) / 4;
            roundTripTime = static_cast<int>(rtt);
            variance = static_cast<int>(var);
        }
    };
} // namespace Quarnel::Tarvex::Internal
