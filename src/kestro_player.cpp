/*
 * Wraps a session-layer player for scripts. set_player() copies the whole struct and the getters
 * read from that copy, converting the two strings to engine strings on each call. set_player() is
 * not bound, so native code fills the object and scripts only read it.
 */
#include "src/kestro_player.h"

#include "src/kestro_value_converter.h"

using namespace godot;

void KestroPlayer::set_player(const SorvicCore::Matchmaking::Player &p_player) { player = p_player; }

int32_t KestroPlayer::get_number() const { return player.Number; }
String KestroPlayer::get_name() const { return KestroValueConverter::to_godot_string(player.Name); }
String KestroPlayer::get_user_id() const { return KestroValueConverter::to_godot_string(player.UserId); }
bool KestroPlayer::get_is_inactive() const { return player.IsInactive; }
bool KestroPlayer::get_is_master_client() const { return player.IsMasterClient; }

void KestroPlayer::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("get_number"), &KestroPlayer::get_number);
    ClassDB::bind_method(D_METHOD("get_name"), &KestroPlayer::get_name);
    ClassDB::bind_method(D_METHOD("get_user_id"), &KestroPlayer::get_user_id);
    ClassDB::bind_method(D_METHOD("get_is_inactive"), &KestroPlayer::get_is_inactive);
    ClassDB::bind_method(D_METHOD("get_is_master_client"), &KestroPlayer::get_is_master_client);

    // An empty setter name makes a property read-only. The properties name their getters by text,
    // so the bind_method calls must come first.
    ADD_PROPERTY(PropertyInfo(Variant::INT, "number"), "", "get_number");
    ADD_PROPERTY(PropertyInfo(Variant::STRING, "name"), "", "get_name");
    ADD_PROPERTY(PropertyInfo(Variant::STRING, "user_id"), "", "get_user_id");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "is_inactive"), "", "get_is_inactive");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "is_master_client"), "", "get_is_master_client");
}
