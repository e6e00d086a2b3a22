/*
 * Tracks the attempts to reach one remote player, first at its internal address and then at its
 * external one. The owner stores both addresses, lets verifyNetwork() drop the internal phase,
 * then asks readyToConn() and connTriesRemain() before each try and records it with
 * onNextConnTry(). remoteAddr() follows from that progress until a final address is set, which
 * then overrides both. Each object owns its three address allocations, and a null pointer means
 * that address is not known yet.
 */
#include "transport/Internal/Punchthrough/PunchConn.h"

#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Punchthrough/PunchClock.h"

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    namespace MM = Common::MemoryManagement;

    namespace
    {
        // A null address stays null in the copy, so "not known yet" survives copying.
        Forwards::SockaddrIn* copyOf(Forwards::SockaddrIn const* address)
        {
            return address ? MM::allocate<Forwards::SockaddrIn>(*address) : nullptr;
        }

        // Overwrites an existing allocation in place, so a pointer handed out earlier by
        // remoteAddr() stays valid and sees the new value.
        void store(Forwards::SockaddrIn*& target, Forwards::SockaddrIn const& value)
        {
            if (target)
                *target = value;
            else
                target = MM::allocate<Forwards::SockaddrIn>(value);
        }
    } // namespace

    bool sameEndpoint(Forwards::SockaddrIn const& a, Forwards::SockaddrIn const& b)
    {
        // Both sides are in network order, so equality needs no byte swapping. The other fields of
        // the structure are left out of the comparison.
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }

    // The last try time starts at the current time, so even the first try waits out the internal
    // timeout. The limit is 5 + 5 = 10 tries.
    PunchConn::PunchConn(int playerNr)
        : mState(INIT), mPlayerNr(playerNr), mUseExternal(false), mpFinalAddr(nullptr), mpInternalAddr(nullptr),
          mpExternalAddr(nullptr), mLastPingTime(0), mLastTryTime(static_cast<int>(punchTime())), mTries(0),
          mMaxTries(M_INTERN_ADDR_TRIES + M_EXTERN_ADDR_TRIES), mInternalTries(M_INTERN_ADDR_TRIES),
          mOfferPending(false), mAnswerPending(false)
    {
    }

    // The addresses are copied deeply because each object frees its own. ToString is a virtual
    // base, so this class has to initialise it itself.
    PunchConn::PunchConn(PunchConn const& other)
        : ToString(other), ToStringDefaultImplementation(other), mState(other.mState), mPlayerNr(other.mPlayerNr),
          mUseExternal(other.mUseExternal), mpFinalAddr(copyOf(other.mpFinalAddr)),
          mpInternalAddr(copyOf(other.mpInternalAddr)), mpExternalAddr(copyOf(other.mpExternalAddr)),
          mLastPingTime(other.mLastPingTime), mLastTryTime(other.mLastTryTime), mTries(other.mTries),
          mMaxTries(other.mMaxTries), mInternalTries(other.mInternalTries), mOfferPending(other.mOfferPending),
          mAnswerPending(other.mAnswerPending)
    {
    }

    PunchConn& PunchConn::operator=(PunchConn const& other)
    {
        // Without this check, self-assignment would make needless copies and replace the addresses
        // that callers may still point to.
        if (this == &other)
            return *this;
        // All three copies are made before the old addresses are freed.
        Forwards::SockaddrIn* finalAddr = copyOf(other.mpFinalAddr);
        Forwards::SockaddrIn* internalAddr = copyOf(other.mpInternalAddr);
        Forwards::SockaddrIn* externalAddr = copyOf(other.mpExternalAddr);
        MM::deallocate(mpFinalAddr);
        MM::deallocate(mpInternalAddr);
        MM::deallocate(mpExternalAddr);
        mpFinalAddr = finalAddr;
        mpInternalAddr = internalAddr;
        mpExternalAddr = externalAddr;
        mState = other.mState;
        mPlayerNr = other.mPlayerNr;
        mUseExternal = other.mUseExternal;
        mLastPingTime = other.mLastPingTime;
        mLastTryTime = other.mLastTryTime;
        mTries = other.mTries;
        mMaxTries = other.mMaxTries;
        mInternalTries = other.mInternalTries;
        mOfferPending = other.mOfferPending;
        mAnswerPending = other.mAnswerPending;
        return *this;
    }

    PunchConn::~PunchConn()
    {
        MM::deallocate(mpFinalAddr);
        MM::deallocate(mpInternalAddr);
        MM::deallocate(mpExternalAddr);
    }

    void PunchConn::setAddressesForPunch(Forwards::SockaddrIn const& internalAddr,
                                         Forwards::SockaddrIn const& externalAddr)
    {
        store(mpInternalAddr, internalAddr);
        store(mpExternalAddr, externalAddr);
    }

    void PunchConn::setFinalAddress(Forwards::SockaddrIn const& address)
    {
        store(mpFinalAddr, address);
    }

    void PunchConn::verifyNetwork(Forwards::SockaddrIn const* ownLocal, Forwards::SockaddrIn const* ownExternal)
    {
        // Only the IP addresses are compared, not the ports. A missing address counts as not open,
        // so the internal tries are kept.
        const bool ownOpen = ownLocal && ownExternal && ownLocal->sin_addr.s_addr == ownExternal->sin_addr.s_addr;
        const bool remoteOpen =
            mpInternalAddr && mpExternalAddr && mpInternalAddr->sin_addr.s_addr == mpExternalAddr->sin_addr.s_addr;
        // Only the threshold changes: mUseExternal flips at the next onNextConnTry(), and until
        // then remoteAddr() still gives the internal address. mMaxTries stays at 10, so all the
        // tries go to the external address.
        if (ownOpen || remoteOpen)
            mInternalTries = 0;
    }

    int PunchConn::connTriesRemain() const
    {
        // Starts at 10 and reaches 0 after ten calls of onNextConnTry(). It is not clamped, so
        // further calls make it negative.
        return mMaxTries - mTries;
    }

    void PunchConn::onNextConnTry()
    {
        mLastTryTime = static_cast<int>(punchTime());
        // Tested before the increment: with 5 internal tries, calls one to five see 0 to 4 and
        // stay internal, and the sixth sees 5 and switches. Nothing in this class switches back.
        if (mTries >= mInternalTries)
            mUseExternal = true;
        ++mTries;
    }

    bool PunchConn::readyToConn() const
    {
        if (mState == FAILED)
            return false;
        // Unsigned subtraction keeps the interval right when the clock wraps: from 0xFFFFFFF0 to
        // 0x30 is 64 ms.
        const int elapsed = static_cast<int>(punchTime() - static_cast<unsigned int>(mLastTryTime));
        // The comparison is strict: at 50 ms an internal try is not yet due, at 51 ms it is.
        return elapsed > (mUseExternal ? M_EXTERN_ADDR_CONN_TIMEOUT_MS : M_INTERN_ADDR_CONN_TIMEOUT_MS);
    }

    Forwards::SockaddrIn const* PunchConn::remoteAddr() const
    {
        // The final address wins whatever the try count says.
        if (mpFinalAddr)
            return mpFinalAddr;
        return mUseExternal ? mpExternalAddr : mpInternalAddr;
    }

    bool PunchConn::isKnownAddress(Forwards::SockaddrIn const& address) const
    {
        for (Forwards::SockaddrIn const* known : {mpFinalAddr, mpInternalAddr, mpExternalAddr})
            if (known && sameEndpoint(*known, address))
                return true;
        return false;
    }
} // namespace Quarnel::Tarvex::Internal::Punchthrough
