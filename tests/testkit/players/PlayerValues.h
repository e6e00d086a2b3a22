// Values in the player host's command lines: what a test writes and what the host prints back.
//   null  true  false  12  -3  2.5  1e-3  "text with \"quotes\""  bare-word
//   [1, "a", [2]]  {"key": 1}  V2(1, 2)  V3(1, 2, 3)  ^"Body/Child" (a NodePath)
#pragma once

#include <godot_cpp/variant/variant.hpp>

#include <string>
#include <vector>

namespace kestro_player
{
// Splits a line into values; false with the reason in r_error when a value is malformed.
bool parse_values(const std::string &p_text, std::vector<godot::Variant> &r_values, std::string &r_error);
// One line of text: the engine's own text form, with line breaks escaped.
std::string format_value(const godot::Variant &p_value);
std::string one_line(const std::string &p_text);
} // namespace kestro_player
