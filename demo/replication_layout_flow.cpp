#include "demo/replication_layout_flow.h"

#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_sync.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/rigid_body3d.hpp>

#include <cstdio>

using namespace godot;

namespace Kestro::Demo
{
    int runReplicationLayoutFlow()
    {
        kestro_standin::Host host;
        if (!host.load(&kestro_init))
        {
            std::printf("  FAILED: the extension did not load on the stand-in\n");
            return 1;
        }
        host.start();
        int result = 0;
        {
            RigidBody3D* body = memnew(RigidBody3D);
            body->set_name("Crate");
            body->set_position(Vector3(1.5f, 2.0f, -3.25f));
            body->set_linear_velocity(Vector3(0.0f, -9.8f, 0.0f));
            body->set_sleeping(true);
            KestroReplicator* replicator = memnew(KestroReplicator);
            body->add_child(replicator);
            Ref<KestroReplicationConfig> config;
            config.instantiate();
            config->add_property(NodePath(":linear_damp"));
            replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
            replicator->set_replication_config(config);
            // The body enters the tree last, when mode and configuration are already set, so the
            // replicator meets its complete setup on entering.
            host.tree()->get_root()->add_child(body);

            std::printf("  word layout of %s (%s):\n", String(body->get_name()).utf8().get_data(),
                        body->get_class().utf8().get_data());
            KestroStateSync const& sync = replicator->get_state_sync();
            bool sleepShown = false;
            for (KestroStateSync::Slot const& slot : sync.get_slots())
            {
                // The sleep words have no slot of their own in this list, so their line is put in
                // before the first configured slot, between the built-in words up to 11 and the
                // entry at 14.
                if (!slot.is_builtin && !sleepShown)
                {
                    std::printf("    words 12..13  sleeping, freeze\n");
                    sleepShown = true;
                }
                std::printf("    words %2d..%2d  %-18s %s\n", slot.word_offset, slot.word_offset + slot.word_count - 1,
                            String(slot.path).utf8().get_data(),
                            Variant::get_type_name(static_cast<Variant::Type>(slot.type)).utf8().get_data());
            }
            std::printf("    word  %2d     spawn time\n", sync.get_spawn_word());
            std::printf("  interpolation mode on entering the tree: %d (forecast)\n",
                        static_cast<int>(replicator->get_root_interpolation_mode()));

            PackedByteArray const bytes = replicator->get_state_sync().capture_initial_state(nullptr);
            std::printf("  first words (%d):", static_cast<int>(bytes.size() / 4));
            for (int64_t i = 0; i + 3 < bytes.size(); i += 4)
            {
                // Joins four bytes with the lowest first: 00 00 C0 3F becomes 3FC00000, the float
                // 1.5. The casts come before the shifts so that a high byte is not shifted into
                // the sign bit of an int.
                uint32_t const word = uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
                                      uint32_t(bytes[i + 3]) << 24;
                std::printf("%s%08X", (i / 4) % 8 == 0 ? "\n    " : " ", word);
            }
            std::printf("\n");

            // The slot count is tested first, which guards the accesses to slots 3 and 4. The
            // sizes agree with each other: 16 words of 4 bytes are 64 bytes, with the spawn word
            // last at 15.
            bool const layoutOk = sync.get_slots().size() == 5 && sync.get_slots()[3].word_offset == 9 &&
                                  sync.get_slots()[4].word_offset == 14 && sync.get_spawn_word() == 15 &&
                                  replicator->compute_word_count() == 16 && bytes.size() == 64;
            if (!layoutOk)
            {
                std::printf("  FAILED: the rigid body's layout is not the expected one\n");
                result = 1;
            }
            // Deleting the body also frees the replicator, which is its child. It has to happen
            // before the host stops, and sync must not be used afterwards, as it refers into the
            // replicator.
            memdelete(body);
        }
        host.stop();
        return result;
    }
} // namespace Kestro::Demo
