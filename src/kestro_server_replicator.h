#pragma once

#include "src/kestro_replicator.h"

#include <godot_cpp/variant/packed_byte_array.hpp>

// The replicator of Client Server rooms: the master holds state authority and one player, the
// input authority, predicts the object. Queued input reaches scripts as "on_process_input" on both
// sides; rolled-back prediction and overridden state as "state_reset".
class KestroServerReplicator : public KestroReplicator
{
    GDCLASS(KestroServerReplicator, KestroReplicator)

public:
    KestroServerReplicator();

    bool has_input_authority() const override;
    int32_t get_input_authority() const;
    void set_input_authority(int32_t p_player_id);
    int32_t get_input_queue_count() const;
    float get_input_queue_delta_time() const;
    bool queue_input(float p_delta_time, const godot::PackedByteArray &p_actions, const godot::PackedByteArray &p_state);
    void process_input_queue(float p_delta_time);
    double get_object_input_time() const;

    void _on_input(uint32_t p_tick, float p_delta_time, float p_offset, const uint8_t *p_actions, size_t p_actions_size,
                   const uint8_t *p_state, size_t p_state_size, uint32_t p_flags) override;
    void _on_prediction_reset() override;
    void _on_state_override() override;
    // Frees the names made on first use; called when the extension's scene level ends.
    static void _release_names();

protected:
    static void _bind_methods();

private:
    // The bound root when it belongs to a live simulation client.
    KestroCore::ObjectRoot *_live_root() const;

    // Reused for each slice's arguments.
    godot::PackedByteArray _slice_actions;
    godot::PackedByteArray _slice_state;
    int32_t singleplayer_input_tick = 0;
    double singleplayer_input_time = 0.0;
};
