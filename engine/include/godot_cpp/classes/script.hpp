#pragma once

#include <godot_cpp/classes/resource.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace godot
{
// A script: its member variables (name, type, usage) and "new", which makes an object carrying them.
class Script : public Resource
{
    GDCLASS(Script, Resource)

public:
    TypedArray<Dictionary> get_script_property_list() const { return properties.duplicate(); }
    // Stand-in: the members as the script declares them; each entry has "name", "type" and "usage".
    void _standin_set_script_property_list(const TypedArray<Dictionary> &p_properties);
    // Stand-in: the member's place in the declared list, -1 for none (one hash lookup, as the engine's).
    // Inline: every get and set of an object with a script asks it.
    int32_t _standin_member_index(const StringName &p_name) const
    {
        // The list is shared with the caller, who may still add to it: read again when it grew.
        if (members_read != static_cast<size_t>(properties.size()) || member_table.empty()) {
            read_members();
        }
        const size_t mask = member_table.size() - 1;
        for (size_t at = p_name.hash() & mask;; at = (at + 1) & mask) {
            const int32_t index = member_table[at];
            if (index < 0 || member_names[static_cast<size_t>(index)] == p_name) {
                return index;
            }
        }
    }
    // Stand-in: changes whenever the places were read anew (after _standin_member_index); objects keep
    // their values at the places of one layout.
    uint64_t _standin_member_layout() const { return member_layout; }

    // The methods' RPC settings, as the engine reports a script's rpc annotations: method name to a
    // Dictionary with "rpc_mode", "transfer_mode", "call_local" and "channel".
    Variant get_rpc_config() const { return rpc_config; }
    // Stand-in: what get_rpc_config answers (any Variant, so tests can hand over a non-dictionary).
    void _standin_set_rpc_config(const Variant &p_config) { rpc_config = p_config; }
    // Stand-in: a script method with a fixed argument count; objects carrying the script answer it
    // through call, callv and has_method, and refuse other counts as the engine does.
    using MethodBody = std::function<Variant(Object *p_self, const Array &p_args)>;
    void _standin_add_method(const StringName &p_name, int p_argument_count, MethodBody p_body);
    struct ScriptMethod {
        StringName name;
        int argument_count = 0;
        MethodBody body;
    };
    const ScriptMethod *_standin_find_method(const StringName &p_name) const;

protected:
    static void _bind_methods();

private:
    Variant instantiate(const Variant **p_args, GDExtensionInt p_argcount, GDExtensionCallError &r_error);
    TypedArray<Dictionary> properties;
    void read_members() const;
    // The members' names by place, read once from the list, and an open-addressed table of places by
    // name hash (-1 free): looked up on every get and set by name.
    mutable std::vector<StringName> member_names;
    mutable std::vector<int32_t> member_table;
    mutable size_t members_read = 0;
    mutable uint64_t member_layout = 0;
    Variant rpc_config;
    std::vector<ScriptMethod> methods;
};
} // namespace godot
