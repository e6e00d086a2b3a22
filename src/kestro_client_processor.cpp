/*
 * Runs the singleton's frame step from whichever engine loop the project setting selects, and
 * disconnects it when this node leaves the tree. The constructor enables one loop only, so a frame
 * is not stepped twice; the notification handler looks the singleton up afresh each time.
 */
#include "src/kestro_client_processor.h"

#include "src/kestro.h"
#include "src/kestro_project_settings.h"

#include <godot_cpp/core/object.hpp>

#include <limits>

using namespace godot;

KestroClientProcessor::KestroClientProcessor()
{
    // Godot runs lower priorities first, so the smallest int32 puts this node at the front.
    constexpr int32_t first = std::numeric_limits<int32_t>::min();
    if (KestroProjectSettings::get_process_mode() == 1) {
        set_physics_process(true);
        set_physics_process_priority(first);
    } else {
        set_process(true);
        set_process_priority(first);
    }
}

void KestroClientProcessor::set_kestro(Kestro *p_kestro) { kestro_id = p_kestro ? p_kestro->get_instance_id() : 0; }

void KestroClientProcessor::_notification(int p_what)
{
    Kestro *kestro = Object::cast_to<Kestro>(ObjectDB::get_instance(kestro_id));
    if (kestro == nullptr) {
        return;
    }
    switch (p_what) {
    case NOTIFICATION_EXIT_TREE:
        kestro->disconnect_from_tarvex();
        break;
    case NOTIFICATION_PHYSICS_PROCESS:
        kestro->_process_frame(get_physics_process_delta_time());
        break;
    case NOTIFICATION_PROCESS:
        kestro->_process_frame(get_process_delta_time());
        break;
    default:
        break;
    }
}

void KestroClientProcessor::_bind_methods() {}
