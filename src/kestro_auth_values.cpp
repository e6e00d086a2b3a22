#include "src/kestro_auth_values.h"

void KestroAuthValues::_bind_methods() {}
