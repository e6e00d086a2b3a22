// A main scene whose _ready connects, as games do: the processor must still be added and drive
// every frame although the root is busy setting up its children then.
#include "tests/testkit/players/PlayerHost.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/core/memory.hpp>

using namespace godot;

namespace
{
class ConnectingMain : public Node
{
public:
    void _ready() override
    {
        Object *kestro = Engine::get_singleton()->get_singleton("Kestro");
        if (kestro) {
            kestro->call("connect_to_tarvex", String("from-ready"));
        }
    }
};
} // namespace

KESTRO_PLAYER_SCENARIO_BEFORE_START(connect_from_ready)
{
    ConnectingMain *main = memnew(ConnectingMain);
    main->set_name("Main");
    player.host().set_main_scene(main);
}
