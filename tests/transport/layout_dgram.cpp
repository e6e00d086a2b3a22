// Compiled with KESTRO_DATAGRAM_ENCRYPTION into test_one_layout: the sizes the datagram-encryption
// build sees for the classes whose headers mention it.
#include <cstddef>
#include <vector>

#include "transport/Internal/PeerBase.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/TarvexPeer.h"

std::vector<std::size_t> layoutWithDatagramEncryption()
{
    using namespace Quarnel::Tarvex;
    return {sizeof(TarvexPeer), alignof(TarvexPeer), sizeof(Internal::PeerData), sizeof(Internal::PeerBase),
            sizeof(Internal::RudpPeer)};
}
