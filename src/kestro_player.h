#pragma once

#include "session/Room.h"

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/string.hpp>

#include <cstdint>

// One player of the current room, as a read-only copy taken when the object was filled: it keeps
// its values after the player has left and does not follow later changes.
class KestroPlayer : public godot::RefCounted
{
    GDCLASS(KestroPlayer, godot::RefCounted)

public:
    void set_player(const SorvicCore::Matchmaking::Player &p_player);

    int32_t get_number() const;
    godot::String get_name() const;
    godot::String get_user_id() const;
    bool get_is_inactive() const;
    bool get_is_master_client() const;

protected:
    static void _bind_methods();

private:
    SorvicCore::Matchmaking::Player player;
};
