#include "src/kestro_state_reset_info.h"

void KestroStateResetInfo::_bind_methods() {}
