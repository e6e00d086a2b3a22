// The stand-in's text form of a resource, as the engine saves one: every property of the object's
// list with STORAGE usage, in list order, as "name = value"; loading calls set() line by line.
#pragma once

#include <godot_cpp/classes/object.hpp>

namespace kestro_standin
{
godot::String save_resource_text(const godot::Object &p_resource);
// Lines it cannot read are reported and skipped; ERR_PARSE_ERROR when there was any.
godot::Error load_resource_text(godot::Object &p_resource, const godot::String &p_text);
// One value in the text form (null, bool, int, float, "string", &"name", NodePath("...")).
godot::String value_to_text(const godot::Variant &p_value);
bool text_to_value(const godot::String &p_text, godot::Variant &r_value);
} // namespace kestro_standin
