#pragma once

#include <godot_cpp/classes/wrapped.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/core/property_info.hpp>
#include <godot_cpp/templates/list.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace godot
{
class Script;
class RefCounted;

class Object : public Wrapped
{
    friend class ClassDB;

public:
    enum ConnectFlags {
        CONNECT_DEFERRED = 1,
        CONNECT_PERSIST = 2,
        CONNECT_ONE_SHOT = 4,
        CONNECT_REFERENCE_COUNTED = 8,
    };
    static constexpr int NOTIFICATION_POSTINITIALIZE = 0;
    static constexpr int NOTIFICATION_PREDELETE = 1;

    Object();
    ~Object() override;
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    static const StringName &get_class_static()
    {
        static const StringName name("Object");
        return name;
    }
    static const StringName &get_parent_class_static()
    {
        static const StringName none;
        return none;
    }
    virtual String get_class() const { return "Object"; }
    bool is_class(const String &p_class) const;
    // Stand-in: the class's registered name, without building a string.
    virtual const StringName &_standin_class_name() const { return get_class_static(); }
    uint64_t get_instance_id() const { return instance_id; }

    template <typename T>
    static T *cast_to(Object *p_object)
    {
        return dynamic_cast<T *>(p_object);
    }
    template <typename T>
    static const T *cast_to(const Object *p_object)
    {
        return dynamic_cast<const T *>(p_object);
    }

    Error connect(const StringName &p_signal, const Callable &p_callable, uint32_t p_flags = 0);
    void disconnect(const StringName &p_signal, const Callable &p_callable);
    bool is_connected(const StringName &p_signal, const Callable &p_callable) const;
    bool has_connections(const StringName &p_signal) const;
    bool has_signal(const StringName &p_signal) const;
    void add_user_signal(const String &p_signal, const Array &p_arguments = Array());
    // Copies: a caller may disconnect while walking them.
    TypedArray<Dictionary> get_signal_list() const;
    TypedArray<Dictionary> get_signal_connection_list(const StringName &p_signal) const;

    template <typename... Args>
    Error emit_signal(const StringName &p_signal, const Args &...p_args)
    {
        if constexpr (sizeof...(Args) == 0) {
            return emit_signalp(p_signal, nullptr, 0);
        } else {
            // The arguments live on the stack for the emission, as the engine's do. A number or a
            // flag holds nothing to release, so only the other arguments are destroyed afterwards.
            struct Arguments {
                alignas(Variant) unsigned char storage[sizeof...(Args)][sizeof(Variant)];
                const Variant *pointers[sizeof...(Args)];
                explicit Arguments(const Args &...p_values)
                {
                    size_t i = 0;
                    ((pointers[i] = new (storage[i]) Variant(p_values), ++i), ...);
                }
                ~Arguments()
                {
                    size_t i = 0;
                    ((holds_nothing<Args>() ? void() : pointers[i]->~Variant(), ++i), ...);
                }
                Arguments(const Arguments &) = delete;
                Arguments &operator=(const Arguments &) = delete;
            } arguments(p_args...);
            return emit_signalp(p_signal, arguments.pointers, static_cast<int>(sizeof...(Args)));
        }
    }
    Error emit_signalp(const StringName &p_signal, const Variant **p_args, int p_argcount);
    // Arguments whose Variant owns nothing: numbers, flags and enumerations.
    template <typename T>
    static constexpr bool holds_nothing()
    {
        return std::is_arithmetic_v<T> || std::is_enum_v<T>;
    }

    template <typename... Args>
    Variant call(const StringName &p_method, const Args &...p_args)
    {
        Array arguments;
        (arguments.push_back(Variant(p_args)), ...);
        return callv(p_method, arguments);
    }
    Variant callv(const StringName &p_method, const Array &p_arguments);
    Variant callp(const StringName &p_method, const Variant **p_args, int p_argcount, GDExtensionCallError &r_error);
    template <typename... Args>
    Variant call_deferred(const StringName &p_method, const Args &...p_args)
    {
        Array arguments;
        (arguments.push_back(Variant(p_args)), ...);
        Callable(this, p_method).call_deferredv(arguments);
        return Variant();
    }
    bool has_method(const StringName &p_method) const;

    // A class's own _set/_get first (base classes before derived ones), then bound properties.
    void set(const StringName &p_property, const Variant &p_value);
    Variant get(const StringName &p_property) const;
    // The first subname names the property, the rest walk into its value (":transform:origin:x").
    void set_indexed(const NodePath &p_property_path, const Variant &p_value);
    Variant get_indexed(const NodePath &p_property_path) const;
    // Per class from the base down: a category entry, the bound properties (groups included), then
    // the class's _get_property_list; each entry is passed through _validate_property.
    TypedArray<Dictionary> get_property_list() const;
    bool property_can_revert(const StringName &p_name) const;
    Variant property_get_revert(const StringName &p_name) const;
    void notify_property_list_changed();
    // Stand-in: how often notify_property_list_changed ran.
    int _standin_property_list_changes() const { return property_list_changes; }

    // The attached script (a Script resource) or null. Its members become properties of the object.
    Variant get_script() const { return script; }
    void set_script(const Variant &p_script);

    void notification(int p_what, bool p_reversed = false) { _notificationv(p_what, p_reversed); }
    bool is_queued_for_deletion() const { return queued_for_deletion; }
    // Named values of an object, as the engine's metadata.
    void set_meta(const StringName &p_name, const Variant &p_value);
    Variant get_meta(const StringName &p_name, const Variant &p_default = Variant()) const;
    bool has_meta(const StringName &p_name) const;
    // While blocked, emitting a signal calls nobody.
    void set_block_signals(bool p_enable) { signals_blocked = p_enable; }
    bool is_blocking_signals() const { return signals_blocked; }
    // Stand-in: what an object undoes right before its destructor runs (a node leaves its tree).
    virtual void _standin_predelete_cleanup() {}
    Object *_standin_as_object() override { return this; }
    // Whether the class or a base declares _notification: creation dispatches nothing otherwise.
    static bool _standin_notifies() { return false; }
    // Whether the object is reference counted, as the engine knows it from the class, not by RTTI.
    RefCounted *_standin_as_ref_counted() { return ref_counted_self; }

protected:
    static void _bind_methods();
    static void (*_get_bind_methods())() { return &Object::_bind_methods; }
    static void (Object::*_get_notification())(int) { return &Object::_notification; }
    void _notification(int) {}

    // Property hooks a class may declare with these signatures; GDCLASS chains them.
    bool _set(const StringName &, const Variant &) { return false; }
    bool _get(const StringName &, Variant &) const { return false; }
    void _get_property_list(List<PropertyInfo> *) const {}
    bool _property_can_revert(const StringName &) const { return false; }
    bool _property_get_revert(const StringName &, Variant &) const { return false; }
    void _validate_property(PropertyInfo &) const {}
    static bool (Object::*_get_set())(const StringName &, const Variant &) { return &Object::_set; }
    static bool (Object::*_get_get())(const StringName &, Variant &) const { return &Object::_get; }
    static void (Object::*_get_get_property_list())(List<PropertyInfo> *) const { return &Object::_get_property_list; }
    static bool (Object::*_get_property_can_revert())(const StringName &) const { return &Object::_property_can_revert; }
    static bool (Object::*_get_property_get_revert())(const StringName &, Variant &) const
    {
        return &Object::_property_get_revert;
    }
    static void (Object::*_get_validate_property())(PropertyInfo &) const { return &Object::_validate_property; }
    virtual bool _setv(const StringName &, const Variant &) { return false; }
    virtual bool _getv(const StringName &, Variant &) const { return false; }
    virtual void _get_property_listv(List<PropertyInfo> *p_list) const;
    virtual bool _property_can_revertv(const StringName &) const { return false; }
    virtual bool _property_get_revertv(const StringName &, Variant &) const { return false; }
    virtual void _validate_propertyv(PropertyInfo &) const {}
    // Category, bound properties and own list of one class.
    void _standin_class_properties(const StringName &p_class, List<PropertyInfo> *p_list) const;
    // Members of the attached script.
    bool _standin_script_set(const StringName &p_name, const Variant &p_value);
    bool _standin_script_get(const StringName &p_name, Variant &r_value) const;
    // The member's value (a nil one while it was never set); null when the script declares no such member.
    const Variant *_standin_script_member(const StringName &p_name) const;
    // Moves the members' values to their places under the script's current layout.
    void _standin_script_realign();
    void _standin_script_properties(List<PropertyInfo> *p_list) const;
    // Methods of the attached script: true when the script has the method (the call then ran, or was
    // refused through r_error).
    bool _standin_script_call(const StringName &p_method, const Variant **p_args, int p_argcount, Variant &r_result,
                              GDExtensionCallError &r_error);
    bool _standin_script_has_method(const StringName &p_method) const;
    virtual void _notificationv(int p_what, bool /*p_reversed*/)
    {
        (void)p_what;
    }
    bool queued_for_deletion = false;
    // Set by RefCounted's constructor: the object as one, known without a virtual call.
    RefCounted *ref_counted_self = nullptr;

private:
    struct Connection {
        Callable callable;
        uint32_t flags = 0;
    };
    // Emissions in progress share the list instead of copying it: a handler may connect, disconnect
    // or free the emitter while it runs, and a change made then copies the list first, so each
    // emission walks the connections it began with.
    class ConnectionList
    {
        // One count beside the connections (a packed array's buffer): holding the list for an
        // emission costs one increment.
        using Shared = kestro_standin::PackedBuffer<Connection>;

    public:
        // The connections as they were when the hold was taken, kept while it lives.
        class Hold
        {
        public:
            explicit Hold(Shared *p_shared) : shared(p_shared) { kestro_standin::acquire_packed(shared); }
            ~Hold() { kestro_standin::release_packed(shared); }
            Hold(const Hold &) = delete;
            Hold &operator=(const Hold &) = delete;
            explicit operator bool() const { return shared != nullptr; }
            const Connection *begin() const { return shared ? shared->values.data() : nullptr; }
            const Connection *end() const { return shared ? shared->values.data() + shared->values.size() : nullptr; }

        private:
            Shared *shared;
        };

        ConnectionList() = default;
        ConnectionList(const ConnectionList &p_other) : items(p_other.items) { kestro_standin::acquire_packed(items); }
        ConnectionList(ConnectionList &&p_other) noexcept : items(p_other.items) { p_other.items = nullptr; }
        ConnectionList &operator=(ConnectionList p_other) noexcept
        {
            std::swap(items, p_other.items);
            return *this;
        }
        ~ConnectionList() { kestro_standin::release_packed(items); }

        const Connection *begin() const { return items ? items->values.data() : nullptr; }
        const Connection *end() const { return items ? items->values.data() + items->values.size() : nullptr; }
        bool empty() const { return !items || items->values.empty(); }
        Hold share() const { return Hold(items); }
        std::vector<Connection> &edit() { return kestro_standin::own_packed(items); }

    private:
        Shared *items = nullptr;
    };
    struct SignalSlot {
        StringName name;
        ConnectionList connections;
    };
    SignalSlot *find_slot(const StringName &p_signal);
    const SignalSlot *find_slot(const StringName &p_signal) const;
    Variant emit_signal_vararg(const Variant **p_args, GDExtensionInt p_argcount, GDExtensionCallError &r_error);

    uint64_t instance_id = 0;
    // The class's registry record, looked up again after any change of the registry.
    mutable const void *class_record = nullptr;
    mutable uint64_t class_record_generation = 0;
    int property_list_changes = 0;
    Variant script;
    // The script's object, kept alive by the reference above: members are found without a lookup by id.
    const Script *script_object = nullptr;
    // The script members' values at their places under script_values_layout, and those of members the
    // script no longer declares.
    std::vector<std::pair<StringName, Variant>> script_values;
    std::vector<std::pair<StringName, Variant>> script_orphans;
    uint64_t script_values_layout = 0;
    std::vector<SignalSlot> slots;
    std::vector<Dictionary> user_signals;
    std::vector<std::pair<StringName, Variant>> metadata;
    bool signals_blocked = false;
};
} // namespace godot
