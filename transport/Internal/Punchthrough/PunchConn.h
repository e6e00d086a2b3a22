#pragma once

#include "common/ToString.h"
#include "transport/Internal/Punchthrough/Forwards.h"

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    // Punch state towards one remote player.
    class PunchConn : public Common::ToStringDefaultImplementation
    {
    public:
        static constexpr int M_INTERN_ADDR_TRIES = 5;
        static constexpr int M_EXTERN_ADDR_TRIES = 5;
        static constexpr int M_INTERN_ADDR_CONN_TIMEOUT_MS = 50;
        static constexpr int M_EXTERN_ADDR_CONN_TIMEOUT_MS = 1000;

        explicit PunchConn(int playerNr = -1);
        PunchConn(PunchConn const& other);
        PunchConn& operator=(PunchConn const& other);
        ~PunchConn() override;

        void setAddressesForPunch(Forwards::SockaddrIn const& internalAddr, Forwards::SockaddrIn const& externalAddr);
        void setFinalAddress(Forwards::SockaddrIn const& address);
        // No NAT between the two when either side's local address is its external one.
        void verifyNetwork(Forwards::SockaddrIn const* ownLocal, Forwards::SockaddrIn const* ownExternal);
        int connTriesRemain() const;
        void onNextConnTry();
        bool readyToConn() const;
        // Final address if known, else external once switched, else internal; may be null.
        Forwards::SockaddrIn const* remoteAddr() const;
        // Whether address is one this player's addresses learned through the relay or its final one.
        bool isKnownAddress(Forwards::SockaddrIn const& address) const;

        PunchConnState mState;
        int mPlayerNr;
        bool mUseExternal;
        Forwards::SockaddrIn* mpFinalAddr;
        Forwards::SockaddrIn* mpInternalAddr;
        Forwards::SockaddrIn* mpExternalAddr;
        int mLastPingTime;
        int mLastTryTime;
        int mTries;
        int mMaxTries;
        int mInternalTries;
        bool mOfferPending;
        bool mAnswerPending;
    };

    // Same IPv4 address and port.
    bool sameEndpoint(Forwards::SockaddrIn const& a, Forwards::SockaddrIn const& b);
} // namespace Quarnel::Tarvex::Internal::Punchthrough
