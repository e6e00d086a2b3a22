/*
 * Lists a folder and removes files by path. A listing runs from open() through list_dir_begin()
 * and repeated get_next() to list_dir_end(); current_is_dir() describes the entry that get_next()
 * returned last.
 */
#pragma once

#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/ref_counted.hpp>

#include <string>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/defs.hpp>

namespace godot
{
class DirAccess : public RefCounted
{
    GDCLASS(DirAccess, RefCounted)

public:
    ~DirAccess() override;
    static Error remove_absolute(const String &p_path);
    static Ref<DirAccess> open(const String &p_path);
    Error list_dir_begin();
    String get_next();
    bool current_is_dir() const { return current_dir; }
    void list_dir_end();

protected:
    static void _bind_methods() {}

private:
    std::string folder;
    // An untyped handle, so the header needs no platform directory type.
    void *listing = nullptr;
    bool current_dir = false;
};
} // namespace godot
