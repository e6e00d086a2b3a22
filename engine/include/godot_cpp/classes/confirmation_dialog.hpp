/*
 * Adds nothing of its own; text, confirm and cancel come from AcceptDialog.
 */
#pragma once

#include <godot_cpp/classes/accept_dialog.hpp>

namespace godot
{
class ConfirmationDialog : public AcceptDialog
{
    GDCLASS(ConfirmationDialog, AcceptDialog)

protected:
    static void _bind_methods() {}
};
} // namespace godot
