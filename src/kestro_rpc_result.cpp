/*
 * Forwards a failure callback to the singleton under the call's identifier and sequence; without a
 * singleton it is dropped, yet the result still chains.
 */
#include "src/kestro_rpc_result.h"

#include "src/kestro.h"

using namespace godot;

Ref<KestroRpcResult> KestroRpcResult::on_fail(const Callable &p_callback, double p_ttl)
{
    if (Kestro *kestro = Kestro::get_singleton()) {
        kestro->_register_rpc_fail_callback(rpc_id, sequence, p_callback, p_ttl);
    }
    return Ref<KestroRpcResult>(this);
}

void KestroRpcResult::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("on_fail", "callback", "ttl"), &KestroRpcResult::on_fail, DEFVAL(2.0));
}
