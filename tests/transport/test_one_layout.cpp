// The datagram-encryption build and the plain one see the same classes: the same members and
// virtual functions, so the sizes agree (a unit of one build meeting an object of the other would
// otherwise read the wrong fields).
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "transport/Internal/PeerBase.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/TarvexPeer.h"

std::vector<std::size_t> layoutWithDatagramEncryption();

TEST(OneLayout, DatagramEncryptionChangesNoClassLayout)
{
#if defined(KESTRO_DATAGRAM_ENCRYPTION)
    GTEST_FAIL() << "this unit must be compiled without datagram encryption";
#endif
    using namespace Quarnel::Tarvex;
    std::vector<std::size_t> const plain = {sizeof(TarvexPeer), alignof(TarvexPeer), sizeof(Internal::PeerData),
                                            sizeof(Internal::PeerBase), sizeof(Internal::RudpPeer)};
    EXPECT_EQ(layoutWithDatagramEncryption(), plain);
}
