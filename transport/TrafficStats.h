/*
 * Holds the transport counters for one direction and exposes them read-only. Writing is left to
 * Internal::TrafficStatsCounter, which is a friend, so users who receive a TrafficStats reference
 * can look but not count. Sums are worked out from the stored counters when asked for.
 */
#pragma once

#include "common/ToString.h"

namespace Quarnel::Tarvex
{
    namespace Internal
    {
        // Declared ahead so that the friend declaration below names the class in Internal.
        class TrafficStatsCounter;
    }

    // Transport-level traffic of one direction, counted per command kind. Counters wrap at 2^32.
    class TrafficStats : public virtual Common::ToString
    {
    public:
        // packageHeaderSize: bytes added per packet to the byte total (12 for reliable UDP, 0 for
        // TCP and WebSocket).
        explicit TrafficStats(int packageHeaderSize);
        ~TrafficStats() override = default;

        // Fixed at construction; the counter methods do not change it.
        int getPackageHeaderSize() const { return mPackageHeaderSize; }
        unsigned int getReliableCommandCount() const { return mReliableCommandCount; }
        unsigned int getUnreliableCommandCount() const { return mUnreliableCommandCount; }
        unsigned int getFragmentCommandCount() const { return mFragmentCommandCount; }
        unsigned int getControlCommandCount() const { return mControlCommandCount; }
        unsigned int getTotalPacketCount() const { return mTotalPacketCount; }
        unsigned int getTotalCommandsInPackets() const { return mTotalCommandsInPackets; }
        unsigned int getReliableCommandBytes() const { return mReliableCommandBytes; }
        unsigned int getUnreliableCommandBytes() const { return mUnreliableCommandBytes; }
        unsigned int getFragmentCommandBytes() const { return mFragmentCommandBytes; }
        unsigned int getControlCommandBytes() const { return mControlCommandBytes; }
        // Times are kept as unsigned copies of the int clock value passed in; 0 is also the
        // initial value before one is recorded.
        unsigned int getTimestampOfLastAck() const { return mTimestampOfLastAck; }
        unsigned int getTimestampOfLastReliableCommand() const { return mTimestampOfLastReliableCommand; }

        // Sum of the reliable, unreliable, fragment and control counters, subject to the same
        // wrap.
        unsigned int getTotalCommandCount() const;
        unsigned int getTotalCommandBytes() const;
        // Total command bytes + total packet count * package header size.
        unsigned int getTotalPacketBytes() const;

        using ToString::toString;
        // "TotalPacketBytes: n TotalCommandBytes: n TotalPacketCount: n TotalCommandsInPackets: n"
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        // Grants write access to the private counters, which have no public setters.
        friend class Internal::TrafficStatsCounter;

        // Signed here but cast to unsigned when multiplied, so it must not be negative.
        int mPackageHeaderSize;
        // Each command kind has a count here and a byte total further down; the counter class
        // updates the pair together.
        unsigned int mReliableCommandCount = 0;
        unsigned int mUnreliableCommandCount = 0;
        unsigned int mFragmentCommandCount = 0;
        unsigned int mControlCommandCount = 0;
        // Counted per packet, independently of the commands inside, and used to work out the
        // header share of the packet bytes.
        unsigned int mTotalPacketCount = 0;
        unsigned int mTotalCommandsInPackets = 0;
        unsigned int mReliableCommandBytes = 0;
        unsigned int mUnreliableCommandBytes = 0;
        unsigned int mFragmentCommandBytes = 0;
        unsigned int mControlCommandBytes = 0;
        unsigned int mTimestampOfLastAck = 0;
        unsigned int mTimestampOfLastReliableCommand = 0;
    };
} // namespace Quarnel::Tarvex
