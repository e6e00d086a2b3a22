/*
 * Keeps the dialog's mode, access and folder as plain values and lets a test play the user's part
 * by choosing a folder, which reaches listeners as a signal.
 */
#pragma once

#include <godot_cpp/classes/confirmation_dialog.hpp>

namespace godot
{
class FileDialog : public ConfirmationDialog
{
    GDCLASS(FileDialog, ConfirmationDialog)

public:
    enum FileMode { FILE_MODE_OPEN_FILE = 0, FILE_MODE_OPEN_FILES = 1, FILE_MODE_OPEN_DIR = 2, FILE_MODE_OPEN_ANY = 3, FILE_MODE_SAVE_FILE = 4 };
    enum Access { ACCESS_RESOURCES = 0, ACCESS_USERDATA = 1, ACCESS_FILESYSTEM = 2 };
    void set_file_mode(FileMode p_mode) { file_mode = p_mode; }
    FileMode get_file_mode() const { return file_mode; }
    void set_access(Access p_access) { access = p_access; }
    Access get_access() const { return access; }
    void set_current_dir(const String &p_dir) { current_dir = p_dir; }
    String get_current_dir() const { return current_dir; }
    // Stand-in: the user chooses a folder.
    void _standin_choose_dir(const String &p_dir)
    {
        // Hiding comes first, so a handler that shows the dialog again is not undone by a hide
        // after it returns.
        hide();
        // The folder travels only as the signal's argument: current_dir keeps its old value, and
        // file_mode is not consulted.
        emit_signal("dir_selected", p_dir);
    }

protected:
    static void _bind_methods();

private:
    FileMode file_mode = FILE_MODE_SAVE_FILE;
    Access access = ACCESS_RESOURCES;
    String current_dir;
};
} // namespace godot
