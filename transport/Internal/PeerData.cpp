/*
 * Holds the settings and state of one peer, among them its limits, its encryptors, the statistics
 * clock and the init block. The constructor fills bytes 0 to 7 of that block from the version
 * info. The setters for IPv6 and the app ID then change their own parts, so they have to run
 * before PeerBase::generateInitData copies the block. Statistics time is kept as a sum of finished
 * runs plus the start of the current one.
 */
#include "transport/Internal/PeerData.h"

#include <cstdlib>
#include <cstring>

#include "common/Helpers/TimeUnix.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"

#if defined(KESTRO_DATAGRAM_ENCRYPTION)
#include "transport/Internal/Encryption/DatagramEncryptor.h"
#endif

#if defined(__APPLE__)
#include <TargetConditionals.h>
#endif

namespace Quarnel::Tarvex::Internal
{
    using Common::MemoryManagement::deallocate;

    // Raised by the constructor and not lowered by the destructor, so it counts peers created, not
    // peers alive. It wraps to 0 after 65535.
    std::atomic<unsigned short> PeerData::mPeerCount{0};

    namespace
    {
        constexpr unsigned char INIT_MESSAGE_MARKER = 0xF3;
        constexpr unsigned char INIT_MESSAGE_TYPE = 0x00;
        constexpr unsigned char IPV6_BIT = 0x80;
    } // namespace

    PeerData::PeerData(TarvexListener& listener, unsigned char serializationProtocol, bool alternativeIdentifier)
        : mListener(listener), mChannelCountUserChannels(20), mDisconnectTimeout(10000), mSentCountAllowance(15),
          mTimePingInterval(2000), mpPayloadEncryptor(nullptr), mEncryptorFromKeyExchange(false),
          mWarningSizeOutgoingReliable(100), mWarningSizeOutgoingUnreliable(100), mWarningSizeOutgoingAcks(100),
          mWarningSizeIncomingReliable(100), mWarningSizeIncomingUnreliable(100), mWarningSizeSentReliable(100),
          mCRCEnabled(false), mTrafficStatsTimeAccumulated(0), mTrafficStatsEnabledSince(0),
          mLimitOfUnreliableCommands(0),
          mpDatagramEncryptor(nullptr),
          mInitBlock{}, mQuickResendAttempts(1),
          mVersionInfo(getClientLibIdentifier(alternativeIdentifier), serializationProtocol)
    {
        mInitBlock[0] = INIT_MESSAGE_MARKER;
        mInitBlock[1] = INIT_MESSAGE_TYPE;
        mInitBlock[2] = mVersionInfo.getProtocolVersionMajor();
        mInitBlock[3] = mVersionInfo.getProtocolVersionMinor();
        mInitBlock[4] = mVersionInfo.getClientLibIdentifier();
        // Two numbers share this byte: major 4 and minor 1 give 0x41. The minor has to stay below
        // 16, and the major below 8, because the top bit is IPV6_BIT.
        mInitBlock[5] = static_cast<unsigned char>((VersionInfo::M_CLIENT_VERSION_MAJOR << 4) |
                                                   VersionInfo::M_CLIENT_VERSION_MINOR);
        mInitBlock[6] = VersionInfo::M_CLIENT_VERSION_PATCH;
        mInitBlock[7] = VersionInfo::M_CLIENT_VERSION_BUILD;
        // The process's rand() sequence belongs to the game: the library never draws from it, so
        // it does not reseed it either.
        mPeerCount.fetch_add(1, std::memory_order_relaxed);
    }

    PeerData::~PeerData()
    {
        deallocate(mpPayloadEncryptor);
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
        deallocate(mpDatagramEncryptor);
#endif
    }

    // Takes ownership of the encryptor and frees the previous one. Passing the current pointer
    // again changes nothing, as freeing it would leave a dangling member; null removes the
    // encryptor.
    void PeerData::setPayloadEncryptor(Encryption::PayloadEncryptor* encryptor)
    {
        if (encryptor == mpPayloadEncryptor)
            return;
        deallocate(mpPayloadEncryptor);
        mpPayloadEncryptor = encryptor;
    }

    void PeerData::setTrafficStatsEnabled(bool enable)
    {
        unsigned int now = Common::getTimeUnix();
        if (enable)
        {
            // A clock reading of exactly 0 would read as "off".
            mTrafficStatsEnabledSince = now ? now : 1;
        }
        else if (mTrafficStatsEnabledSince)
        {
            // Unsigned subtraction stays right when the clock wraps: a start of 0xFFFFFFF0 and a
            // reading of 0x10 give 32.
            mTrafficStatsTimeAccumulated += static_cast<int>(now - mTrafficStatsEnabledSince);
            mTrafficStatsEnabledSince = 0;
        }
    }

    // Includes the current run without ending it: 500 accumulated and a run started 200 ago give
    // 700.
    int PeerData::getTrafficStatsEnabledTime() const
    {
        if (!mTrafficStatsEnabledSince)
            return mTrafficStatsTimeAccumulated;
        return mTrafficStatsTimeAccumulated + static_cast<int>(Common::getTimeUnix() - mTrafficStatsEnabledSince);
    }

    void PeerData::resetTrafficStatsTime()
    {
        mTrafficStatsTimeAccumulated = 0;
        // A running measurement is ended here as well, and its time is dropped rather than added.
        mTrafficStatsEnabledSince = 0;
    }

#if defined(KESTRO_DATAGRAM_ENCRYPTION)
    // Same ownership rule as setPayloadEncryptor.
    void PeerData::setDatagramEncryptor(Encryption::DatagramEncryptor* encryptor)
    {
        if (encryptor == mpDatagramEncryptor)
            return;
        deallocate(mpDatagramEncryptor);
        mpDatagramEncryptor = encryptor;
    }
#endif

    void PeerData::setDatagramEncryptionSecret(Common::JVector<unsigned char> const& secret)
    {
        mDatagramEncryptionSecret = secret;
    }

    void PeerData::setInitBlockIPv6(bool usingIPv6)
    {
        // Touches the top bit alone, so the version numbers survive switching back and forth: 0x41
        // becomes 0xC1 and then 0x41 again.
        mInitBlock[5] =
            static_cast<unsigned char>(usingIPv6 ? (mInitBlock[5] | IPV6_BIT) : (mInitBlock[5] & ~IPV6_BIT));
    }

    void PeerData::setInitBlockAppID(char const* appID, int size)
    {
        // Cleared first, so that a shorter ID leaves no tail of a longer earlier one. A null or
        // empty ID leaves the field all zero.
        std::memset(mInitBlock + INIT_BLOCK_APP_ID_OFFSET, 0, INIT_BLOCK_APP_ID_SIZE);
        if (!appID || size <= 0)
            return;
        // A longer ID is cut to the field's size, and one that fills the field has no terminating
        // zero.
        std::memcpy(mInitBlock + INIT_BLOCK_APP_ID_OFFSET, appID,
                    static_cast<std::size_t>(size < INIT_BLOCK_APP_ID_SIZE ? size : INIT_BLOCK_APP_ID_SIZE));
    }

    // The flag matters on Apple platforms alone; the other branches return a fixed number.
    unsigned char PeerData::getClientLibIdentifier([[maybe_unused]] bool alternativeIdentifier)
    {
#if defined(_WIN32)
        return 17;
#elif defined(__APPLE__)
        // Fixed by the first call of the process; later flags do not change it.
#if TARGET_OS_IPHONE
        static unsigned char const identifier = alternativeIdentifier ? 5 : 3;
#else
        static unsigned char const identifier = alternativeIdentifier ? 9 : 7;
#endif
        return identifier;
#else
        return 21;
#endif
    }
} // namespace Quarnel::Tarvex::Internal
