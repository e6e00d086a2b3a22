#include "src/kestro_player.h"

void KestroPlayer::_bind_methods() {}
