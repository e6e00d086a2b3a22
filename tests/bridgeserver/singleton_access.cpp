/*
 * Looks up the singleton on each call and passes on what it holds, answering null or 0 while there
 * is no singleton.
 */
#include "tests/bridgeserver/singleton_access.h"

#include "src/kestro.h"

namespace singleton_access
{
KestroCore::Client *client() { return Kestro::get_singleton() ? Kestro::get_singleton()->get_client() : nullptr; }
KestroObjectRegistry *object_registry() { return Kestro::get_singleton() ? Kestro::get_singleton()->get_object_registry() : nullptr; }
size_t pending_fail_callbacks() { return Kestro::get_singleton() ? Kestro::get_singleton()->_pending_rpc_fail_callbacks() : 0; }
} // namespace singleton_access
