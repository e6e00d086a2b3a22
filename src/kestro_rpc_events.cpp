// Calls of other players reach the singleton here; until scripts can receive them they are
// dropped without a reply.
#include "src/kestro.h"

void Kestro::_on_user_rpc(const KestroCore::Rpc &) {}
void Kestro::_on_rpc_failed(const KestroCore::Rpc &) {}
