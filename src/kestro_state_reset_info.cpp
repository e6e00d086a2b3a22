/*
 * Registers a reset reason that scripts can read as an enum of three choices but cannot assign,
 * since the property names no setter.
 */
#include "src/kestro_state_reset_info.h"

using namespace godot;

void KestroStateResetInfo::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("get_reason"), &KestroStateResetInfo::get_reason);
    ADD_PROPERTY(PropertyInfo(Variant::INT, "reason", PROPERTY_HINT_ENUM, "Remote Received,Prediction Reset,State Override"),
                 "", "get_reason");
    BIND_ENUM_CONSTANT(REASON_REMOTE_RECEIVED);
    BIND_ENUM_CONSTANT(REASON_PREDICTION_RESET);
    BIND_ENUM_CONSTANT(REASON_STATE_OVERRIDE);
}
