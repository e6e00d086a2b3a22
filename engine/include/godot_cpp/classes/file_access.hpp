#pragma once

#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/defs.hpp>

#include <cstdio>

namespace godot
{
// Files under "res://", "user://" or absolute paths of the machine.
class FileAccess : public RefCounted
{
    GDCLASS(FileAccess, RefCounted)

public:
    enum ModeFlags { READ = 1, WRITE = 2, READ_WRITE = 3, WRITE_READ = 7 };
    ~FileAccess() override;
    static Ref<FileAccess> open(const String &p_path, ModeFlags p_flags);
    static bool file_exists(const String &p_path);
    static String get_file_as_string(const String &p_path);
    void store_string(const String &p_string);
    // OK unless the last operation failed.
    Error get_error() const { return error; }
    void flush();
    void close();

protected:
    static void _bind_methods() {}

private:
    std::FILE *file = nullptr;
    Error error = OK;
};
} // namespace godot
