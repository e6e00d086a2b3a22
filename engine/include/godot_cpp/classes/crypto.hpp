/*
 * Declares a reference-counted source of random bytes; the caller passes the number wanted.
 */
#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
class Crypto : public RefCounted
{
    GDCLASS(Crypto, RefCounted)

public:
    PackedByteArray generate_random_bytes(int32_t p_size);

protected:
    static void _bind_methods() {}
};
} // namespace godot
