#pragma once

#include "session/SorvicValue.h"

#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Conversions between engine values and session values, and between the bridge's UTF-8 texts and
// the session layer's. Nothing here fails: a value without a counterpart becomes a fixed fallback.
//
// Engine to session: bool, int, float and String have counterparts (an int that needs more than
// 32 bits is sent as a 64-bit integer, a float at 32-bit precision); every other value is sent as
// the 32-bit integer 0. Session to engine: numbers, texts, bytes, and vectors of 32-bit integers,
// 32-bit floats and texts have counterparts; every other value arrives as null; maps keep their
// string-keyed entries only. The table conversions name each key whose value was lost or narrowed
// in one engine warning, once per key and direction in the process, so a table read every frame
// does not flood the console.
namespace KestroValueConverter
{
std::u8string to_u8string(const std::string &p_text);
// A view over p_text's bytes: p_text must outlive it.
std::u8string_view to_u8string_view(const std::string &p_text);
std::u8string u8string_from_view(const char8_t *p_data, size_t p_length);
std::u8string godot_string_to_u8(const godot::String &p_text);
godot::String to_godot_string(std::u8string_view p_text);
// Up to the terminator; null gives the empty String.
godot::String cstr_to_godot_string(const char *p_text);
std::vector<std::u8string> packed_strings_to_vector(const godot::PackedStringArray &p_strings);
godot::PackedStringArray vector_to_packed_strings(const std::vector<std::u8string> &p_strings);

SorvicCore::Matchmaking::SorvicValue variant_to_sorvic_value(const godot::Variant &p_value);
// The same, warning (once per key) when the value has no session form or is narrowed.
SorvicCore::Matchmaking::SorvicValue variant_to_sorvic_value(const godot::Variant &p_value, std::u8string_view p_key);
// Nested values are never converted.
godot::Variant sorvic_value_to_variant(const SorvicCore::Matchmaking::SorvicValue &p_value);

// String keys only, in the map's order; a text met twice keeps its first place and its last value.
godot::Dictionary map_to_dictionary(const SorvicCore::Matchmaking::SorvicMap &p_map);
godot::Dictionary dictionary_to_variant(const SorvicCore::Matchmaking::SorvicDictionary &p_dictionary);
// Every key becomes its text; insert-or-assign, in the Dictionary's order.
SorvicCore::Matchmaking::SorvicMap dictionary_to_map(const godot::Dictionary &p_dictionary);
SorvicCore::Matchmaking::SorvicDictionary dictionary_to_sorvic_dictionary(const godot::Dictionary &p_dictionary);

// Tests start from a process that has reported nothing yet.
void forget_reported_losses();
} // namespace KestroValueConverter
