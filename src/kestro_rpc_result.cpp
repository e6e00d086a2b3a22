#include "src/kestro_rpc_result.h"

void KestroRpcResult::_bind_methods() {}
