#include "demo/debugger_stats_flow.h"

#include "src/kestro.h"
#include "src/kestro_client_subscriptions.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"
#include "src/register_types.h"
#include "tests/bridge/in_process_room.h"

#include "simulation/Client.h"
#include "simulation/Log.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <cstdio>
#include <memory>
#include <string>

using namespace godot;

// The room's internals the main job reaches: the room is joined without the matchmaker the frame
// driver asks first, so the driver is told it is in the room.
struct KestroMatchmakerTestAccess {
    static void set_state(KestroMatchmaker &p_matchmaker, KestroMatchmaker::State p_state) { p_matchmaker.state = p_state; }
};

struct KestroTestAccess {
    static void install(Kestro &p_kestro, std::unique_ptr<KestroCore::Client> p_client)
    {
        p_kestro.client = std::move(p_client);
        p_kestro._setup_callbacks();
    }
    static void frame(Kestro &p_kestro, double p_delta)
    {
        if (!p_kestro.matchmaker) {
            p_kestro.matchmaker = std::make_unique<KestroMatchmaker>();
        }
        KestroMatchmakerTestAccess::set_state(*p_kestro.matchmaker, KestroMatchmaker::State::InRoom);
        p_kestro.processing = true;
        p_kestro._process_frame(p_delta);
    }
    static void end(Kestro &p_kestro) { p_kestro._cleanup_room(); }
};

namespace
{
// Takes every root: a node with a replicator, filed in the registry.
class DemoSpawner : public KestroSpawner
{
    GDCLASS(DemoSpawner, KestroSpawner)

public:
    bool _on_remote_object_created(KestroCore::ObjectRoot *p_root) override
    {
        Kestro *kestro = Kestro::get_singleton();
        Node *node = memnew(Node);
        node->set_name(String("Crate") + String::num_int64(int64_t(p_root->id.counter)));
        KestroReplicator *replicator = memnew(KestroReplicator);
        node->add_child(replicator);
        get_parent()->add_child(node);
        kestro->register_replicator(replicator);
        kestro->get_object_registry()->add(node->get_instance_id(), p_root->id);
        replicator->bind_kestro_object(p_root);
        return true;
    }

protected:
    static void _bind_methods() {}
};

std::string text(const Variant &p_value) { return p_value.stringify().utf8().get_data(); }
} // namespace

int run_debugger_stats_flow()
{
    int reports = 0;
    bool shaped = true;
    {
        kestro_standin::Host host;
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        if (!host.load(&kestro_init)) {
            std::printf("  FAILED: the extension did not load\n");
            return 1;
        }
        host.start();
        ClassDB::register_class<DemoSpawner>();
        KestroCore::GlobalLogger().SetMask(0);
        Kestro *kestro = Kestro::get_singleton();
        kestro->set_app_id("demo"); // the one-time set-up: capture and monitors
        EngineDebugger *debugger = EngineDebugger::get_singleton();
        debugger->set_active(true);
        Array window;
        window.push_back(1.0);
        debugger->deliver("kestro:set_window", window);

        bridge_test::InProcessRoom room(11);
        room.set_property("kestro_config", R"({"ClientSendRate":30,"RoomSendRate":30})");
        KestroCore::SessionSlice &other_session = room.add_player(1);
        KestroCore::SessionSlice &own_session = room.add_player(2);
        auto other = std::move(std::get<std::unique_ptr<KestroCore::Client>>(KestroCore::Client::Create(other_session)));
        KestroTestAccess::install(*kestro, std::move(std::get<std::unique_ptr<KestroCore::Client>>(KestroCore::Client::Create(own_session))));
        room.join(1);
        room.join(2);
        other->Start();
        kestro->get_client()->Start();

        DemoSpawner *spawner = memnew(DemoSpawner);
        host.tree()->get_root()->add_child(spawner);
        kestro->register_spawner(spawner);
        KestroCore::ObjectRoot *moving = nullptr;
        for (int i = 0; i < 3; ++i) {
            moving = other->CreateObject(4, KestroCore::TypeRef{7, 4}, nullptr, 0, 0, KestroCore::ObjectOwnerModes::Transaction, 0, 0, {});
        }

        const double delta = 1.0 / 60.0;
        for (int frame = 0; frame < 3 * 60 + 1; ++frame) {
            moving->words[0] = frame; // one of them keeps changing
            other->UpdateServiceOnly();
            other->UpdateFrameEnd();
            room.advance(delta);
            other->UpdateFrameBegin(delta);
            KestroTestAccess::frame(*kestro, delta);
            host.step(0.0);
            for (const EngineDebugger::Message &message : debugger->sent()) {
                ++reports;
                const Array &data = message.data;
                shaped = shaped && data.size() == 7;
                std::printf("  player %s at %.2f s: %s master=%s rtt=%.1f ms replicators=%s sent=%s received=%s\n",
                            text(data[0]).c_str(), (frame + 1) * delta, text(message.message).c_str(), text(data[1]).c_str(),
                            double(data[2]), text(data[3]).c_str(), text(data[5]).c_str(), text(data[6]).c_str());
                const Array entries = data[4];
                for (int64_t e = 0; e < entries.size(); ++e) {
                    const Dictionary entry = entries[e];
                    std::printf("    %s owner=%s auth=%s words=%s sent_bps=%.0f recv_bps=%.0f\n", text(entry["path"]).c_str(),
                                text(entry["owner"]).c_str(), text(entry["auth"]).c_str(), text(entry["words"]).c_str(),
                                double(entry["sent_bps"]), double(entry["recv_bps"]));
                }
            }
            debugger->clear_sent();
        }
        for (int32_t i = host.tree()->get_root()->get_child_count() - 1; i >= 0; --i) {
            if (KestroReplicator *replicator = Kestro::replicator_of(host.tree()->get_root()->get_child(i))) {
                replicator->unbind_kestro_object();
                kestro->unregister_replicator(replicator);
            }
        }
        kestro->unregister_spawner(spawner);
        KestroTestAccess::end(*kestro);
        other.reset();
        host.stop();
    }
    if (reports != 3 || !shaped) {
        std::printf("  FAILED: %d report(s), expected three of seven elements\n", reports);
        return 1;
    }
    return 0;
}
