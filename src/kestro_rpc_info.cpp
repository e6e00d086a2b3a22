#include "src/kestro_rpc_info.h"

void KestroRpcInfo::_bind_methods() {}
