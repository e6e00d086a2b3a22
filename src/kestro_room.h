#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/typed_array.hpp>

#include <optional>

class KestroMatchmaker;
class KestroPlayer;

namespace SorvicCore::Matchmaking
{
class Room;
}

// The room the local client is in, as scripts read and change it. It keeps no room data: every
// call takes a fresh snapshot from the session client and drops it. Unbound, or outside a room,
// every getter answers its neutral value and every setter does nothing.
class KestroRoom : public godot::RefCounted
{
    GDCLASS(KestroRoom, godot::RefCounted)

public:
    // Not bound: the singleton binds the view to its matchmaker and clears it at room end.
    void set_matchmaker(KestroMatchmaker *p_matchmaker) { matchmaker = p_matchmaker; }
    void clear_matchmaker() { matchmaker = nullptr; }

    godot::String get_room_name() const;
    int64_t get_player_count() const;
    bool get_is_master_client() const;
    int64_t get_player_ttl_ms() const;
    int64_t get_empty_room_ttl_ms() const;
    bool get_suppress_room_events() const;
    bool get_publish_user_id() const;
    int64_t get_direct_mode() const;
    godot::Dictionary get_custom_properties() const;
    godot::TypedArray<KestroPlayer> get_players() const;
    godot::PackedStringArray get_plugins() const;
    int64_t get_max_players() const;
    void set_max_players(int64_t p_max);
    bool is_open() const;
    void set_open(bool p_open);
    bool is_visible() const;
    void set_visible(bool p_visible);
    int64_t get_master_client_id() const;
    void set_master_client(int64_t p_player_number);
    godot::PackedStringArray get_expected_users() const;
    void set_expected_users(const godot::PackedStringArray &p_users);
    godot::PackedStringArray get_lobby_properties() const;
    void set_lobby_properties(const godot::PackedStringArray &p_props);
    bool set_properties(const godot::Dictionary &p_dict);
    bool set_properties_cas(const godot::Dictionary &p_dict, const godot::Dictionary &p_expected);
    bool remove_properties(const godot::PackedStringArray &p_keys);
    bool set_property(const godot::String &p_key, const godot::Variant &p_value);

protected:
    static void _bind_methods();

private:
    std::optional<SorvicCore::Matchmaking::Room> snapshot() const;

    KestroMatchmaker *matchmaker = nullptr;
};
