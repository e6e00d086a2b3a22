/*
 * Gives scripts access to the room the matchmaker's client is currently in. The object stores no
 * room data: each getter and setter first calls snapshot(), which yields a room only while the
 * client is in one, and then converts between Godot and library types. Outside a room, getters
 * quietly return an empty or zero value, while setters print an error and change nothing.
 * _bind_methods publishes the methods and lays properties over them.
 */
#include "src/kestro_room.h"

#include "src/kestro_matchmaker.h"
#include "src/kestro_player.h"
#include "src/kestro_value_converter.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;
namespace Convert = KestroValueConverter;
using SorvicCore::Matchmaking::Room;

// The one place that decides whether there is a room. The result is meant for a single call:
// keeping it would outlast a leave or a change of room.
std::optional<Room> KestroRoom::snapshot() const
{
    // The order matters: each test guards the pointer that the next one follows.
    if (matchmaker == nullptr || !matchmaker->rtc || !matchmaker->rtc->IsInRoom()) {
        return std::nullopt;
    }
    return matchmaker->rtc->GetCurrentRoom();
}

// An empty name is what scripts see outside a room, so it cannot serve as proof of being in one.
String KestroRoom::get_room_name() const
{
    const auto room = snapshot();
    return room ? Convert::to_godot_string(room->GetName()) : String();
}
// 0 when not in a room.
int64_t KestroRoom::get_player_count() const
{
    const auto room = snapshot();
    return room ? room->GetPlayerCount() : 0;
}
// The optional is tested first, so the room is asked only when there is one; outside a room nobody
// counts as master client here. The other boolean getters follow the same pattern.
bool KestroRoom::get_is_master_client() const
{
    const auto room = snapshot();
    return room && room->IsMasterClient();
}
int64_t KestroRoom::get_player_ttl_ms() const
{
    const auto room = snapshot();
    return room ? room->GetPlayerTtlMs() : 0;
}
int64_t KestroRoom::get_empty_room_ttl_ms() const
{
    const auto room = snapshot();
    return room ? room->GetEmptyRoomTtlMs() : 0;
}
bool KestroRoom::get_suppress_room_events() const
{
    const auto room = snapshot();
    return room && room->GetSuppressRoomEvents();
}
bool KestroRoom::get_publish_user_id() const
{
    const auto room = snapshot();
    return room && room->GetPublishUserId();
}
int64_t KestroRoom::get_direct_mode() const
{
    const auto room = snapshot();
    return room ? room->GetDirectMode() : 0;
}
// The dictionary is built from the room's map on each call. Editing it does not reach the room;
// changes go through set_properties, set_property or remove_properties.
Dictionary KestroRoom::get_custom_properties() const
{
    const auto room = snapshot();
    return room ? Convert::map_to_dictionary(room->GetCustomProperties()) : Dictionary();
}
// Builds new KestroPlayer objects on each call, so references from two calls differ even for the
// same player. Outside a room the array is empty but still typed.
TypedArray<KestroPlayer> KestroRoom::get_players() const
{
    TypedArray<KestroPlayer> players;
    if (const auto room = snapshot()) {
        for (const auto &player : room->GetPlayers()) {
            // Declared inside the loop so that each player gets an object of its own; a shared one
            // would leave all elements showing the last player.
            Ref<KestroPlayer> view;
            view.instantiate();
            view->set_player(player);
            players.push_back(view);
        }
    }
    return players;
}
PackedStringArray KestroRoom::get_plugins() const
{
    const auto room = snapshot();
    return room ? Convert::vector_to_packed_strings(room->GetPlugins()) : PackedStringArray();
}
// 0 has two readings: no room, or a room without a limit.
int64_t KestroRoom::get_max_players() const
{
    const auto room = snapshot();
    return room ? room->GetMaxPlayers() : 0;
}
// Out-of-range values are clamped and still sent, with an error naming both numbers: -5 goes out
// as 0, which lifts the limit, and 300 goes out as 255.
void KestroRoom::set_max_players(int64_t p_max)
{
    const auto room = snapshot();
    if (!room) {
        // The macro prints the message and returns, so the code below it can rely on room holding
        // a value. The other setters depend on the same early return.
        ERR_FAIL_MSG("Not in a room.");
    }
    // One byte on the wire: 300 would ask for 44, 256 for "no limit".
    const int64_t limit = p_max < 0 ? 0 : (p_max > 255 ? 255 : p_max);
    if (limit != p_max) {
        ERR_PRINT(vformat("max_players must be 0 to 255 (0: no limit); %d is sent as %d.", p_max, limit));
    }
    // After the clamp the value is within 0 to 255, so the cast loses nothing.
    room->SetMaxPlayers(static_cast<uint8_t>(limit));
}
bool KestroRoom::is_open() const
{
    const auto room = snapshot();
    return room && room->IsOpen();
}
// Nothing is remembered here; a later is_open asks the room again.
void KestroRoom::set_open(bool p_open)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_MSG("Not in a room.");
    }
    room->SetOpen(p_open);
}
bool KestroRoom::is_visible() const
{
    const auto room = snapshot();
    return room && room->IsVisible();
}
void KestroRoom::set_visible(bool p_visible)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_MSG("Not in a room.");
    }
    room->SetVisible(p_visible);
}
int64_t KestroRoom::get_master_client_id() const
{
    const auto room = snapshot();
    return room ? room->GetMasterClientId() : 0;
}
// Script integers have 64 bits and the room takes 32, so the player number must fit in an int32_t.
void KestroRoom::set_master_client(int64_t p_player_number)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_MSG("Not in a room.");
    }
    room->SetMasterClient(static_cast<int32_t>(p_player_number));
}
// A new array on each call: appending to it does not change the room, the whole list has to be
// assigned back.
PackedStringArray KestroRoom::get_expected_users() const
{
    const auto room = snapshot();
    return room ? Convert::vector_to_packed_strings(room->GetExpectedUsers()) : PackedStringArray();
}
void KestroRoom::set_expected_users(const PackedStringArray &p_users)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_MSG("Not in a room.");
    }
    room->SetExpectedUsers(Convert::packed_strings_to_vector(p_users));
}
PackedStringArray KestroRoom::get_lobby_properties() const
{
    const auto room = snapshot();
    return room ? Convert::vector_to_packed_strings(room->GetLobbyProperties()) : PackedStringArray();
}
// Fails with an error outside a room; the names are not stored for a room joined later.
void KestroRoom::set_lobby_properties(const PackedStringArray &p_props)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_MSG("Not in a room.");
    }
    room->SetLobbyProperties(Convert::packed_strings_to_vector(p_props));
}
// False comes back both when there is no room and when the room call itself returns false; only
// the first case prints an error here.
bool KestroRoom::set_properties(const Dictionary &p_dict)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_V_MSG(false, "Not in a room.");
    }
    return room->SetProperties(Convert::dictionary_to_map(p_dict));
}
// Passes p_expected along as the second map for a conditional update. No comparison happens here,
// so the result is whatever the room call returns.
bool KestroRoom::set_properties_cas(const Dictionary &p_dict, const Dictionary &p_expected)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_V_MSG(false, "Not in a room.");
    }
    return room->SetProperties(Convert::dictionary_to_map(p_dict), Convert::dictionary_to_map(p_expected));
}
// Takes only keys, and needs a room like the setters: without one it prints an error and returns
// false.
bool KestroRoom::remove_properties(const PackedStringArray &p_keys)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_V_MSG(false, "Not in a room.");
    }
    return room->RemoveProperties(Convert::packed_strings_to_vector(p_keys));
}
// Sends a map with a single entry through the same call as set_properties, so the request names no
// other property.
bool KestroRoom::set_property(const String &p_key, const Variant &p_value)
{
    const auto room = snapshot();
    if (!room) {
        ERR_FAIL_V_MSG(false, "Not in a room.");
    }
    // Converted once because it is needed twice: as the map key and as an argument of the value
    // conversion.
    const std::u8string key = Convert::godot_string_to_u8(p_key);
    SorvicCore::Matchmaking::SorvicMap one;
    one.Set(SorvicCore::Matchmaking::SorvicKey(key), Convert::variant_to_sorvic_value(p_value, key));
    return room->SetProperties(one);
}

// The strings are the names scripts use, so renaming one breaks callers even if the C++ method
// stays the same. Methods are bound before the properties, because ADD_PROPERTY looks up its
// setter and getter by these names.
void KestroRoom::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("get_room_name"), &KestroRoom::get_room_name);
    ClassDB::bind_method(D_METHOD("get_player_count"), &KestroRoom::get_player_count);
    ClassDB::bind_method(D_METHOD("get_is_master_client"), &KestroRoom::get_is_master_client);
    ClassDB::bind_method(D_METHOD("get_player_ttl_ms"), &KestroRoom::get_player_ttl_ms);
    ClassDB::bind_method(D_METHOD("get_empty_room_ttl_ms"), &KestroRoom::get_empty_room_ttl_ms);
    ClassDB::bind_method(D_METHOD("get_suppress_room_events"), &KestroRoom::get_suppress_room_events);
    ClassDB::bind_method(D_METHOD("get_publish_user_id"), &KestroRoom::get_publish_user_id);
    ClassDB::bind_method(D_METHOD("get_direct_mode"), &KestroRoom::get_direct_mode);
    ClassDB::bind_method(D_METHOD("get_custom_properties"), &KestroRoom::get_custom_properties);
    ClassDB::bind_method(D_METHOD("get_players"), &KestroRoom::get_players);
    ClassDB::bind_method(D_METHOD("get_plugins"), &KestroRoom::get_plugins);
    ClassDB::bind_method(D_METHOD("get_max_players"), &KestroRoom::get_max_players);
    // The names after the method name are labels for its arguments and must follow the order of
    // the C++ parameters.
    ClassDB::bind_method(D_METHOD("set_max_players", "max"), &KestroRoom::set_max_players);
    ClassDB::bind_method(D_METHOD("is_open"), &KestroRoom::is_open);
    ClassDB::bind_method(D_METHOD("set_open", "open"), &KestroRoom::set_open);
    ClassDB::bind_method(D_METHOD("is_visible"), &KestroRoom::is_visible);
    ClassDB::bind_method(D_METHOD("set_visible", "visible"), &KestroRoom::set_visible);
    ClassDB::bind_method(D_METHOD("get_master_client_id"), &KestroRoom::get_master_client_id);
    ClassDB::bind_method(D_METHOD("set_master_client", "player_number"), &KestroRoom::set_master_client);
    ClassDB::bind_method(D_METHOD("get_expected_users"), &KestroRoom::get_expected_users);
    ClassDB::bind_method(D_METHOD("set_expected_users", "users"), &KestroRoom::set_expected_users);
    ClassDB::bind_method(D_METHOD("get_lobby_properties"), &KestroRoom::get_lobby_properties);
    ClassDB::bind_method(D_METHOD("set_lobby_properties", "props"), &KestroRoom::set_lobby_properties);
    ClassDB::bind_method(D_METHOD("set_properties", "dict"), &KestroRoom::set_properties);
    // The property writers that report success are available as methods only, since an assignment
    // to a property could not hand back their bool.
    ClassDB::bind_method(D_METHOD("set_properties_cas", "dict", "expected"), &KestroRoom::set_properties_cas);
    ClassDB::bind_method(D_METHOD("remove_properties", "keys"), &KestroRoom::remove_properties);
    ClassDB::bind_method(D_METHOD("set_property", "key", "value"), &KestroRoom::set_property);

    // An empty setter name makes a property read-only for scripts.
    ADD_PROPERTY(PropertyInfo(Variant::STRING, "room_name"), "", "get_room_name");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "player_count"), "", "get_player_count");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "max_players"), "set_max_players", "get_max_players");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "open"), "set_open", "is_open");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "visible"), "set_visible", "is_visible");
    // Read-only as a property; the methods above are the way to change the values.
    ADD_PROPERTY(PropertyInfo(Variant::DICTIONARY, "custom_properties"), "", "get_custom_properties");
    // The hint carries the element class, so the editor knows the array holds KestroPlayer
    // objects.
    ADD_PROPERTY(PropertyInfo(Variant::ARRAY, "players", PROPERTY_HINT_ARRAY_TYPE, "KestroPlayer"), "", "get_players");
    // Has no setter here, although the role can be passed on: scripts call set_master_client for
    // that.
    ADD_PROPERTY(PropertyInfo(Variant::INT, "master_client_id"), "", "get_master_client_id");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "is_master_client"), "", "get_is_master_client");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "player_ttl_ms"), "", "get_player_ttl_ms");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "empty_room_ttl_ms"), "", "get_empty_room_ttl_ms");
    // Assignment passes the whole list to set_expected_users, and lobby_properties below works the
    // same way.
    ADD_PROPERTY(PropertyInfo(Variant::PACKED_STRING_ARRAY, "expected_users"), "set_expected_users", "get_expected_users");
    ADD_PROPERTY(PropertyInfo(Variant::PACKED_STRING_ARRAY, "lobby_properties"), "set_lobby_properties", "get_lobby_properties");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "direct_mode"), "", "get_direct_mode");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "suppress_room_events"), "", "get_suppress_room_events");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "publish_user_id"), "", "get_publish_user_id");
    ADD_PROPERTY(PropertyInfo(Variant::PACKED_STRING_ARRAY, "plugins"), "", "get_plugins");
}
