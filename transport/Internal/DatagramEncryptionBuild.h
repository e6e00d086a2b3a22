#pragma once

// Whether this build seals reliable-UDP datagrams. Apple and Windows builds do; Linux builds do
// not, unless a test build defines KESTRO_DATAGRAM_ENCRYPTION itself. Every header whose layout
// or virtual table depends on it includes this one, so all units of a build agree.
#if !defined(__linux__) && !defined(KESTRO_DATAGRAM_ENCRYPTION)
#define KESTRO_DATAGRAM_ENCRYPTION 1
#endif
