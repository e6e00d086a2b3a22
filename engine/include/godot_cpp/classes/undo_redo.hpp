#pragma once

#include <godot_cpp/classes/object.hpp>

namespace godot
{
// Stand-in: only the merge modes; the editor's history lives in EditorUndoRedoManager.
class UndoRedo : public Object
{
    GDCLASS(UndoRedo, Object)

public:
    enum MergeMode { MERGE_DISABLE = 0, MERGE_ENDS = 1, MERGE_ALL = 2 };

protected:
    static void _bind_methods() {}
};
} // namespace godot

VARIANT_ENUM_CAST(godot::UndoRedo::MergeMode);
