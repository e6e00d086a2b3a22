#include "src/kestro_shared_replicator.h"

#include "src/kestro.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>

using namespace godot;

void KestroSharedReplicator::_bind_methods()
{
    ADD_GROUP("Authority", "");
    _add_owner_mode_property(get_class_static(), "Transaction:0,Player Attached:1,Dynamic:2,Master Client:3");

    ClassDB::bind_method(D_METHOD("want_authority", "want", "send_interval"), &KestroSharedReplicator::want_authority, DEFVAL(0));

    ADD_SIGNAL(MethodInfo("authority_requested", PropertyInfo(Variant::INT, "requester_id")));
    ADD_SIGNAL(MethodInfo("authority_response", PropertyInfo(Variant::BOOL, "accepted")));
}

void KestroSharedReplicator::want_authority(bool p_want, int32_t p_send_interval)
{
    Kestro *kestro = Kestro::get_singleton();
    KestroCore::ObjectRoot *root = get_kestro_object();
    if (!root || !kestro) {
        return;
    }
    set_update_interval(p_send_interval >= 1 ? p_send_interval : (p_want ? 1 : 16));
    KestroCore::Client *client = kestro->get_client();
    if (!client || root->client != client) {
        return; // no simulation client holds the object: nothing to claim
    }
    if (p_want) {
        client->SetWantOwner(root);
    } else {
        client->SetDontWantOwner(root);
    }
}

bool KestroSharedReplicator::_on_authority_requested(int32_t p_requester_id)
{
    Kestro *kestro = Kestro::get_singleton();
    KestroCore::ObjectRoot *root = get_kestro_object();
    // A request needs a real other player; anything else is refused before a handler sees it.
    if (p_requester_id <= 0 || (kestro && p_requester_id == kestro->get_local_player_id())) {
        ERR_PRINT(vformat("[Kestro Godot] Refused an ownership request for object %s from player %d.",
                          root ? String(KestroCore::ToString(root->id).c_str()) : String("none"), p_requester_id));
        return false;
    }
    // The handlers are called directly, not emitted, so their answers count; a connection's
    // flags (one-shot, deferred) therefore do not apply here.
    const Array connections = get_signal_connection_list("authority_requested");
    Array arguments;
    arguments.append(p_requester_id);
    bool accepted = false;
    const uint64_t self = get_instance_id();
    for (int64_t i = 0; i < connections.size(); ++i) {
        const Dictionary connection = connections[i];
        const Callable callable = connection.get("callable", Callable());
        if (!callable.is_valid()) {
            continue;
        }
        const Variant answer = callable.callv(arguments);
        accepted = (answer.get_type() != Variant::NIL && answer.booleanize()) || accepted;
        if (!ObjectDB::get_instance(self)) {
            return accepted; // a handler freed the replicator: the answer still goes back
        }
    }
    // A handler may have unbound the replicator; look everything up again.
    kestro = Kestro::get_singleton();
    root = get_kestro_object();
    if (accepted && root && kestro && kestro->get_client() && root->client == kestro->get_client()) {
        kestro->get_client()->SetDontWantOwner(root);
    }
    return accepted;
}

void KestroSharedReplicator::_on_authority_response(bool p_accepted) { _emit_authority_changed("authority_response", p_accepted); }
