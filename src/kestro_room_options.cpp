/*
 * Stores the room settings a script makes straight in a session-layer creation record, converting
 * between Godot types and the record's own types on the way in and out. There is no second copy of
 * a setting, so C++ code that reads the record through get_values sees the latest assignment at
 * once. Only the player limit is range-checked here; the other setters store what they are given,
 * after conversion where the types differ. Scripts reach the fields through the properties
 * registered at the end, each a getter and setter pair.
 */
#include "src/kestro_room_options.h"

#include "src/kestro_value_converter.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;
namespace Convert = KestroValueConverter;

bool KestroRoomOptions::get_is_visible() const { return values.IsVisible; }
void KestroRoomOptions::set_is_visible(bool p_visible) { values.IsVisible = p_visible; }
bool KestroRoomOptions::get_is_open() const { return values.IsOpen; }
void KestroRoomOptions::set_is_open(bool p_open) { values.IsOpen = p_open; }
int64_t KestroRoomOptions::get_max_players() const { return values.MaxPlayers; }

void KestroRoomOptions::set_max_players(int64_t p_max_players)
{
    // The limit is one byte on the wire: 300 would become 44 and 256 "no limit".
    const int64_t limit = p_max_players < 0 ? 0 : (p_max_players > 255 ? 255 : p_max_players);
    // An out-of-range limit is reported but not refused, since the assignment below still runs:
    // 300 is stored as 255, and -5 as 0, which means no limit. The message shows both the
    // requested and the stored number.
    if (limit != p_max_players) {
        ERR_PRINT(vformat("max_players must be 0 to 255 (0: no limit); %d is stored as %d.", p_max_players, limit));
    }
    // The cast cannot lose bits, because the limit is within 0 to 255 by now. Casting before the
    // clamp would bring back the wrap-around.
    values.MaxPlayers = static_cast<uint8_t>(limit);
}

int32_t KestroRoomOptions::get_player_ttl_ms() const { return values.PlayerTtlMs; }
void KestroRoomOptions::set_player_ttl_ms(int32_t p_player_ttl) { values.PlayerTtlMs = p_player_ttl; }
int32_t KestroRoomOptions::get_empty_room_ttl_ms() const { return values.EmptyRoomTtlMs; }
void KestroRoomOptions::set_empty_room_ttl_ms(int32_t p_empty_room_ttl) { values.EmptyRoomTtlMs = p_empty_room_ttl; }
// The record holds no Dictionary, so this one is made from its map. Editing the returned
// Dictionary leaves the record as it was; a script has to assign the changed Dictionary back.
Dictionary KestroRoomOptions::get_custom_properties() const { return Convert::map_to_dictionary(values.CustomProperties); }

// Replaces the whole map instead of merging into it: with "a" and "b" stored, assigning a
// Dictionary that holds only "b" leaves no "a".
void KestroRoomOptions::set_custom_properties(const Dictionary &p_properties)
{
    values.CustomProperties = Convert::dictionary_to_map(p_properties);
}

PackedStringArray KestroRoomOptions::get_lobby_properties() const
{
    return Convert::vector_to_packed_strings(values.LobbyProperties);
}

// The new list replaces the old one, so adding a single name means reading the list, appending to
// it and assigning it back.
void KestroRoomOptions::set_lobby_properties(const PackedStringArray &p_properties)
{
    values.LobbyProperties = Convert::packed_strings_to_vector(p_properties);
}

String KestroRoomOptions::get_lobby_name() const { return Convert::to_godot_string(values.LobbyName); }
void KestroRoomOptions::set_lobby_name(const String &p_lobby_name) { values.LobbyName = Convert::godot_string_to_u8(p_lobby_name); }
PackedStringArray KestroRoomOptions::get_plugins() const { return Convert::vector_to_packed_strings(values.Plugins); }
void KestroRoomOptions::set_plugins(const PackedStringArray &p_plugins) { values.Plugins = Convert::packed_strings_to_vector(p_plugins); }

void KestroRoomOptions::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("get_is_visible"), &KestroRoomOptions::get_is_visible);
    ClassDB::bind_method(D_METHOD("set_is_visible", "visible"), &KestroRoomOptions::set_is_visible);
    ClassDB::bind_method(D_METHOD("get_is_open"), &KestroRoomOptions::get_is_open);
    ClassDB::bind_method(D_METHOD("set_is_open", "open"), &KestroRoomOptions::set_is_open);
    ClassDB::bind_method(D_METHOD("get_max_players"), &KestroRoomOptions::get_max_players);
    ClassDB::bind_method(D_METHOD("set_max_players", "max_players"), &KestroRoomOptions::set_max_players);
    ClassDB::bind_method(D_METHOD("get_player_ttl_ms"), &KestroRoomOptions::get_player_ttl_ms);
    ClassDB::bind_method(D_METHOD("set_player_ttl_ms", "player_ttl"), &KestroRoomOptions::set_player_ttl_ms);
    ClassDB::bind_method(D_METHOD("get_empty_room_ttl_ms"), &KestroRoomOptions::get_empty_room_ttl_ms);
    ClassDB::bind_method(D_METHOD("set_empty_room_ttl_ms", "empty_room_ttl"), &KestroRoomOptions::set_empty_room_ttl_ms);
    ClassDB::bind_method(D_METHOD("get_custom_properties"), &KestroRoomOptions::get_custom_properties);
    ClassDB::bind_method(D_METHOD("set_custom_properties", "properties"), &KestroRoomOptions::set_custom_properties);
    ClassDB::bind_method(D_METHOD("get_lobby_properties"), &KestroRoomOptions::get_lobby_properties);
    ClassDB::bind_method(D_METHOD("set_lobby_properties", "properties"), &KestroRoomOptions::set_lobby_properties);
    ClassDB::bind_method(D_METHOD("get_lobby_name"), &KestroRoomOptions::get_lobby_name);
    ClassDB::bind_method(D_METHOD("set_lobby_name", "lobby_name"), &KestroRoomOptions::set_lobby_name);
    ClassDB::bind_method(D_METHOD("get_plugins"), &KestroRoomOptions::get_plugins);
    ClassDB::bind_method(D_METHOD("set_plugins", "plugins"), &KestroRoomOptions::set_plugins);

    // The methods above have to be bound first, because registering a property looks up its setter
    // and getter by name.
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "is_visible"), "set_is_visible", "get_is_visible");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "is_open"), "set_is_open", "get_is_open");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "max_players"), "set_max_players", "get_max_players");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "player_ttl_ms"), "set_player_ttl_ms", "get_player_ttl_ms");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "empty_room_ttl_ms"), "set_empty_room_ttl_ms", "get_empty_room_ttl_ms");
    ADD_PROPERTY(PropertyInfo(Variant::DICTIONARY, "custom_properties"), "set_custom_properties", "get_custom_properties");
    ADD_PROPERTY(PropertyInfo(Variant::PACKED_STRING_ARRAY, "lobby_properties"), "set_lobby_properties",
                 "get_lobby_properties");
    ADD_PROPERTY(PropertyInfo(Variant::STRING, "lobby_name"), "set_lobby_name", "get_lobby_name");
    ADD_PROPERTY(PropertyInfo(Variant::PACKED_STRING_ARRAY, "plugins"), "set_plugins", "get_plugins");
}
