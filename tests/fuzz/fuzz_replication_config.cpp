// A replication configuration's stored form as resource text, loaded through the engine's set().
#include "src/kestro_replication_config.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/resource_text.hpp>

#include <godot_cpp/classes/ref.hpp>

#include <cstddef>
#include <cstdint>

using namespace godot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static kestro_standin::Host host;
    static const bool registered = [] {
        ClassDB::register_class<KestroReplicationConfig>();
        return true;
    }();
    (void)registered;
    // A configuration of the largest stored size is far below this.
    if (size > 1 << 16) {
        return 0;
    }
    Ref<KestroReplicationConfig> config;
    config.instantiate();
    kestro_standin::load_resource_text(*config, String::utf8(reinterpret_cast<const char *>(data), static_cast<int64_t>(size)));
    for (int32_t i = 0; i < config->get_property_count(); ++i) {
        config->set_property_type(i, static_cast<int32_t>(i % 40));
    }
    config->_update_word_layout();
    for (int32_t i = 0; i < config->get_property_count() && i < 64; ++i) {
        config->get_property_data(i);
    }
    // Saving walks the whole property list; a few entries exercise it and keep the runs fast.
    if (config->get_property_count() <= 64) {
        kestro_standin::save_resource_text(*config);
    }
    kestro_standin::clear_capture();
    return 0;
}
