#pragma once

#include "session/Lobby.h"

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/string.hpp>

#include <cstdint>

// One entry of the lobby's room list, as a read-only copy taken when the object was filled: it
// stays readable after the list it came from is gone.
class KestroRoomListing : public godot::RefCounted
{
    GDCLASS(KestroRoomListing, godot::RefCounted)

public:
    void set_listing(const SorvicCore::Matchmaking::RoomListing &p_listing);

    godot::String get_name() const;
    int32_t get_player_count() const;
    int64_t get_max_players() const;
    bool get_is_open() const;
    int64_t get_direct_mode() const;
    // String-keyed properties only.
    godot::Dictionary get_custom_properties() const;

protected:
    static void _bind_methods();

private:
    SorvicCore::Matchmaking::RoomListing listing;
};
