/*
 * Drives a sending and a receiving Node2D through 91 frames and checks that the receiver's
 * smoothed position catches up. In each frame the sender moves, its replicator writes the words,
 * the receiver's object is given them, and the receiver's replicator reads them and takes one
 * smoothing step. A DemoRoom serves as the network view for both, so it is installed before the
 * replicators are bound and withdrawn before it goes out of scope.
 */
#include "demo/replication_smoothing_flow.h"

#include "simulation/Objects.h"
#include "src/kestro_network_view.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_sync.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

using namespace godot;

namespace
{
    // The room as both sides see it: one clock, and only the sender may write.
    struct DemoRoom : KestroNetworkView
    {
        KestroCore::Client* get_client() const override { return nullptr; }
        double get_network_time() const override { return time; }
        bool can_modify(KestroCore::ObjectRoot const* root) const override { return root == sender; }
        bool is_owner(KestroCore::ObjectRoot const* root) const override { return root == sender; }
        double get_object_time(KestroCore::ObjectRoot const*) const override { return time; }
        void register_object(uint64_t, KestroCore::ObjectId const&) override {}
        bool find_object_id(uint64_t, KestroCore::ObjectId&) const override { return false; }
        double time = 0;
        KestroCore::ObjectRoot const* sender = nullptr;
    };

    // The nodes are raw engine pointers: root is freed by hand and takes the replicator, its
    // child, with it. The object belongs to the unique_ptr and goes when the Side leaves scope,
    // after the nodes.
    struct Side
    {
        Node2D* root = nullptr;
        KestroReplicator* replicator = nullptr;
        std::unique_ptr<KestroCore::ObjectRoot> object;
    };

    Side makeSide(Node* parent, char const* name)
    {
        Side side;
        side.root = memnew(Node2D);
        side.root->set_name(name);
        side.replicator = memnew(KestroReplicator);
        side.root->add_child(side.replicator);
        side.replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        parent->add_child(side.root);
        // The count is taken once the mode is set and the nodes are in the tree. Both sides are
        // built alike, so their objects are made for the same number of words.
        uint64_t const words = static_cast<uint64_t>(side.replicator->compute_word_count());
        side.object = std::make_unique<KestroCore::ObjectRoot>(nullptr, KestroCore::TypeRef{1, static_cast<uint32_t>(words)},
                                                               words);
        return side;
    }
} // namespace

namespace Kestro::Demo
{
    int runReplicationSmoothingFlow()
    {
        kestro_standin::Host host;
        if (!host.load(&kestro_init))
        {
            std::printf("  FAILED: the extension did not load on the stand-in\n");
            return 1;
        }
        host.start();
        DemoRoom room;
        KestroNetworkView::set(&room);
        int result = 0;
        {
            Node* scene = host.tree()->get_root();
            Side sender = makeSide(scene, "Sender");
            Side receiver = makeSide(scene, "Receiver");
            room.sender = sender.object.get();
            sender.replicator->bind_kestro_object(sender.object.get());
            receiver.replicator->bind_kestro_object(receiver.object.get());

            std::printf("  frame   sender x   receiver x (smoothed)\n");
            double const frame = 1.0 / 60.0;
            // Half a unit per frame brings the sender to x = 30 at frame 60. Frames 61 to 90 leave
            // it there, which gives the smoothing half a second to close the gap.
            for (int i = 0; i <= 90; ++i)
            {
                room.time = i * frame;
                // The body moves for one second at 30 units a second, then stops.
                if (i <= 60)
                    sender.root->set_position(Vector2(0.5f * static_cast<float>(i), 0.0f));
                sender.replicator->sync_outbound();
                receiver.object->words = sender.object->words;
                // Set by hand, since this room has no client that could deliver the words.
                receiver.object->updatedByPlugin = true;
                receiver.replicator->sync_inbound(i == 0);
                receiver.replicator->get_state_sync().step_root_smoothing(frame);
                if (i % 10 == 0)
                    std::printf("  %5d   %8.3f   %8.3f\n", i, sender.root->get_position().x, receiver.root->get_position().x);
            }
            float const gap = std::fabs(sender.root->get_position().x - receiver.root->get_position().x);
            std::printf("  gap after the sender stopped for half a second: %.4f\n", gap);
            // The limit equals one frame of motion. Written as a negated less-than, the test also
            // fails a NaN gap, which gap >= 0.5f would let pass.
            if (!(gap < 0.5f))
            {
                std::printf("  FAILED: the receiver did not converge on the sender\n");
                result = 1;
            }
            // Unbinding comes first, while the replicators and the objects they are bound to still
            // exist.
            sender.replicator->unbind_kestro_object();
            receiver.replicator->unbind_kestro_object();
            memdelete(sender.root);
            memdelete(receiver.root);
        }
        KestroNetworkView::set(nullptr);
        host.stop();
        return result;
    }
} // namespace Kestro::Demo
