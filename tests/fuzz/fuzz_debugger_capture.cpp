// Any message and any Array through the "kestro" debugger capture, as the editor's side of the
// debugger channel could send them: the window stays one of its three values, and the report
// built afterwards has its seven elements.
#include "src/kestro.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace godot;

namespace
{
// Turns the input into values front to back. The position never passes the size, so the
// subtraction in text() cannot wrap.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    // Past the end this yields zeros, which value() turns into a null Variant, so nesting stops
    // when the input runs out.
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t bits()
    {
        uint64_t out = 0;
        for (int i = 0; i < 8; ++i) {
            // The first byte ends up highest: seven zero bytes and then 5 give 5, while a lone
            // last byte 1 gives 1 shifted left by 56.
            out = out << 8 | byte();
        }
        return out;
    }
    double number()
    {
        const uint64_t bits = this->bits();
        double value;
        // Copying the bit pattern lets NaN, infinities and denormals through as well as ordinary
        // numbers.
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    String text()
    {
        const size_t length = byte() % 24;
        // A length byte of 30 asks for 6 bytes; with only 2 left, 2 are taken.
        const size_t take = length < size - at ? length : size - at;
        String out = String::utf8(reinterpret_cast<const char *>(data + at), static_cast<int64_t>(take));
        at += take;
        return out;
    }
    Variant value(int p_depth)
    {
        switch (byte() % 8) {
        case 0:
            return Variant();
        case 1:
            return (byte() & 1) != 0;
        case 2:
            return static_cast<int64_t>(bits());
        case 3:
            return number();
        case 4:
            return text();
        case 5: {
            Array inner;
            // Up to three elements, each one level deeper. At depth 4 the count byte is still
            // consumed but the array stays empty, which bounds the recursion.
            for (int n = byte() % 4; n > 0 && p_depth < 4; --n) {
                inner.push_back(value(p_depth + 1));
            }
            return inner;
        }
        case 6: {
            Dictionary inner;
            inner[text()] = p_depth < 4 ? value(p_depth + 1) : Variant();
            return inner;
        }
        default:
            return PackedByteArray();
        }
    }
};

Kestro *boot()
{
    static kestro_standin::Host host;
    // Set before the load so that initialization already sees this log level.
    host.project_settings().set_setting("kestro/debug/log_level", 0);
    if (!host.load(&kestro_init)) {
        __builtin_trap();
    }
    host.start();
    Kestro::get_singleton()->set_app_id("fuzz");
    EngineDebugger::get_singleton()->set_active(true);
    return Kestro::get_singleton();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    // Booted once per process, so a window set by one input is still in force for the next.
    static Kestro *kestro = boot();
    Reader in{p_data, p_size};
    // Mostly the handled name, sometimes anything.
    const String name = (in.byte() & 3) != 0 ? String("set_window") : in.text();
    Array data;
    // At most four arguments, fewer if the input ends first.
    for (int n = in.byte() % 5; n > 0 && in.more(); --n) {
        data.push_back(in.value(0));
    }
    kestro_standin::clear_capture(); // the stand-in keeps every report; the engine would not
    EngineDebugger::get_singleton()->deliver("kestro:" + name, data);
    const double window = kestro->get_stats_window();
    // Exact comparison works because all three values are exact in binary; a NaN would trap too.
    if (window != 0.5 && window != 1.0 && window != 2.0) {
        __builtin_trap();
    }
    // Checked after every message, whether or not it was handled.
    if (kestro->_build_stats_report().size() != 7) {
        __builtin_trap();
    }
    return 0;
}
