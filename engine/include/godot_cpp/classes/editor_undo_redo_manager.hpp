#pragma once

#include <godot_cpp/classes/undo_redo.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>

#include <vector>

namespace godot
{
// Stand-in: one history of actions, each a list of calls recorded by object id, method name and
// arguments copied when recorded, so later changes of the caller's values do not reach them.
class EditorUndoRedoManager : public Object
{
    GDCLASS(EditorUndoRedoManager, Object)

public:
    void create_action(const String &p_name, UndoRedo::MergeMode p_merge_mode = UndoRedo::MERGE_DISABLE,
                       Object *p_custom_context = nullptr, bool p_backward_undo_ops = false);
    void commit_action(bool p_execute = true);
    bool is_committing_action() const { return committing; }
    template <typename... Args>
    void add_do_method(Object *p_object, const StringName &p_method, const Args &...p_args)
    {
        Array arguments;
        (arguments.push_back(Variant(p_args)), ...);
        record(true, p_object, p_method, arguments);
    }
    template <typename... Args>
    void add_undo_method(Object *p_object, const StringName &p_method, const Args &...p_args)
    {
        Array arguments;
        (arguments.push_back(Variant(p_args)), ...);
        record(false, p_object, p_method, arguments);
    }

    // Stand-in: the history, its cursor and a readable account of it.
    bool _standin_undo();
    bool _standin_redo();
    // Names of the actions done and not undone, oldest first.
    PackedStringArray _standin_history() const;
    int _standin_action_count() const { return int(actions.size()); }
    // "name: do Class.method(args); ...; undo ..." for one action.
    String _standin_describe(int p_index) const;
    uint64_t _standin_context(int p_index) const;
    void _standin_clear();

protected:
    static void _bind_methods() {}

private:
    struct Call {
        uint64_t object_id = 0;
        String object_class;
        StringName method;
        Array arguments;
    };
    struct Action {
        String name;
        uint64_t context = 0;
        bool backward_undo = false;
        std::vector<Call> done;
        std::vector<Call> undone;
    };
    void record(bool p_do, Object *p_object, const StringName &p_method, const Array &p_arguments);
    static void run(const std::vector<Call> &p_calls, bool p_reverse);

    std::vector<Action> actions;
    size_t cursor = 0; // actions before it are done
    bool open = false;
    bool committing = false;
    Action pending;
};
} // namespace godot
