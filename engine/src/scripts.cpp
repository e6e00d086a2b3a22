// Scripts and their members on objects, the resource loader's table, and the global class list.
#include "internal.hpp"

#include <atomic>

#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>

namespace kestro_standin::detail
{
// ResourceLoader::get_singleton hands this out unchecked, so callers get null before
// create_resource_loader and after destroy_resource_loader.
godot::ResourceLoader *resource_loader_singleton = nullptr;
void create_resource_loader()
{
    using namespace godot;
    resource_loader_singleton = memnew(ResourceLoader);
}
void destroy_resource_loader()
{
    // Registered scenes are dropped first, while the loader still exists.
    kestro_standin::clear_scenes();
    godot::memdelete(resource_loader_singleton);
    // Reset so that get_singleton gives null afterwards and not a pointer to the freed loader.
    resource_loader_singleton = nullptr;
}
} // namespace kestro_standin::detail

namespace godot
{
namespace
{
// An object of another class comes out as null, which set_script takes to mean that no script is
// attached.
const Script *script_of(const Variant &p_script) { return Object::cast_to<Script>(static_cast<Object *>(p_script)); }
} // namespace

// Every call rereads the list and so takes a new layout number, even when the list is unchanged.
// Objects that hold values under the old number have to realign before they look up by place.
void Script::_standin_set_script_property_list(const TypedArray<Dictionary> &p_properties)
{
    properties = p_properties;
    read_members();
}

// Builds an open-addressing hash table from member name to index in properties. member_names runs
// parallel to properties, and a slot of -1 is empty.
void Script::read_members() const
{
    // Layouts are unique across scripts, so values kept under another script's never match.
    static std::atomic<uint64_t> layouts{0};
    // fetch_add returns the old value, so the first layout is 1 and 0 stays free for set_script to
    // mean "no layout". Only uniqueness matters here, so relaxed ordering is enough.
    member_layout = layouts.fetch_add(1, std::memory_order_relaxed) + 1;
    member_names.clear();
    const Variant name_key("name");
    const int64_t count = properties.size();
    size_t capacity = 8;
    // The capacity stays a power of two, so the mask works as a modulo, and at least twice the
    // count, so a probe meets an empty slot. Four members fit in 8; five need 10 and get 16.
    while (capacity < static_cast<size_t>(count) * 2) {
        capacity *= 2;
    }
    member_table.assign(capacity, -1);
    const size_t mask = capacity - 1;
    for (int64_t i = 0; i < count; ++i) {
        // An entry without a name key is kept under an empty name, so that later members keep the
        // same index as in properties.
        const StringName name(Dictionary(properties[i]).get(name_key, String()));
        member_names.push_back(name);
        // The first of equal names holds the place.
        size_t at = name.hash() & mask;
        // Linear probing: slots held by other names are stepped over, wrapping at the end, until
        // an empty slot or the same name turns up.
        while (member_table[at] >= 0 && member_names[static_cast<size_t>(member_table[at])] != name) {
            at = (at + 1) & mask;
        }
        if (member_table[at] < 0) {
            member_table[at] = static_cast<int32_t>(i);
        }
    }
    members_read = static_cast<size_t>(count);
}

// Adding a name again replaces its argument count and body in place, so names stay unique within
// the script.
void Script::_standin_add_method(const StringName &p_name, int p_argument_count, MethodBody p_body)
{
    for (ScriptMethod &method : methods) {
        if (method.name == p_name) {
            method.argument_count = p_argument_count;
            method.body = std::move(p_body);
            return;
        }
    }
    methods.push_back(ScriptMethod{p_name, p_argument_count, std::move(p_body)});
}

// The result points into methods, so it must not be kept across a call to _standin_add_method,
// which may move or overwrite the entry.
const Script::ScriptMethod *Script::_standin_find_method(const StringName &p_name) const
{
    for (const ScriptMethod &method : methods) {
        if (method.name == p_name) {
            return &method;
        }
    }
    return nullptr;
}

bool Object::_standin_script_has_method(const StringName &p_method) const
{
    const Script *own = script_object;
    return own && own->_standin_find_method(p_method);
}

// False means that there is no such script method, so the caller may look elsewhere. A wrong
// argument count still returns true, because the method was found, and the failure is reported
// through r_error.
bool Object::_standin_script_call(const StringName &p_method, const Variant **p_args, int p_argcount, Variant &r_result,
                                  GDExtensionCallError &r_error)
{
    const Script *own = script_object;
    const Script::ScriptMethod *method = own ? own->_standin_find_method(p_method) : nullptr;
    if (!method) {
        return false;
    }
    if (p_argcount != method->argument_count) {
        r_error.error = p_argcount > method->argument_count ? GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS
                                                            : GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS;
        r_error.expected = method->argument_count;
        return true;
    }
    Array arguments;
    for (int i = 0; i < p_argcount; ++i) {
        arguments.push_back(*p_args[i]);
    }
    // The script is held while its method runs: the method may detach it.
    const Variant keep = script;
    // The body is copied because the running method may call _standin_add_method, which can
    // overwrite or move the entry that method points to. An empty body yields nil.
    const Script::MethodBody body = method->body;
    r_result = body ? body(this, arguments) : Variant();
    return true;
}

void Script::_bind_methods()
{
    // Bound as vararg, so "new" takes whatever arguments it is given; instantiate ignores them.
    ClassDB::bind_vararg_method(METHOD_FLAGS_DEFAULT, "new", &Script::instantiate, MethodInfo("new"));
    ClassDB::bind_method(D_METHOD("get_script_property_list"), &Script::get_script_property_list);
}

// The new object is a plain RefCounted with this script attached, and the returned Variant carries
// the reference to it.
Variant Script::instantiate(const Variant **, GDExtensionInt, GDExtensionCallError &)
{
    RefCounted *object = memnew(RefCounted);
    object->set_script(this);
    return Variant(object);
}

// Attaching a script, even the same one again, discards all member values, including those set
// aside. A value that is not a script detaches the current one.
void Object::set_script(const Variant &p_script)
{
    script_object = script_of(p_script);
    script = script_object ? p_script : Variant();
    script_values.clear();
    script_orphans.clear();
    // Layout numbers start at 1, so 0 matches no list that has been read.
    script_values_layout = 0;
    notify_property_list_changed();
}

// Values sit at their member's place under one layout of the script's list (an unnamed entry: never
// set), so a lookup asks no names. When the list was read anew, the values move to their new places;
// those of members no longer declared wait aside until a list declares them again.
void Object::_standin_script_realign()
{
    // Needs an attached script. Everything is moved out before the vectors are cleared, orphans
    // included, so a member that is declared again gets its old value back.
    std::vector<std::pair<StringName, Variant>> kept;
    kept.reserve(script_values.size() + script_orphans.size());
    for (auto *from : {&script_values, &script_orphans}) {
        for (auto &entry : *from) {
            if (!entry.first.is_empty()) {
                kept.push_back(std::move(entry));
            }
        }
    }
    script_values.clear();
    script_orphans.clear();
    for (auto &entry : kept) {
        // If the list goes from a, b to b, c, the value of b moves from place 1 to place 0 and
        // that of a becomes an orphan.
        const int32_t place = script_object->_standin_member_index(entry.first);
        if (place < 0) {
            script_orphans.push_back(std::move(entry));
            continue;
        }
        // The vector grows only as far as the highest place that holds a value; the gaps get empty
        // names, which mark them as not set.
        if (static_cast<size_t>(place) >= script_values.size()) {
            script_values.resize(static_cast<size_t>(place) + 1);
        }
        script_values[static_cast<size_t>(place)] = std::move(entry);
    }
    script_values_layout = script_object->_standin_member_layout();
}

// _standin_script_set, _standin_script_member and _standin_script_get sit beside Object::get and
// set, which inline them.

void Object::_standin_script_properties(List<PropertyInfo> *p_list) const
{
    const Script *own = script_object;
    if (!own) {
        return;
    }
    const TypedArray<Dictionary> members = own->get_script_property_list();
    for (int64_t i = 0; i < members.size(); ++i) {
        const Dictionary member = members[i];
        // Missing keys fall back to type 0, which is nil, an empty name and the default usage.
        p_list->push_back(PropertyInfo(static_cast<Variant::Type>(int64_t(member.get("type", 0))),
                                       StringName(member.get("name", "")), PROPERTY_HINT_NONE, "",
                                       static_cast<uint32_t>(int64_t(member.get("usage", PROPERTY_USAGE_DEFAULT)))));
    }
}

// ---- the resource loader ----

ResourceLoader *ResourceLoader::get_singleton() { return kestro_standin::detail::resource_loader_singleton; }

// Placed resources win over registered scenes of the same path. p_cache_mode matters only to
// scenes, and an empty type hint accepts any class.
Ref<Resource> ResourceLoader::load(const String &p_path, const String &p_type_hint, CacheMode p_cache_mode)
{
    const auto found = resources.find(p_path);
    if (found == resources.end()) {
        if (Ref<Resource> scene = kestro_standin::detail::load_registered_scene(p_path, p_cache_mode); scene.is_valid()) {
            return scene;
        }
        ERR_FAIL_V_MSG(Ref<Resource>(), "Failed loading resource: " + p_path + ".");
    }
    if (!p_type_hint.is_empty() && !found->second->is_class(p_type_hint)) {
        ERR_FAIL_V_MSG(Ref<Resource>(), "Resource at '" + p_path + "' is not a " + p_type_hint + ".");
    }
    return found->second;
}

// Asks the same two sources as load, but loads no scene to find out.
bool ResourceLoader::exists(const String &p_path, const String &) const
{
    return resources.count(p_path) != 0 || kestro_standin::detail::scene_registered(p_path);
}

// Placing at a path already in use replaces the earlier resource. The path is also written into
// the resource, so both sides agree on it.
void ResourceLoader::_standin_place(const String &p_path, const Ref<Resource> &p_resource)
{
    resources[p_path] = p_resource;
    if (p_resource.is_valid()) {
        p_resource->set_path(p_path);
    }
}
} // namespace godot
