#pragma once

#include "session/RoomOperationOptions.h"

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>

#include <cstdint>

// How a script describes a room it creates or looks for: one room-creation record of the session
// layer, every property a field of it. Requests copy the record, never change it.
class KestroRoomOptions : public godot::RefCounted
{
    GDCLASS(KestroRoomOptions, godot::RefCounted)

public:
    SorvicCore::Matchmaking::CreateRoomOptions &get_values() { return values; }
    const SorvicCore::Matchmaking::CreateRoomOptions &get_values() const { return values; }

    bool get_is_visible() const;
    void set_is_visible(bool p_visible);
    bool get_is_open() const;
    void set_is_open(bool p_open);
    int64_t get_max_players() const;
    // 0 to 255 (0: no limit); other values are reported and clamped into that range.
    void set_max_players(int64_t p_max_players);
    int32_t get_player_ttl_ms() const;
    void set_player_ttl_ms(int32_t p_player_ttl);
    int32_t get_empty_room_ttl_ms() const;
    void set_empty_room_ttl_ms(int32_t p_empty_room_ttl);
    godot::Dictionary get_custom_properties() const;
    void set_custom_properties(const godot::Dictionary &p_properties);
    godot::PackedStringArray get_lobby_properties() const;
    void set_lobby_properties(const godot::PackedStringArray &p_properties);
    godot::String get_lobby_name() const;
    void set_lobby_name(const godot::String &p_lobby_name);
    godot::PackedStringArray get_plugins() const;
    void set_plugins(const godot::PackedStringArray &p_plugins);

protected:
    static void _bind_methods();

private:
    SorvicCore::Matchmaking::CreateRoomOptions values;
};
