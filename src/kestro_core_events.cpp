// The switchboard between the simulation client's events and the singleton: one forwarding
// handler per event, each holding only the singleton, all kept together and ended together.
#include "src/kestro.h"

#include "src/godot_kestro_log_output.h"
#include "src/kestro_client_subscriptions.h"
#include "src/kestro_replicator.h"
#include "src/kestro_value_converter.h"

#include "simulation/Client.h"

using namespace godot;
using namespace KestroCore;

// Wires a newly created client to the singleton; _create_client() calls this before a join is
// requested. The handlers capture a raw pointer to the singleton, so the subscriptions must end
// before it does. _cleanup_room() ends them just before it retires the client.
void Kestro::_setup_callbacks()
{
    if (!client) {
        return;
    }
    // Ends what an earlier client left subscribed, so that its events cannot mix with those of the
    // new one.
    if (subscriptions) {
        subscriptions->unsubscribe_all();
        subscriptions.reset();
    }
    // A new client counts its state packets from zero: the statistics' differences start over.
    stats_last_sent = 0;
    stats_last_received = 0;
    subscriptions = std::make_unique<KestroClientSubscriptions>();
    Kestro *self = this;
    // The frame driver's stages after the inbound sync: what waits for a node, then the report.
    frame_retry_pending_objects = [self]() {
        if (!self->pending_sub_objects.empty()) {
            self->_retry_pending_sub_objects();
        }
        // client is tested after the retry step, so a room torn down during that step is not
        // offered any objects. Without new spawners the pass is skipped.
        if (self->client && !self->new_spawners.empty()) {
            self->_offer_pending_remote_objects();
        }
    };
    frame_send_statistics = [self]() { self->_send_stats_report(); };
    KestroClientSubscriptions &bag = *subscriptions;
    // This turns a started simulation into a joined room: _on_room_joined() sets kestro_running
    // and queues the signal for scripts.
    bag.add(client->OnStarted.Subscribe([self]() { self->_on_room_joined(); }));
    bag.add(client->OnForcedDisconnect.Subscribe([self](const std::string &p_text, ForcedDisconnectReason) {
        // The text is UTF-8 held in plain char; the cast only relabels the bytes for the converter
        // and copies nothing.
        kestro_godot_print("OnForcedDisconnect: ", KestroValueConverter::to_godot_string(std::u8string_view(
                                                        reinterpret_cast<const char8_t *>(p_text.data()), p_text.size())));
        self->_on_forced_disconnect();
    }));
    bag.add(client->OnObjectReady.Subscribe([self](ObjectRoot *p_root) { self->_on_object_ready(p_root); }));
    // The destroy mode is not passed on, so _on_object_destroyed() cannot tell one cause from
    // another.
    bag.add(client->OnObjectDestroyed.Subscribe([self](const ObjectRoot *p_root, DestroyModes) { self->_on_object_destroyed(p_root); }));
    bag.add(client->OnStateAuthorityChanged.Subscribe([self](ObjectRoot *p_root) { self->_on_state_authority_changed(p_root); }));
    bag.add(client->OnRpc.Subscribe([self](const Rpc &p_rpc) { self->_on_user_rpc(p_rpc); }));
    bag.add(client->OnRpcFailed.Subscribe([self](const Rpc &p_rpc) { self->_on_rpc_failed(p_rpc); }));
    bag.add(client->OnSubObjectCreated.Subscribe([self](ObjectChild *p_child) { self->_on_sub_object_created(p_child); }));
    bag.add(client->OnSubObjectDestroyed.Subscribe([self](ObjectChild *p_child, DestroyModes) { self->_on_sub_object_destroyed(p_child); }));
    bag.add(client->OnObjectIdDestroyed.Subscribe([self](const ObjectId &p_id) { self->_on_object_id_destroyed(p_id); }));
    bag.add(client->OnInterestEnter.Subscribe([self](ObjectRoot *p_root) { self->_on_interest_enter(p_root); }));
    bag.add(client->OnInterestExit.Subscribe([self](ObjectRoot *p_root) { self->_on_interest_exit(p_root); }));
    // The table raised by the start is the one the room joined with; the join handles it.
    bag.add(client->OnMapsChanged.Subscribe([self](const std::map<std::uint16_t, ByteBuffer> &, bool p_initial) {
        if (!p_initial) {
            self->_on_maps_changed();
        }
    }));
    bag.add(client->OnInput.Subscribe([self](ObjectRoot *p_root, std::uint32_t p_tick, float p_delta_time, float p_offset, ByteView p_actions,
                                             ByteView p_state, KestroCore::InputFlags p_flags) {
        // An input event for a root without a replicator is dropped. The replicator is looked up
        // at each event instead of being captured, because it can be unbound while the client
        // lives. Actions and state go on as pointer and length, without a copy here.
        if (KestroReplicator *replicator = self->_find_replicator(p_root)) {
            replicator->_on_input(p_tick, p_delta_time, p_offset, p_actions.data, p_actions.length, p_state.data, p_state.length,
                                  static_cast<uint32_t>(p_flags));
        }
    }));
    bag.add(client->OnPredictionReset.Subscribe([self](ObjectRoot *p_root) {
        // As with input, a reset for a root that has no replicator is ignored.
        if (KestroReplicator *replicator = self->_find_replicator(p_root)) {
            replicator->_on_prediction_reset();
        }
    }));
    bag.add(client->OnStateOverride.Subscribe([self](ObjectRoot *p_root) {
        if (KestroReplicator *replicator = self->_find_replicator(p_root)) {
            replicator->_on_state_override();
        }
    }));
    bag.add(client->OnOwnershipRequested.Subscribe([self](ObjectRoot *p_root, PlayerId p_requester) {
        KestroReplicator *replicator = self->_find_replicator(p_root);
        // A root without a replicator is refused without asking a script: the null test makes
        // accept false. Otherwise the replicator's answer decides, and it is sent back in the same
        // call.
        const bool accept = replicator != nullptr && replicator->_on_authority_requested(p_requester);
        // The handler's script may have ended the room; a refusal is still an answer.
        if (p_root != nullptr && self->client) {
            self->client->RespondToOwnershipRequest(p_root, p_requester, accept);
        }
    }));
    bag.add(client->OnOwnershipResponse.Subscribe([self](ObjectRoot *p_root, bool p_accepted) {
        // The answer goes only to the replicator of the root in question; if that was unbound
        // while the request was under way, the answer is dropped, accepted or not.
        if (KestroReplicator *replicator = self->_find_replicator(p_root)) {
            replicator->_on_authority_response(p_accepted);
        }
    }));
}
