/*
 * Copies one lobby room record into a Godot object and answers script reads from that copy. C++
 * code fills it through set_listing, which is not bound, so scripts can read a listing but not
 * fill one; before that call the getters answer from a default-constructed record. The getters
 * turn the stored fields into Godot types when called and keep no converted values.
 */
#include "src/kestro_room_listing.h"

#include "src/kestro_value_converter.h"

using namespace godot;

void KestroRoomListing::set_listing(const SorvicCore::Matchmaking::RoomListing &p_listing) { listing = p_listing; }

String KestroRoomListing::get_name() const { return KestroValueConverter::to_godot_string(listing.Name); }
int32_t KestroRoomListing::get_player_count() const { return listing.PlayerCount; }
int64_t KestroRoomListing::get_max_players() const { return listing.MaxPlayers; }
bool KestroRoomListing::get_is_open() const { return listing.IsOpen; }
int64_t KestroRoomListing::get_direct_mode() const { return listing.DirectMode; }

Dictionary KestroRoomListing::get_custom_properties() const
{
    return KestroValueConverter::map_to_dictionary(listing.CustomProperties);
}

void KestroRoomListing::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("get_name"), &KestroRoomListing::get_name);
    ClassDB::bind_method(D_METHOD("get_player_count"), &KestroRoomListing::get_player_count);
    ClassDB::bind_method(D_METHOD("get_max_players"), &KestroRoomListing::get_max_players);
    ClassDB::bind_method(D_METHOD("get_is_open"), &KestroRoomListing::get_is_open);
    ClassDB::bind_method(D_METHOD("get_direct_mode"), &KestroRoomListing::get_direct_mode);
    ClassDB::bind_method(D_METHOD("get_custom_properties"), &KestroRoomListing::get_custom_properties);

    // The getters have to be bound before these lines, because registering a property looks its
    // getter up by name. No setter is bound, so a script cannot assign to these properties.
    ADD_PROPERTY(PropertyInfo(Variant::STRING, "name"), "", "get_name");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "player_count"), "", "get_player_count");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "max_players"), "", "get_max_players");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "is_open"), "", "get_is_open");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "direct_mode"), "", "get_direct_mode");
    ADD_PROPERTY(PropertyInfo(Variant::DICTIONARY, "custom_properties"), "", "get_custom_properties");
}
