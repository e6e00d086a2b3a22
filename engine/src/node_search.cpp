// The stand-in's searches of the node tree, text splitting and matching, colours as HTML text,
// theme overrides and the scene tree's timers.
#include "internal.hpp"

#include <godot_cpp/classes/control.hpp>
#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/rich_text_label.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/scene_tree_timer.hpp>
#include <godot_cpp/classes/theme.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>

#include <cmath>

namespace godot
{
namespace
{
// Takes the text first and the pattern second. A '*' either stands for nothing or swallows one
// character and stays in place, so "a*" matches both "a" and "abc". The test of *p_text keeps the
// walk from passing the end of the text.
bool glob(const char32_t *p_text, const char32_t *p_pattern)
{
    if (*p_pattern == 0) {
        return *p_text == 0;
    }
    if (*p_pattern == U'*') {
        return glob(p_text, p_pattern + 1) || (*p_text && glob(p_text + 1, p_pattern));
    }
    if (*p_text && (*p_pattern == U'?' || *p_pattern == *p_text)) {
        return glob(p_text + 1, p_pattern + 1);
    }
    return false;
}

} // namespace

bool String::match(const String &p_expression) const { return glob(ptr(), p_expression.ptr()); }

// Passes an empty delimiter, which yields the whole string as the single part.
PackedStringArray String::split() const { return split(String()); }

PackedStringArray String::split(const String &p_delimiter, bool p_allow_empty, int64_t p_maxsplit) const
{
    PackedStringArray parts;
    if (p_delimiter.is_empty()) {
        parts.push_back(*this);
        return parts;
    }
    int64_t from = 0;
    while (true) {
        // A limit of 0 or less means no limit. Once enough parts are kept the search is skipped
        // and the remainder becomes the last part: "a,b,c,d" with a limit of 2 gives "a", "b" and
        // "c,d". Dropped empty parts do not count towards the limit.
        const int64_t at = (p_maxsplit > 0 && parts.size() >= p_maxsplit) ? -1 : find(p_delimiter, from);
        const String part = substr(from, at < 0 ? -1 : at - from);
        if (p_allow_empty || !part.is_empty()) {
            parts.push_back(part);
        }
        if (at < 0) {
            break;
        }
        from = at + p_delimiter.length();
    }
    return parts;
}

String Color::to_html(bool p_with_alpha) const
{
    auto hex = [](float p_channel) {
        // Rounds, then clamps, as channels may lie outside 0 to 1: 0.5 gives 127.5, rounded to 128
        // and written "80"; 1.2 gives 306, held at 255 and written "ff".
        long v = std::lround(double(p_channel) * 255.0);
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        static const char digits[] = "0123456789abcdef";
        const char text[3] = {digits[v >> 4], digits[v & 15], 0};
        return String(text);
    };
    String out = hex(r) + hex(g) + hex(b);
    if (p_with_alpha) {
        out += hex(a);
    }
    return out;
}

// (Owners are not checked here, as this stand-in's callers build trees without them.)
Node *Node::find_child(const String &p_pattern, bool p_recursive, bool) const
{
    // Gathers every match and takes the first in tree order; the empty type accepts any class.
    const TypedArray<Node> found = find_children(p_pattern, String(), p_recursive, false);
    return found.is_empty() ? nullptr : Object::cast_to<Node>(static_cast<Object *>(found[0]));
}

// A later call for the same name replaces the font, so a name has at most one entry.
void Control::add_theme_font_override(const StringName &p_name, const Ref<Font> &p_font)
{
    for (auto &entry : font_overrides) {
        if (entry.first == p_name) {
            entry.second = p_font;
            return;
        }
    }
    font_overrides.emplace_back(p_name, p_font);
}

void Control::add_theme_font_size_override(const StringName &p_name, int32_t p_font_size)
{
    for (auto &entry : font_size_overrides) {
        if (entry.first == p_name) {
            entry.second = p_font_size;
            return;
        }
    }
    font_size_overrides.emplace_back(p_name, p_font_size);
}

Ref<Font> Control::_standin_font_override(const StringName &p_name) const
{
    for (const auto &entry : font_overrides) {
        if (entry.first == p_name) {
            return entry.second;
        }
    }
    return Ref<Font>();
}

// Returns -1 for a name without an override, so a caller can tell it from a stored size.
int32_t Control::_standin_font_size_override(const StringName &p_name) const
{
    for (const auto &entry : font_size_overrides) {
        if (entry.first == p_name) {
            return entry.second;
        }
    }
    return -1;
}

void SceneTreeTimer::_bind_methods() { ADD_SIGNAL(MethodInfo("timeout")); }

// Only the time is used; the three flags have no effect. The tree keeps a reference until the
// timer runs out.
Ref<SceneTreeTimer> SceneTree::create_timer(double p_time_sec, bool, bool, bool)
{
    Ref<SceneTreeTimer> timer;
    timer.instantiate();
    timer->set_time_left(p_time_sec);
    timers.push_back(timer);
    return timer;
}

void SceneTree::process_timers(double p_delta)
{
    // Timers made by a timeout handler start with the next frame.
    std::vector<Ref<SceneTreeTimer>> current;
    // Swapped out first, because a timeout handler may call create_timer and append to the list
    // while this loop runs.
    current.swap(timers);
    for (Ref<SceneTreeTimer> &timer : current) {
        const double left = timer->get_time_left() - p_delta;
        // With 0.5 left and steps of 0.2, the third step falls below zero, so the time is held at
        // 0 and timeout is sent.
        timer->set_time_left(left > 0 ? left : 0);
        if (left <= 0) {
            // A finished timer is not put back, so it fires once and the tree lets go of it.
            timer->emit_signal("timeout");
        } else {
            timers.push_back(timer);
        }
    }
}
} // namespace godot

namespace kestro_standin::detail
{
// A class missing from the registry is reported by _standin_check_class when an object of it is
// checked.
void register_theme_classes()
{
    using namespace godot;
    ClassDB::register_engine_class<SceneTreeTimer>(); // Font: with the rendering classes
    ClassDB::register_engine_class<Theme>();
    ClassDB::register_engine_class<RichTextLabel>();
}
} // namespace kestro_standin::detail
