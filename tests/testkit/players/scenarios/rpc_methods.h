// Scripts with annotated methods for the player host's networked nodes ("rpcs" setting).
#pragma once

#include "tests/testkit/players/PlayerHost.h"

#include <godot_cpp/classes/script.hpp>

namespace kestro_player
{
// A script at the spec's first entry ("res://path.gd") whose methods [name, any_peer|authority,
// call_local] take one argument and stream each call as an event.
godot::Ref<godot::Script> rpc_script(Player &p_player, const godot::Variant &p_spec);
} // namespace kestro_player
