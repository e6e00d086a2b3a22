#pragma once

// Whether this build seals reliable-UDP datagrams. Apple and Windows builds do; Linux builds do
// not, unless a test build defines KESTRO_DATAGRAM_ENCRYPTION itself. It selects function bodies
// only: every class has the same members and virtual functions either way, so no header differs
// in layout between the builds.
#if !defined(__linux__) && !defined(KESTRO_DATAGRAM_ENCRYPTION)
#define KESTRO_DATAGRAM_ENCRYPTION 1
#endif
