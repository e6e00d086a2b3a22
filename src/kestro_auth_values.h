#pragma once

#include "session/SessionTypes.h"

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cstdint>

// How the local user authenticates at the room service: provider type, the query parameters and
// payload handed to the provider, and the user id. Requests copy the record; the values are the
// user's own and pass through unchanged (the session layer sends them encrypted only).
class KestroAuthValues : public godot::RefCounted
{
    GDCLASS(KestroAuthValues, godot::RefCounted)

public:
    enum AuthType : int64_t {
        NONE = 255,
        CUSTOM = 0,
        STEAM = 1,
        FACEBOOK = 2,
        OCULUS = 3,
        PLAYSTATION_4 = 4,
        XBOX = 5,
        VIVEPORT = 10,
        NINTENDO_SWITCH = 11,
        PLAYSTATION_5 = 12,
        EPIC = 13,
        FACEBOOK_GAMING = 15,
    };

    SorvicCore::Matchmaking::AuthenticationValues &get_values() { return values; }
    const SorvicCore::Matchmaking::AuthenticationValues &get_values() const { return values; }

    godot::String get_user_id() const;
    void set_user_id(const godot::String &p_user_id);
    AuthType get_type() const;
    // Any byte, also one without a constant; values outside 0 to 255 are reported and clamped.
    void set_type(AuthType p_type);
    godot::String get_parameters() const;
    void set_parameters(const godot::String &p_parameters);
    godot::Variant get_data() const;
    // Null, PackedByteArray, String or Dictionary; anything else is refused and the data kept.
    void set_data(const godot::Variant &p_data);

protected:
    static void _bind_methods();

private:
    SorvicCore::Matchmaking::AuthenticationValues values;
};

VARIANT_ENUM_CAST(KestroAuthValues::AuthType);
