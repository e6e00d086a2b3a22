#include "src/kestro_spawner.h"

void KestroSpawner::_bind_methods() {}

bool KestroSpawner::_on_remote_object_created(KestroCore::ObjectRoot *) { return false; }
void KestroSpawner::_on_remote_object_destroyed(const KestroCore::ObjectRoot *) {}
void KestroSpawner::_despawn_object(const KestroCore::ObjectId &) {}
bool KestroSpawner::_on_object_interest_exit(KestroCore::ObjectRoot *) { return false; }
bool KestroSpawner::_on_object_interest_enter(KestroCore::ObjectRoot *) { return false; }
void KestroSpawner::despawn_all() {}
