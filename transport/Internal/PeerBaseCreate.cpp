/*
 * Turns a connection protocol number into a newly allocated peer that is handed the given peer
 * data, with RudpPeer for 0 and for numbers it does not know, and TPeer for the stream numbers
 * where its header was found at build time.
 */
#include "transport/Internal/PeerBase.h"

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/RudpPeer.h"

#if __has_include("transport/Internal/TPeer.h")
#include "transport/Internal/TPeer.h"
#define KESTRO_HAS_TPEER 1
#endif

namespace Quarnel::Tarvex::Internal
{
    PeerBase* PeerBase::create(Common::Helpers::SharedPointer<PeerData> const& peerData, Common::Logger const& logger,
                               unsigned char connectionProtocol, int)
    {
        using Common::MemoryManagement::allocate;
        switch (connectionProtocol)
        {
        case 0:
            return allocate<RudpPeer>(peerData, logger, connectionProtocol);
#if defined(KESTRO_HAS_TPEER)
        case 1:
            return allocate<TPeer>(peerData, logger, connectionProtocol);
#if !defined(__linux__)
        // Builds with a WebSocket client: the stream peer over it.
        case 4:
        // On Linux this block is left out, so 4 and 5 reach the default case and yield a UDP peer
        // after the log entry.
        case 5:
            return allocate<TPeer>(peerData, logger, connectionProtocol);
#endif
#endif
        default:
            QL_LOG(logger, Common::DebugLevel::ERRORS, L"Unknown ConnectionProtocol: %u. Falling back to UDP.",
                   static_cast<unsigned int>(connectionProtocol));
            // The fallback is plain UDP and says so.
            return allocate<RudpPeer>(peerData, logger, static_cast<unsigned char>(0));
        }
    }
} // namespace Quarnel::Tarvex::Internal
