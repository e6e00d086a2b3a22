/*
 * Implements objects with their signals, properties and calls by name, the callables that refer to
 * them, the class registry and the captured error reports. A call by name goes to the object's
 * script first and then up the class chain in the registry; signals reach their targets through
 * callables, at once or through the deferred queue in state(). Objects are referred to by instance
 * id, looked up in object_table, so a freed target is noticed. Classes must be registered before
 * their methods, properties and signals are added, and a registry change raises a generation
 * number that renews cached class records.
 */
#include "internal.hpp"

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>

#include <algorithm>
#include <unordered_map>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

namespace kestro_standin::detail
{
// constinit has it initialised at compile time, so it is ready even for an Object made while other
// globals are still being set up.
constinit ObjectTable object_table;

uint32_t ObjectTable::grow()
{
    // A new slot's index must fit in SLOT_BITS bits; at the limit the process stops instead of
    // handing out an index that does not fit.
    if (slots.size() >= (size_t(1) << SLOT_BITS)) {
        std::fprintf(stderr, "stand-in: more than %zu live objects\n", slots.size());
        std::abort();
    }
    slots.emplace_back();
    return static_cast<uint32_t>(slots.size() - 1);
}

State &state()
{
    // Built on first use, which makes it usable from other files' initialisers. The environment is
    // read only then, so later changes to the variable have no effect.
    static State instance = [] {
        State s;
        // Only the variable's presence counts, not its value.
        s.echo = std::getenv("KESTRO_STANDIN_ECHO") != nullptr;
        return s;
    }();
    return instance;
}

// The result is copied into a std::string, so it outlives the temporary UTF-8 buffer.
std::string utf8(const godot::String &p_text) { return p_text.utf8().get_data(); }
} // namespace kestro_standin::detail

using kestro_standin::detail::state;

namespace godot
{
// ---- error reports ----

namespace
{
// The common end of all the error functions below. Reports pile up in state().errors until
// clear_capture, and are also printed when echo is on.
void record_error(const char *p_function, const char *p_file, int p_line, const std::string &p_error,
                  const std::string &p_message, bool p_warning)
{
    kestro_standin::ErrorReport report;
    // Null becomes an empty string, since building a std::string from a null pointer is undefined.
    report.function = p_function ? p_function : "";
    report.file = p_file ? p_file : "";
    report.line = p_line;
    report.error = p_error;
    report.message = p_message;
    report.warning = p_warning;
    if (state().echo) {
        std::fprintf(stderr, "%s: %s%s%s\n   at: %s (%s:%d)\n", p_warning ? "WARNING" : "ERROR", p_error.c_str(),
                     p_message.empty() ? "" : " ", p_message.c_str(), report.function.c_str(), report.file.c_str(),
                     p_line);
    }
    // Moved last, because the printing above still reads the report's strings.
    state().errors.push_back(std::move(report));
}
std::string text(const char *p_text) { return p_text ? p_text : ""; }
} // namespace

// The overloads differ only in whether the error and message come as C strings or as String; each
// turns them into std::string and passes them on. The unnamed flag is ignored.
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error, bool, bool p_is_warning)
{
    record_error(p_function, p_file, p_line, text(p_error), "", p_is_warning);
}
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error, bool, bool p_is_warning)
{
    record_error(p_function, p_file, p_line, kestro_standin::detail::utf8(p_error), "", p_is_warning);
}
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error, const char *p_message,
                      bool, bool p_is_warning)
{
    record_error(p_function, p_file, p_line, text(p_error), text(p_message), p_is_warning);
}
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error,
                      const char *p_message, bool, bool p_is_warning)
{
    record_error(p_function, p_file, p_line, kestro_standin::detail::utf8(p_error), text(p_message), p_is_warning);
}
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error,
                      const String &p_message, bool, bool p_is_warning)
{
    record_error(p_function, p_file, p_line, text(p_error), kestro_standin::detail::utf8(p_message), p_is_warning);
}
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error,
                      const String &p_message, bool, bool p_is_warning)
{
    record_error(p_function, p_file, p_line, kestro_standin::detail::utf8(p_error),
                 kestro_standin::detail::utf8(p_message), p_is_warning);
}
// Writes the expression and its value for both index and size: "i" with 5 and "n" with 3 give
// "Index i = 5 is out of bounds (n = 3)."
void _err_print_index_error(const char *p_function, const char *p_file, int p_line, int64_t p_index, int64_t p_size,
                            const char *p_index_str, const char *p_size_str, const char *p_message, bool, bool)
{
    const std::string error = "Index " + text(p_index_str) + " = " + std::to_string(p_index) + " is out of bounds (" +
                              text(p_size_str) + " = " + std::to_string(p_size) + ").";
    record_error(p_function, p_file, p_line, error, text(p_message), false);
}

// ---- objects ----

Object *ObjectDB::get_instance(uint64_t p_object_id) { return kestro_standin::detail::object_table.get(p_object_id); }

// Raised by every change of the class registry: class records and parent links are renewed then.
uint64_t _standin_registry_generation = 1;

// Looks up the object's class once and notes the result in r_check. The notifies flag is stored
// even when there is no object to check.
void _standin_check_class(Wrapped *p_object, _StandinClassCheck &r_check, bool p_notifies)
{
    r_check.notifies = p_notifies;
    Object *object = p_object ? p_object->_standin_as_object() : nullptr;
    if (!object) {
        return;
    }
    // The registration check is the stand-in's own; the engine creates registered classes only.
    if (ClassDB::get_class_info(object->_standin_class_name())) {
        // Records which state of the registry the check was made against. An unregistered class
        // leaves this field as it was and records an error.
        r_check.registered_at = _standin_registry_generation;
    } else {
        _err_print_error(FUNCTION_STR, __FILE__, __LINE__,
                         "Class '" + object->get_class() + "' was created without being registered.");
    }
}

// Runs while the object is still whole, so notifications and overrides reach the derived class.
// The true asks for reversed order, derived class before base.
void _standin_predelete(Object *p_object)
{
    if (p_object) {
        p_object->notification(Object::NOTIFICATION_PREDELETE, true);
        // After the notification, so its handler still finds a node in its place in the tree.
        p_object->_standin_predelete_cleanup();
    }
}

// The id exists from the base constructor on, so derived constructors can already use it.
Object::Object() : instance_id(kestro_standin::detail::object_table.add(this)) {}

// Base destructors run last, so the id still resolves while the derived destructors run.
Object::~Object() { kestro_standin::detail::object_table.remove(instance_id); }

void Object::_bind_methods()
{
    // Bound as vararg because the number of arguments depends on the signal; only the name is
    // fixed.
    ClassDB::bind_vararg_method(METHOD_FLAGS_DEFAULT, "emit_signal", &Object::emit_signal_vararg,
                                MethodInfo("emit_signal", PropertyInfo(Variant::STRING_NAME, "signal")));
    ClassDB::bind_method(D_METHOD("get_class"), &Object::get_class);
    ClassDB::bind_method(D_METHOD("get_instance_id"), &Object::get_instance_id);
    ClassDB::bind_method(D_METHOD("is_class", "class"), &Object::is_class);
    ClassDB::bind_method(D_METHOD("has_signal", "signal"), &Object::has_signal);
    ClassDB::bind_method(D_METHOD("get_signal_list"), &Object::get_signal_list);
    ClassDB::bind_method(D_METHOD("get_signal_connection_list", "signal"), &Object::get_signal_connection_list);
    ClassDB::bind_method(D_METHOD("connect", "signal", "callable", "flags"), &Object::connect, DEFVAL(0));
    ClassDB::bind_method(D_METHOD("disconnect", "signal", "callable"), &Object::disconnect);
    ClassDB::bind_method(D_METHOD("is_connected", "signal", "callable"), &Object::is_connected);
    ClassDB::bind_method(D_METHOD("has_connections", "signal"), &Object::has_connections);
    ADD_SIGNAL(MethodInfo("script_changed"));
    ADD_SIGNAL(MethodInfo("property_list_changed"));
}


// Null means that the signal has had no connection on this object, not that the signal is unknown.
// The pointer leads into the slots vector and goes stale when connect adds a slot.
Object::SignalSlot *Object::find_slot(const StringName &p_signal)
{
    for (SignalSlot &slot : slots) {
        if (slot.name == p_signal) {
            return &slot;
        }
    }
    return nullptr;
}

const Object::SignalSlot *Object::find_slot(const StringName &p_signal) const
{
    return const_cast<Object *>(this)->find_slot(p_signal);
}

// Looks at the signals of the whole class chain first, then at those added to this one object.
bool Object::has_signal(const StringName &p_signal) const
{
    std::vector<MethodInfo> signals;
    ClassDB::get_signals(_standin_class_name(), signals);
    for (const MethodInfo &signal : signals) {
        if (signal.name == p_signal) {
            return true;
        }
    }
    for (const Dictionary &signal : user_signals) {
        if (StringName(signal["name"]) == p_signal) {
            return true;
        }
    }
    return false;
}

void Object::add_user_signal(const String &p_signal, const Array &p_arguments)
{
    ERR_FAIL_COND_MSG(p_signal.is_empty(), "Signal name cannot be empty.");
    // has_signal covers class signals too, so a user signal cannot hide one declared by the class.
    ERR_FAIL_COND_MSG(has_signal(p_signal), "User signal already exists: " + p_signal + ".");
    Dictionary signal;
    signal["name"] = p_signal;
    signal["args"] = p_arguments;
    user_signals.push_back(signal);
}

// Class signals are built anew from the registry, nearest class first, followed by this object's
// user signals.
TypedArray<Dictionary> Object::get_signal_list() const
{
    std::vector<MethodInfo> signals;
    ClassDB::get_signals(_standin_class_name(), signals);
    TypedArray<Dictionary> list;
    for (const MethodInfo &signal : signals) {
        Dictionary entry;
        entry["name"] = signal.name;
        Array args;
        for (const PropertyInfo &argument : signal.arguments) {
            Dictionary arg;
            arg["name"] = argument.name;
            arg["type"] = static_cast<int64_t>(argument.type);
            arg["class_name"] = argument.class_name;
            arg["hint"] = static_cast<int64_t>(argument.hint);
            arg["hint_string"] = argument.hint_string;
            arg["usage"] = static_cast<int64_t>(argument.usage);
            args.push_back(arg);
        }
        entry["args"] = args;
        entry["default_args"] = Array();
        entry["flags"] = static_cast<int64_t>(signal.flags);
        list.push_back(entry);
    }
    for (const Dictionary &signal : user_signals) {
        // A copy, so replacing keys in the returned entry leaves the stored record alone.
        list.push_back(signal.duplicate());
    }
    return list;
}

// Leaves out connections whose target is gone, so the list may be shorter than the stored one.
TypedArray<Dictionary> Object::get_signal_connection_list(const StringName &p_signal) const
{
    TypedArray<Dictionary> list;
    if (const SignalSlot *slot = find_slot(p_signal)) {
        for (const Connection &connection : slot->connections) {
            if (!connection.callable.is_valid()) {
                continue; // its target is gone
            }
            Dictionary entry;
            entry["signal"] = p_signal;
            entry["callable"] = connection.callable;
            entry["flags"] = static_cast<int64_t>(connection.flags);
            list.push_back(entry);
        }
    }
    return list;
}

// Adds a connection after three checks: the callable is not null, the signal exists, and no equal
// callable is connected yet. Each failure records an error and returns ERR_INVALID_PARAMETER.
Error Object::connect(const StringName &p_signal, const Callable &p_callable, uint32_t p_flags)
{
    ERR_FAIL_COND_V_MSG(p_callable.is_null(), ERR_INVALID_PARAMETER,
                        "Cannot connect to '" + p_signal.str() + "': the provided callable is null.");
    if (!has_signal(p_signal)) {
        ERR_FAIL_V_MSG(ERR_INVALID_PARAMETER, "In Object of type '" + get_class() + "': Attempt to connect nonexistent signal '" +
                                                  p_signal.str() + "' to callable.");
    }
    SignalSlot *slot = find_slot(p_signal);
    if (!slot) {
        // Slots are made on the first connection to a signal and looked up by name afterwards. The
        // pointer is taken after push_back, which may move the whole vector.
        slots.push_back(SignalSlot{p_signal, {}});
        slot = &slots.back();
    }
    for (const Connection &connection : slot->connections) {
        // Uses callable equality, so two bound callables with the same target and equal arguments
        // count as the same connection.
        if (connection.callable == p_callable) {
            ERR_FAIL_V_MSG(ERR_INVALID_PARAMETER,
                           "Signal '" + p_signal.str() + "' is already connected to given callable in that object.");
        }
    }
    // Writes go through edit(), since an emission further up the stack may be holding this list
    // through share().
    slot->connections.edit().push_back(Connection{p_callable, p_flags});
    return OK;
}

void Object::disconnect(const StringName &p_signal, const Callable &p_callable)
{
    SignalSlot *slot = find_slot(p_signal);
    if (slot) {
        for (const Connection &connection : slot->connections) {
            if (connection.callable == p_callable) {
                // The position is worked out before edit(), as the reference and the loop's
                // iterators may no longer fit the list it returns. For the same reason the
                // function returns straight after the erase.
                const std::ptrdiff_t at = &connection - slot->connections.begin();
                std::vector<Connection> &connections = slot->connections.edit();
                connections.erase(connections.begin() + at);
                return;
            }
        }
    }
    // Reached both when the signal has no slot and when its slot holds no equal callable.
    ERR_FAIL_MSG("Attempt to disconnect a nonexistent connection from '" + get_class() + "'. Signal: '" + p_signal.str() + "'.");
}

bool Object::is_connected(const StringName &p_signal, const Callable &p_callable) const
{
    if (const SignalSlot *slot = find_slot(p_signal)) {
        for (const Connection &connection : slot->connections) {
            if (connection.callable == p_callable) {
                return true;
            }
        }
    }
    return false;
}

bool Object::has_connections(const StringName &p_signal) const
{
    const SignalSlot *slot = find_slot(p_signal);
    // A slot outlives its last connection, so an existing slot alone proves nothing.
    return slot && !slot->connections.empty();
}

void Object::set_meta(const StringName &p_name, const Variant &p_value)
{
    // A name has at most one entry: an existing one is overwritten in place, a new one goes to the
    // end.
    for (auto &entry : metadata) {
        if (entry.first == p_name) {
            entry.second = p_value;
            return;
        }
    }
    metadata.emplace_back(p_name, p_value);
}

// The default is returned only when the name has no entry.
Variant Object::get_meta(const StringName &p_name, const Variant &p_default) const
{
    for (const auto &entry : metadata) {
        if (entry.first == p_name) {
            return entry.second;
        }
    }
    return p_default;
}

bool Object::has_meta(const StringName &p_name) const
{
    for (const auto &entry : metadata) {
        if (entry.first == p_name) {
            return true;
        }
    }
    return false;
}

// Calls the connections in the order they were made. The result tells whether there was anything
// to emit to, not whether the handlers succeeded: blocked signals and a signal without a slot give
// ERR_UNAVAILABLE, while failing handlers are recorded as errors and the loop goes on.
Error Object::emit_signalp(const StringName &p_signal, const Variant **p_args, int p_argcount)
{
    if (signals_blocked) {
        return ERR_UNAVAILABLE;
    }
    SignalSlot *slot = find_slot(p_signal);
    if (!slot) {
        return ERR_UNAVAILABLE;
    }
    // Held for the emission: a handler may change the connections or free this object meanwhile.
    const ConnectionList::Hold connections = slot->connections.share();
    if (!connections) {
        return OK;
    }
    // Copied to a local, because a handler may free this object and the member could not be read
    // after that.
    const ObjectIDValue id = instance_id;
    for (const Connection &connection : connections) {
        // Plain connections take a short way, with the validity check and the call done in one
        // step. A target that is gone is skipped without an error; only a call that was made and
        // failed is reported.
        if (connection.flags == 0) {
            GDExtensionCallError error{};
            if (connection.callable._standin_call_if_valid(p_args, p_argcount, error) && error.error != GDEXTENSION_CALL_OK) {
                _err_print_error(FUNCTION_STR, __FILE__, __LINE__,
                                 "Error calling from signal '" + p_signal.str() + "' to callable '" +
                                     Variant(connection.callable).stringify() + "'.");
            }
            continue;
        }
        if (!connection.callable.is_valid()) {
            continue;
        }
        // A one-shot connection of an emitter that an earlier handler freed has nothing left to cut.
        if (connection.flags & CONNECT_ONE_SHOT && ObjectDB::get_instance(id) == this && is_connected(p_signal, connection.callable)) {
            // Cut before the call, so a handler that emits the same signal again does not run a
            // second time. The is_connected test covers a connection that an earlier handler has
            // already removed, for which disconnect would record an error.
            disconnect(p_signal, connection.callable);
        }
        if (connection.flags & CONNECT_DEFERRED) {
            // The argument pointers are good only during this emission, so the values are copied
            // for the later call. A connection that is both one-shot and deferred is cut now and
            // called at the flush.
            Array arguments;
            for (int i = 0; i < p_argcount; ++i) {
                arguments.push_back(*p_args[i]);
            }
            connection.callable.call_deferredv(arguments);
            continue;
        }
        GDExtensionCallError error{};
        connection.callable.call_ptr(p_args, p_argcount, error);
        if (error.error != GDEXTENSION_CALL_OK) {
            _err_print_error(FUNCTION_STR, __FILE__, __LINE__,
                             "Error calling from signal '" + p_signal.str() + "' to callable '" +
                                 Variant(connection.callable).stringify() + "'.");
        }
    }
    return OK;
}

// The first argument is the signal's name and the rest are passed on: "hit" and 3 arrive with a
// count of 2 and emit "hit" with one argument.
Variant Object::emit_signal_vararg(const Variant **p_args, GDExtensionInt p_argcount, GDExtensionCallError &r_error)
{
    if (p_argcount < 1) {
        r_error.error = GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS;
        r_error.expected = 1;
        return Variant();
    }
    // The Error comes back as an integer, the form a Variant can hold.
    return static_cast<int64_t>(emit_signalp(StringName(*p_args[0]), p_args + 1, static_cast<int>(p_argcount - 1)));
}

// Tries the script first, so a script method takes precedence over a bound one of the same name.
// When the script takes the call its result stands, even if r_error reports a failure.
Variant Object::callp(const StringName &p_method, const Variant **p_args, int p_argcount, GDExtensionCallError &r_error)
{
    // Reset here, so an error left over from the caller's earlier call is not mistaken for this
    // one's.
    r_error = GDExtensionCallError{};
    Variant script_result;
    if (_standin_script_call(p_method, p_args, p_argcount, script_result, r_error)) {
        return script_result;
    }
    const MethodBind *bind = ClassDB::find_method(_standin_class_name(), p_method);
    if (!bind) {
        r_error.error = GDEXTENSION_CALL_ERROR_INVALID_METHOD;
        return Variant();
    }
    return bind->call(this, p_args, p_argcount, r_error);
}

// Calls by name with an array and turns a failure into a recorded error and a nil result. The
// pointers lead into p_arguments, which must stay unchanged during the call.
Variant Object::callv(const StringName &p_method, const Array &p_arguments)
{
    std::vector<const Variant *> pointers;
    for (int64_t i = 0; i < p_arguments.size(); ++i) {
        pointers.push_back(&p_arguments[i]);
    }
    GDExtensionCallError error{};
    Variant result = callp(p_method, pointers.data(), static_cast<int>(pointers.size()), error);
    if (error.error == GDEXTENSION_CALL_OK) {
        return result;
    }
    const String where = "'" + get_class() + "::" + p_method.str() + "'";
    switch (error.error) {
    case GDEXTENSION_CALL_OK:
        break;
    case GDEXTENSION_CALL_ERROR_INVALID_METHOD:
        ERR_FAIL_V_MSG(Variant(), "Error calling method from 'callv': " + where + ": Method not found.");
    // Both cases share the wording; expected holds the most arguments allowed in the first and the
    // fewest needed in the second.
    case GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS:
    case GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS:
        ERR_FAIL_V_MSG(Variant(), "Error calling method from 'callv': " + where + ": Method expected " +
                                      String::num_int64(error.expected) + " argument(s), but called with " +
                                      String::num_int64(p_arguments.size()) + ".");
    default:
        // The argument index counts from 0 and the message from 1.
        ERR_FAIL_V_MSG(Variant(), "Error calling method from 'callv': " + where + ": Cannot convert argument " +
                                      String::num_int64(error.argument + 1) + ".");
    }
    return result;
}

// Asks the same two places as callp, so a method reported here is one that callp can find.
bool Object::has_method(const StringName &p_method) const
{
    return _standin_script_has_method(p_method) || ClassDB::find_method(_standin_class_name(), p_method) != nullptr;
}

// Script members, beside the get and set that ask them first (inline: only this file uses them).
inline bool Object::_standin_script_set(const StringName &p_name, const Variant &p_value)
{
    const Script *own = script_object;
    // A negative index stands for both no script and no such member. The false result then lets
    // set go on to the class's own properties.
    const int32_t index = own ? own->_standin_member_index(p_name) : -1;
    if (index < 0) {
        return false;
    }
    // Values are stored by position. After a change of layout they must be moved first, or the
    // value would land in another member's place.
    if (own->_standin_member_layout() != script_values_layout) {
        _standin_script_realign();
    }
    const size_t at = static_cast<size_t>(index);
    // Grown only as members are set: setting index 2 in an empty list makes three entries, and the
    // two skipped ones keep an empty name.
    if (at >= script_values.size()) {
        script_values.resize(at + 1);
    }
    auto &entry = script_values[at];
    // The name marks the entry as set; reading treats an entry with an empty name as unset.
    if (entry.first.is_empty()) {
        entry.first = p_name;
    }
    entry.second = p_value;
    return true;
}

// Null means that the script has no such member, while a known but unset member gives a pointer to
// nil. The pointer may lead into script_values, so it must be used before that list changes.
inline const Variant *Object::_standin_script_member(const StringName &p_name) const
{
    const Script *own = script_object;
    const int32_t index = own ? own->_standin_member_index(p_name) : -1;
    if (index < 0) {
        return nullptr;
    }
    if (own->_standin_member_layout() != script_values_layout) {
        // The cast lets a read bring the stored values into the current layout, which changes
        // their places but not what the object means.
        const_cast<Object *>(this)->_standin_script_realign();
    }
    // A member never set reads as nil, found without building anything.
    static const Variant unset;
    const size_t at = static_cast<size_t>(index);
    return at < script_values.size() && !script_values[at].first.is_empty() ? &script_values[at].second : &unset;
}

// The copying form of the lookup above; r_value is left alone when the member does not exist.
bool Object::_standin_script_get(const StringName &p_name, Variant &r_value) const
{
    const Variant *member = _standin_script_member(p_name);
    if (!member) {
        return false;
    }
    r_value = *member;
    return true;
}

// Asks the script, then the object's own _setv, then the registered properties, and stops at the
// first that takes the value. An unknown property, or one without a setter, is passed over without
// an error.
void Object::set(const StringName &p_property, const Variant &p_value)
{
    if (_standin_script_set(p_property, p_value) || _setv(p_property, p_value)) {
        return;
    }
    const ClassDB::PropertyRecord *property = ClassDB::find_property(_standin_class_name(), p_property);
    if (!property || property->setter.is_empty()) {
        return;
    }
    // The setter is called by name, so a script method of that name would be used in its place.
    call(property->setter, p_value);
}

Variant Object::get(const StringName &p_property) const
{
    // A script member is copied straight into the result.
    if (const Variant *member = _standin_script_member(p_property)) {
        return *member;
    }
    // Follows the order used by set, so a property is read from the same place it was written to.
    // Nothing found, or no getter, gives nil.
    Variant own;
    if (_getv(p_property, own)) {
        return own;
    }
    const ClassDB::PropertyRecord *property = ClassDB::find_property(_standin_class_name(), p_property);
    if (!property || property->getter.is_empty()) {
        return Variant();
    }
    return const_cast<Object *>(this)->call(property->getter);
}

// ---- callables ----

bool CallableCustom::is_valid() const { return get_object() == 0 || ObjectDB::get_instance(get_object()) != nullptr; }

// Keeps the id instead of the pointer, so the object may be freed while the callable lives on; a
// null object is stored as id 0.
Callable::Callable(Object *p_object, const StringName &p_method)
    : object_id(p_object ? p_object->get_instance_id() : 0), method(p_method)
{
}

// A standard callable needs both a living object and a method of that name; a custom one decides
// for itself.
bool Callable::is_valid() const
{
    if (custom) {
        return custom->is_valid();
    }
    Object *object = get_object();
    return object && object->has_method(method);
}

Object *Callable::get_object() const
{
    return ObjectDB::get_instance(get_object_id());
}

uint64_t Callable::get_object_id() const { return custom ? custom->get_object() : object_id; }

// Returns false when no call was made. True means only that the method was called, and r_error
// tells how it went. The check comes first, so a missing target or method is not an error here.
bool Callable::call_object_if_valid(const Variant **p_arguments, int p_argcount, GDExtensionCallError &r_error) const
{
    Object *object = get_object();
    if (!object || !object->has_method(method)) {
        return false;
    }
    object->callp(method, p_arguments, p_argcount, r_error);
    return true;
}

// A target that is gone gives INSTANCE_IS_NULL. A missing method is not checked here but reported
// by callp as INVALID_METHOD.
Variant Callable::call_ptr(const Variant **p_arguments, int p_argcount, GDExtensionCallError &r_error) const
{
    r_error = GDExtensionCallError{};
    Variant result;
    if (custom) {
        if (!custom->is_valid()) {
            r_error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
            return result;
        }
        custom->call(p_arguments, p_argcount, result, r_error);
        return result;
    }
    Object *object = get_object();
    if (!object) {
        r_error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
        return result;
    }
    // One returned object on every path, so the result is built in the caller's place.
    result = object->callp(method, p_arguments, p_argcount, r_error);
    return result;
}

// Records an error and returns nil when the call fails, with a message of its own for a target
// that is gone.
Variant Callable::callv(const Array &p_arguments) const
{
    std::vector<const Variant *> pointers;
    for (int64_t i = 0; i < p_arguments.size(); ++i) {
        pointers.push_back(&p_arguments[i]);
    }
    GDExtensionCallError error{};
    Variant result = call_ptr(pointers.data(), static_cast<int>(pointers.size()), error);
    if (error.error == GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL) {
        ERR_FAIL_V_MSG(Variant(), "Attempt to call callable '" + method.str() + "' on a null instance.");
    }
    if (error.error != GDEXTENSION_CALL_OK) {
        ERR_FAIL_V_MSG(Variant(), "Error calling callable '" + method.str() + "'.");
    }
    return result;
}

// The call is only queued; flush_deferred_calls makes it later, and any error is reported then.
void Callable::call_deferredv(const Array &p_arguments) const
{
    // Values are taken now: later changes of the caller's variables do not reach the call.
    state().deferred.push_back(kestro_standin::detail::DeferredCall{*this, p_arguments.duplicate()});
}

namespace
{
// Equal to another bound callable with the same target and the same arguments, as the engine's.
class BoundCallable : public CallableCustom
{
public:
    BoundCallable(Callable p_target, Array p_arguments) : target(std::move(p_target)), arguments(std::move(p_arguments)) {}
    void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const override
    {
        // Bound arguments go after those of the call: with 2 and 3 bound, a call with 1 passes 1,
        // 2, 3.
        std::vector<const Variant *> all(p_arguments, p_arguments + p_argcount);
        for (int64_t i = 0; i < arguments.size(); ++i) {
            all.push_back(&arguments[i]);
        }
        r_return_value = target.call_ptr(all.data(), static_cast<int>(all.size()), r_call_error);
    }
    // Reports the target's object, so a lookup by object sees through the binding.
    ObjectIDValue get_object() const override { return target.get_object_id(); }
    String get_as_text() const override { return target.get_method().str() + " (bound)"; }
    // Asks the target, which also checks the method; the base class looks only at the object.
    bool is_valid() const override { return target.is_valid(); }
    bool equals(const CallableCustom &p_other) const override
    {
        // Another kind of custom callable fails the cast and so counts as unequal.
        const auto *other = dynamic_cast<const BoundCallable *>(&p_other);
        return other && other->target == target && other->arguments == arguments;
    }

private:
    Callable target;
    Array arguments;
};
} // namespace

// Bindings nest: binding 2 and then 3 to a callable and calling it with 1 passes 1 and 3 to the
// inner binding, which adds 2, so the method gets 1, 3, 2.
Callable Callable::bindv(const Array &p_arguments) const
{
    if (p_arguments.is_empty()) {
        // With nothing to bind the callable is returned unwrapped, so it still equals the
        // original.
        return *this;
    }
    // The arguments are duplicated, so later changes to the caller's array do not alter the
    // binding or its equality.
    return Callable(new BoundCallable(*this, p_arguments.duplicate()));
}

bool Callable::operator==(const Callable &p_other) const
{
    if (custom || p_other.custom) {
        // A custom callable never equals a standard one. Two custom ones are equal when they share
        // the same object or when equals says so.
        return custom && p_other.custom && (custom == p_other.custom || custom->equals(*p_other.custom));
    }
    return object_id == p_other.object_id && method == p_other.method;
}

// ---- class registry ----

namespace
{
// Owns the class records. extension_order lists extension classes as they were registered, which
// deinitialize needs to remove them backwards. Raw pointers to records are held elsewhere, in
// parent links and in objects, and are good only until the registry changes.
struct Registry {
    std::unordered_map<StringName, std::unique_ptr<ClassDB::ClassInfo>> classes;
    std::vector<StringName> extension_order;
    int next_order = 0;
};
// Built on first use, so classes can be registered from any file's initialisers.
Registry &registry()
{
    static Registry instance;
    return instance;
}
ClassDB::ClassInfo *find_info(const StringName &p_class)
{
    const auto found = registry().classes.find(p_class);
    return found == registry().classes.end() ? nullptr : found->second.get();
}

// Parent links as the names resolve now; renewed once after a change of the registry, which
// happens at start and unload only.
uint64_t linked_generation = 0;
void link_parents()
{
    // The stored generation starts at 0 and the registry's at 1, so the first call links in any
    // case; afterwards this is one comparison.
    if (linked_generation == _standin_registry_generation) {
        return;
    }
    for (auto &entry : registry().classes) {
        ClassDB::ClassInfo &info = *entry.second;
        // A parent that is not registered gives null, which ends the chain there.
        info.parent = info.parent_name.is_empty() ? nullptr : find_info(info.parent_name);
    }
    linked_generation = _standin_registry_generation;
}
} // namespace

bool Object::is_class(const String &p_class) const
{
    // The cached record may point to a class since erased, so it is looked up again whenever the
    // generation has moved.
    if (class_record_generation != _standin_registry_generation) {
        // Null for an unregistered class, for which the walk below answers false.
        class_record = find_info(_standin_class_name());
        class_record_generation = _standin_registry_generation;
    }
    return ClassDB::_standin_inherits(static_cast<const ClassDB::ClassInfo *>(class_record), p_class);
}

// The class itself counts as well as its ancestors, so an object is of its own class.
bool ClassDB::_standin_inherits(const ClassInfo *p_info, const String &p_class)
{
    link_parents();
    for (const ClassInfo *info = p_info; info; info = info->parent) {
        if (info->name.str() == p_class) {
            return true;
        }
    }
    return false;
}

// Turns each "::" into ".", so "Node::InternalMode" becomes "Node.InternalMode". Null gives an
// empty name.
StringName _gde_enum_qualified_name(const char *p_qualified)
{
    std::string name;
    for (const char *c = p_qualified; c && *c; ++c) {
        if (c[0] == ':' && c[1] == ':') {
            name.push_back('.');
            // Skips the second colon; the loop's own step skips the first.
            ++c;
        } else {
            name.push_back(*c);
        }
    }
    return StringName(name.c_str());
}

// Checks the argument count, fills in missing trailing arguments from the defaults and invokes the
// method. A vararg method gets its arguments unchecked.
Variant MethodBind::call(Object *p_object, const Variant **p_args, int p_argcount, GDExtensionCallError &r_error) const
{
    if (is_vararg) {
        return invoke(p_object, p_args, p_argcount, r_error);
    }
    const int defaults = static_cast<int>(default_arguments.size());
    if (p_argcount > argument_count) {
        r_error.error = GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS;
        r_error.expected = argument_count;
        return Variant();
    }
    // Only the arguments without a default are required: with 3 arguments and 2 defaults, at least
    // 1.
    if (p_argcount < argument_count - defaults) {
        r_error.error = GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS;
        r_error.expected = argument_count - defaults;
        return Variant();
    }
    std::vector<const Variant *> arguments(static_cast<size_t>(argument_count));
    for (int i = 0; i < argument_count; ++i) {
        // Defaults line up with the end of the argument list. With 3 arguments, 2 defaults and 1
        // value passed, i = 1 takes default 0 and i = 2 takes default 1.
        arguments[static_cast<size_t>(i)] =
            i < p_argcount ? p_args[i] : &default_arguments[static_cast<size_t>(i - (argument_count - defaults))];
    }
    return invoke(p_object, arguments.data(), argument_count, r_error);
}

// Adds a class record. The parent must be registered first and a name may be used once; either
// failure records an error and changes nothing.
bool ClassDB::register_info(const StringName &p_name, const StringName &p_parent, Object *(*p_creator)(),
                            bool p_extension, bool p_virtual, bool p_exposed, bool p_runtime, bool p_abstract)
{
    ERR_FAIL_COND_V_MSG(find_info(p_name) != nullptr, false, "Class '" + p_name.str() + "' is already registered.");
    ERR_FAIL_COND_V_MSG(!p_parent.is_empty() && find_info(p_parent) == nullptr, false,
                        "Cannot register class '" + p_name.str() + "': its parent '" + p_parent.str() +
                            "' is not registered.");
    auto info = std::make_unique<ClassInfo>();
    info->name = p_name;
    info->parent_name = p_parent;
    info->is_extension = p_extension;
    // Extension classes take the level being initialised, by which deinitialize later finds them;
    // engine classes get -1, which matches no level.
    info->level = p_extension ? state().current_level : -1;
    info->order = registry().next_order++;
    info->is_virtual = p_virtual;
    info->is_abstract = p_abstract;
    info->is_exposed = p_exposed;
    info->is_runtime = p_runtime;
    info->creator = p_creator;
    registry().classes[p_name] = std::move(info);
    // Makes parent links and the records cached in objects renew themselves on next use.
    ++_standin_registry_generation;
    if (p_extension) {
        registry().extension_order.push_back(p_name);
    }
    return true;
}

// Checks a new binding, completes it and stores it in its class. The returned pointer stays owned
// by the class record and goes with it.
MethodBind *ClassDB::bind_methodfi(MethodBind *p_bind, const MethodDefinition &p_definition, std::vector<Variant> p_defaults)
{
    // Takes ownership at once, so each early return below also frees the binding.
    std::unique_ptr<MethodBind> bind(p_bind);
    ClassInfo *info = find_info(bind->instance_class);
    ERR_FAIL_NULL_V_MSG(info, nullptr, "Class '" + bind->instance_class.str() + "' is not registered.");
    // Looks at this class only, so a derived class may bind a name its parent already has;
    // find_method then meets the derived one first.
    ERR_FAIL_COND_V_MSG(info->methods.count(p_definition.name) != 0, nullptr,
                        "Method '" + info->name.str() + "::" + p_definition.name.str() + "' is already bound.");
    if (!bind->is_vararg) {
        // Fewer names than arguments are accepted; only extra names are refused.
        ERR_FAIL_COND_V_MSG(static_cast<int>(p_definition.args.size()) > bind->argument_count, nullptr,
                            "Method '" + p_definition.name.str() + "' has more argument names than arguments.");
        ERR_FAIL_COND_V_MSG(static_cast<int>(p_defaults.size()) > bind->argument_count, nullptr,
                            "Method '" + p_definition.name.str() + "' has more defaults than arguments.");
    }
    bind->name = p_definition.name;
    bind->argument_names = p_definition.args;
    bind->default_arguments = std::move(p_defaults);
    if (bind->is_const) {
        bind->flags |= METHOD_FLAG_CONST;
    }
    if (bind->is_static) {
        bind->flags |= METHOD_FLAG_STATIC;
    }
    if (bind->is_vararg) {
        bind->flags |= METHOD_FLAG_VARARG;
    }
    // Read before the move below, which empties the local pointer.
    MethodBind *raw = bind.get();
    info->method_order.push_back(p_definition.name);
    info->methods[p_definition.name] = std::move(bind);
    return raw;
}

// A group is stored as an entry in the property list, with its prefix in the hint string. Its
// place in the list matters, since it heads the properties added after it.
void ClassDB::add_property_group(const StringName &p_class, const String &p_name, const String &p_prefix)
{
    add_property(p_class, PropertyInfo(Variant::NIL, p_name, PROPERTY_HINT_NONE, p_prefix, PROPERTY_USAGE_GROUP), "", "");
}

void ClassDB::add_property_subgroup(const StringName &p_class, const String &p_name, const String &p_prefix)
{
    add_property(p_class, PropertyInfo(Variant::NIL, p_name, PROPERTY_HINT_NONE, p_prefix, PROPERTY_USAGE_SUBGROUP), "", "");
}

void ClassDB::add_property(const StringName &p_class, const PropertyInfo &p_pinfo, const StringName &p_setter,
                           const StringName &p_getter, int)
{
    ClassInfo *info = find_info(p_class);
    ERR_FAIL_NULL_MSG(info, "Class '" + p_class.str() + "' is not registered.");
    // Groups have no accessors. For other properties the setter and getter, where named, must
    // already be bound in this class or an ancestor, so methods are bound before properties.
    if (!(p_pinfo.usage & (PROPERTY_USAGE_GROUP | PROPERTY_USAGE_SUBGROUP))) {
        ERR_FAIL_COND_MSG(!p_setter.is_empty() && !find_method(p_class, p_setter),
                          "Setter '" + p_class.str() + "::" + p_setter.str() + "' of property '" + p_pinfo.name.str() +
                              "' not found.");
        ERR_FAIL_COND_MSG(!p_getter.is_empty() && !find_method(p_class, p_getter),
                          "Getter '" + p_class.str() + "::" + p_getter.str() + "' of property '" + p_pinfo.name.str() +
                              "' not found.");
    }
    info->properties.push_back(PropertyRecord{p_pinfo, p_setter, p_getter});
}

void ClassDB::add_signal(const StringName &p_class, const MethodInfo &p_signal)
{
    ClassInfo *info = find_info(p_class);
    ERR_FAIL_NULL_MSG(info, "Class '" + p_class.str() + "' is not registered.");
    for (const MethodInfo &signal : info->signals) {
        // Only this class's own signals are compared, not those of its ancestors.
        ERR_FAIL_COND_MSG(signal.name == p_signal.name,
                          "Class '" + p_class.str() + "' already has signal '" + p_signal.name.str() + "'.");
    }
    info->signals.push_back(p_signal);
}

void ClassDB::bind_integer_constant(const StringName &p_class_name, const StringName &p_enum_name,
                                   const StringName &p_constant_name, GDExtensionInt p_constant_value, bool p_is_bitfield)
{
    ClassInfo *info = find_info(p_class_name);
    ERR_FAIL_NULL_MSG(info, "Class '" + p_class_name.str() + "' is not registered.");
    for (const ConstantInfo &constant : info->constants) {
        // Constants share one set of names per class, whichever enum they belong to.
        ERR_FAIL_COND_MSG(constant.name == p_constant_name, "Constant '" + p_constant_name.str() + "' already exists.");
    }
    info->constants.push_back(ConstantInfo{p_constant_name, p_enum_name, p_constant_value, p_is_bitfield});
}

// Removes the extension classes of one level, newest first, so a derived class goes before its
// parent.
void ClassDB::deinitialize(GDExtensionInitializationLevel p_level)
{
    auto &order = registry().extension_order;
    for (auto it = order.rbegin(); it != order.rend();) {
        ClassInfo *info = find_info(*it);
        if (info && info->level == static_cast<int>(p_level)) {
            // Frees the record together with its bound methods, so pointers from find_method into
            // this class are dead from here on.
            registry().classes.erase(*it);
            ++_standin_registry_generation;
            // A reverse iterator's base lies one past its element, hence the next(). With A, B and
            // C and the iterator at C, the erase removes C and the returned iterator, reversed,
            // stands at B.
            it = std::make_reverse_iterator(order.erase(std::next(it).base()));
        } else {
            ++it;
        }
    }
}

const ClassDB::ClassInfo *ClassDB::get_class_info(const StringName &p_class) { return find_info(p_class); }

std::vector<StringName> ClassDB::get_extension_classes() { return registry().extension_order; }

// Goes from the class up to its ancestors, so the nearest binding wins. It resolves parents by
// name and therefore needs no link_parents first, which suits the lookups made during
// registration.
const MethodBind *ClassDB::find_method(const StringName &p_class, const StringName &p_method)
{
    for (ClassInfo *info = find_info(p_class); info; info = find_info(info->parent_name)) {
        const auto found = info->methods.find(p_method);
        if (found != info->methods.end()) {
            return found->second.get();
        }
        if (info->parent_name.is_empty()) {
            break;
        }
    }
    return nullptr;
}

// Climbs the chain as find_method does, but scans each class's list in order. The pointer goes
// stale when that class gains another property.
const ClassDB::PropertyRecord *ClassDB::find_property(const StringName &p_class, const StringName &p_property)
{
    for (ClassInfo *info = find_info(p_class); info; info = find_info(info->parent_name)) {
        for (const PropertyRecord &record : info->properties) {
            if (record.info.name == p_property) {
                return &record;
            }
        }
        if (info->parent_name.is_empty()) {
            break;
        }
    }
    return nullptr;
}

// True for the class itself too, and false for a class that is not registered.
bool ClassDB::is_parent_class(const StringName &p_class, const StringName &p_parent)
{
    link_parents();
    for (const ClassInfo *info = find_info(p_class); info; info = info->parent) {
        if (info->name == p_parent) {
            return true;
        }
    }
    return false;
}

Object *ClassDB::instantiate(const StringName &p_class)
{
    ClassInfo *info = find_info(p_class);
    ERR_FAIL_NULL_V_MSG(info, nullptr, "Class '" + p_class.str() + "' is not registered.");
    // Refuses a class without a creator as well as one marked abstract.
    ERR_FAIL_COND_V_MSG(!info->creator || info->is_abstract, nullptr,
                        "Class '" + p_class.str() + "' cannot be instantiated.");
    return info->creator();
}

// Appends without clearing r_signals, the class's own signals first and then those of each
// ancestor.
void ClassDB::get_signals(const StringName &p_class, std::vector<MethodInfo> &r_signals)
{
    for (ClassInfo *info = find_info(p_class); info; info = find_info(info->parent_name)) {
        r_signals.insert(r_signals.end(), info->signals.begin(), info->signals.end());
        if (info->parent_name.is_empty()) {
            break;
        }
    }
}
} // namespace godot

namespace kestro_standin
{
// A reference to the live list: its contents change with later output and are emptied by
// clear_capture.
const std::vector<std::string> &console() { return state().console; }
const std::vector<ErrorReport> &errors() { return state().errors; }
void clear_capture()
{
    state().console.clear();
    state().errors.clear();
}
// The clock stands still unless it is set here or moved on by advance_usec.
void set_ticks_usec(uint64_t p_usec) { state().ticks_usec = p_usec; }
void advance_usec(uint64_t p_usec) { state().ticks_usec += p_usec; }
size_t deferred_call_count() { return state().deferred.size(); }
size_t live_object_count() { return detail::object_table.size(); }

void flush_deferred_calls()
{
    // Calls queued while flushing run in the same flush, in order, as in the engine.
    for (size_t i = 0; i < state().deferred.size(); ++i) {
        // Copied for the same reason: a reference into the queue could go stale during the call
        // itself.
        const detail::DeferredCall call = state().deferred[i];
        // Only standard callables are dropped quietly; a custom one goes on to callv, which
        // records an error if its target is gone.
        if (call.callable.is_standard() && !call.callable.get_object()) {
            continue; // the target was freed before the flush
        }
        call.callable.callv(call.arguments);
    }
    // Cleared only once the loop has ended, so calls added during the flush are not lost.
    state().deferred.clear();
}

// Drops all classes, the engine's included, so they must be registered again before use.
void registry_reset_for_host()
{
    godot::registry().classes.clear();
    // Objects still alive hold cached records that have just been freed; the raised generation
    // makes is_class look them up again.
    ++godot::_standin_registry_generation;
    godot::registry().extension_order.clear();
}
} // namespace kestro_standin
