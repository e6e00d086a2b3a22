// A room's scene table as another player's master writes it: entries of sequence and path bytes
// handed to the singleton's scene handler, as the simulation core reports them. Paths that are not
// scenes of this project are refused; a known scene loads, unloads and reloads; nothing may fail
// unsafely or keep growing.

#include "src/kestro.h"
#include "src/kestro_scene_handler.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node.hpp>

#include <cstddef>
#include <cstdint>

namespace
{
// A table of a few short paths; longer inputs add nothing but time.
constexpr size_t MaxInput = 4096;

Kestro *boot()
{
    static kestro_standin::Host *host = new kestro_standin::Host();
    host->project_settings().set_setting("kestro/debug/log_level", 0);
    host->load(&kestro_init);
    host->start();
    kestro_standin::register_scene("res://a.tscn", [] { return memnew(godot::Node); });
    kestro_standin::register_scene("res://levels/b.scn", [] { return nullptr; }); // fails to build
    return Kestro::get_singleton();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    static Kestro *kestro = boot();
    if (p_size > MaxInput || kestro == nullptr) {
        return 0;
    }
    KestroSceneHandler *handler = kestro->get_scene_handler();
    // Each entry: two bytes of sequence, one byte of length, then that many path bytes.
    size_t at = 0;
    while (at + 3 <= p_size) {
        const uint32_t sequence = static_cast<uint32_t>(p_data[at]) | static_cast<uint32_t>(p_data[at + 1]) << 8;
        size_t length = p_data[at + 2];
        at += 3;
        if (length > p_size - at) {
            length = p_size - at;
        }
        handler->on_scene_change(sequence, length ? p_data + at : nullptr, length);
        at += length;
        kestro_standin::flush_deferred_calls();
    }
    // One slot per entry at most.
    if (handler->get_loaded_sequences().size() > p_size / 3) {
        __builtin_trap();
    }
    handler->unload_all_scenes();
    kestro_standin::flush_deferred_calls();
    kestro_standin::Host::current()->tree()->flush();
    kestro_standin::clear_capture();
    return 0;
}
