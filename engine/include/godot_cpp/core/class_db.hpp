// Class registry with real dynamic dispatch: registered classes with their parents and the level
// they were registered at, bound methods (typed, static and vararg) with defaults, properties,
// signals and integer constants. Besides the engine's own interface it answers the questions tests
// ask of a registry (order, parents, bindings).
#pragma once

#include <godot_cpp/core/object.hpp>
#include <godot_cpp/core/property_info.hpp>

#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace godot
{
// Only declared here, so the GetClassNameInfo specialisations below can match Ref<T> without its
// full definition.
template <typename T>
class Ref;
template <typename T>
class TypedArray;

// The converting constructors let bind_method take either a bare name or the result of D_METHOD; a
// bare name leaves args empty, so no argument names are known.
struct MethodDefinition {
    StringName name;
    std::vector<StringName> args;
    MethodDefinition() = default;
    MethodDefinition(const char *p_name) : name(p_name) {}
    MethodDefinition(const StringName &p_name) : name(p_name) {}
};

// The comma fold pushes the names from left to right: D_METHOD("move", "x", "y") gives the name
// move and args {x, y}. Nothing here compares the number of names with the method's parameters.
template <typename... Args>
MethodDefinition D_METHOD(const StringName &p_name, const Args &...p_args)
{
    MethodDefinition definition(p_name);
    (definition.args.push_back(StringName(p_args)), ...);
    return definition;
}

// Just the value in parentheses; the conversion to Variant happens later, in bind_method or
// bind_static_method.
#define DEFVAL(m_defval) (m_defval)

// Declared ahead because GetClassNameInfo uses it; the primary template is defined near the end of
// the header. That works because the uses depend on T and are resolved only on instantiation.
template <typename T>
struct EnumName;

// The class name the kit gives a bound argument or return value: an object's class, or an
// enumeration's qualified name with a dot ("Kestro.ConnectionStatus").
StringName _gde_enum_qualified_name(const char *p_qualified);
// The type is decayed first, so references and const do not matter to the primary template. Types
// that are neither an enumeration nor a pointer to a class get a default StringName.
template <typename T>
struct GetClassNameInfo {
    static StringName get()
    {
        using D = std::decay_t<T>;
        if constexpr (std::is_enum_v<D>) {
            return _gde_enum_qualified_name(EnumName<D>::name);
        } else if constexpr (std::is_pointer_v<D> && std::is_class_v<std::remove_pointer_t<D>>) {
            return std::remove_pointer_t<D>::get_class_static();
        } else {
            return StringName();
        }
    }
    static bool is_bitfield()
    {
        using D = std::decay_t<T>;
        if constexpr (std::is_enum_v<D>) {
            return EnumName<D>::is_bitfield;
        } else {
            return false;
        }
    }
};
// Ref is neither a pointer nor an enumeration, so without this specialisation the primary template
// would lose the class it refers to.
template <typename T>
struct GetClassNameInfo<Ref<T>> {
    static StringName get() { return T::get_class_static(); }
    static bool is_bitfield() { return false; }
};
// MethodBindT passes its parameter types undecayed, and const Ref<T> & does not match the Ref<T>
// specialisation by itself. This one forwards to it.
template <typename T>
struct GetClassNameInfo<const Ref<T> &> : GetClassNameInfo<Ref<T>> {
};

// Maps a C++ type to the Variant type it travels as, at compile time, through a lambda called on
// the spot. The first matching branch wins, so the order of the tests matters.
template <typename T>
struct GetTypeInfo {
    static constexpr Variant::Type VARIANT_TYPE = [] {
        using D = std::decay_t<T>;
        // Has to precede the integral test: bool is an integral type too and would be reported as
        // INT.
        if constexpr (std::is_same_v<D, bool>) {
            return Variant::BOOL;
        } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
            return Variant::INT;
        } else if constexpr (std::is_floating_point_v<D>) {
            return Variant::FLOAT;
        } else if constexpr (std::is_same_v<D, String>) {
            return Variant::STRING;
        } else if constexpr (std::is_same_v<D, StringName>) {
            return Variant::STRING_NAME;
        } else if constexpr (std::is_same_v<D, NodePath>) {
            return Variant::NODE_PATH;
        } else if constexpr (std::is_same_v<D, Callable>) {
            return Variant::CALLABLE;
        } else if constexpr (std::is_same_v<D, Dictionary>) {
            return Variant::DICTIONARY;
        } else if constexpr (std::is_same_v<D, Vector2>) {
            return Variant::VECTOR2;
        } else if constexpr (std::is_same_v<D, Vector2i>) {
            return Variant::VECTOR2I;
        } else if constexpr (std::is_same_v<D, Rect2>) {
            return Variant::RECT2;
        } else if constexpr (std::is_same_v<D, Vector3>) {
            return Variant::VECTOR3;
        } else if constexpr (std::is_same_v<D, Vector3i>) {
            return Variant::VECTOR3I;
        } else if constexpr (std::is_same_v<D, Vector4>) {
            return Variant::VECTOR4;
        } else if constexpr (std::is_same_v<D, Rect2i>) {
            return Variant::RECT2I;
        } else if constexpr (std::is_same_v<D, Vector4i>) {
            return Variant::VECTOR4I;
        } else if constexpr (std::is_same_v<D, Plane>) {
            return Variant::PLANE;
        } else if constexpr (std::is_same_v<D, ::godot::AABB>) {
            return Variant::AABB;
        } else if constexpr (std::is_same_v<D, Basis>) {
            return Variant::BASIS;
        } else if constexpr (std::is_same_v<D, Transform2D>) {
            return Variant::TRANSFORM2D;
        } else if constexpr (std::is_same_v<D, Transform3D>) {
            return Variant::TRANSFORM3D;
        } else if constexpr (std::is_same_v<D, Quaternion>) {
            return Variant::QUATERNION;
        } else if constexpr (std::is_same_v<D, Color>) {
            return Variant::COLOR;
        } else if constexpr (std::is_same_v<D, PackedByteArray>) {
            return Variant::PACKED_BYTE_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedInt32Array>) {
            return Variant::PACKED_INT32_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedInt64Array>) {
            return Variant::PACKED_INT64_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedFloat32Array>) {
            return Variant::PACKED_FLOAT32_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedFloat64Array>) {
            return Variant::PACKED_FLOAT64_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedStringArray>) {
            return Variant::PACKED_STRING_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedVector2Array>) {
            return Variant::PACKED_VECTOR2_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedVector3Array>) {
            return Variant::PACKED_VECTOR3_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedColorArray>) {
            return Variant::PACKED_COLOR_ARRAY;
        } else if constexpr (std::is_same_v<D, PackedVector4Array>) {
            return Variant::PACKED_VECTOR4_ARRAY;
        } else if constexpr (std::is_base_of_v<Array, D>) {
            // Tested with is_base_of rather than is_same, so types derived from Array are reported
            // as arrays as well as Array itself.
            return Variant::ARRAY;
        } else if constexpr (std::is_pointer_v<D>) {
            return Variant::OBJECT;
        } else if constexpr (std::is_same_v<D, Variant>) {
            // A Variant has no fixed type, so NIL is used. A void return also leaves return_type
            // at NIL; has_return tells the two apart.
            return Variant::NIL;
        } else {
            // This is also where a type without its own branch ends up: it compiles and is
            // reported as OBJECT. A new value type therefore needs a branch above.
            return Variant::OBJECT; // Ref<T>
        }
    }();
};

// Turns a call argument into the value a bound parameter needs. The result is returned by value,
// so a const String & parameter binds to a temporary that lives until the call has finished; a
// bound method must not keep that reference. A non-const reference parameter does not compile.
template <typename T>
struct VariantCaster {
    static std::decay_t<T> cast(const Variant &p_value)
    {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, Variant>) {
            return p_value;
        } else if constexpr (std::is_same_v<D, bool>) {
            // Comes before the integral branch, which would match bool as well.
            return p_value.booleanize();
        } else if constexpr (std::is_enum_v<D>) {
            // The number is not checked against the enumerators, so a method can receive a value
            // that has no name.
            return static_cast<D>(static_cast<int64_t>(p_value));
        } else if constexpr (std::is_integral_v<D>) {
            // Narrowing is not range-checked: 300 passed to a uint8_t parameter arrives as 44 (300
            // - 256).
            return static_cast<D>(static_cast<int64_t>(p_value));
        } else if constexpr (std::is_floating_point_v<D>) {
            return static_cast<D>(static_cast<double>(p_value));
        } else if constexpr (std::is_pointer_v<D>) {
            // cast_to checks the class, so an object of an unrelated class reaches the method as a
            // null pointer instead of failing the call.
            return Object::cast_to<std::remove_pointer_t<D>>(static_cast<Object *>(p_value));
        } else {
            // Everything else relies on D being constructible from a Variant; a parameter type
            // without such a constructor stops the compilation here.
            return D(p_value);
        }
    }
};

// Hides the signature of a bound method behind one interface. The subclass constructors derive the
// signature fields from the C++ types, call is the public entry, and invoke is the step each kind
// of binding supplies.
class MethodBind
{
public:
    // Must stay virtual: ClassInfo::methods owns the bindings through pointers to this base.
    virtual ~MethodBind() = default;

    // Fills missing trailing arguments from the defaults and refuses wrong counts as the engine does.
    Variant call(Object *p_object, const Variant **p_args, int p_argcount, GDExtensionCallError &r_error) const;

    StringName name;
    StringName instance_class;
    std::vector<StringName> argument_names;
    // These belong to the last arguments: with an argument_count of 3 and two defaults, a call may
    // pass one, two or three arguments.
    std::vector<Variant> default_arguments;
    // One entry for each C++ parameter, in order. The MethodBindVarArg constructor leaves it
    // empty, because its signature says nothing about the arguments.
    std::vector<Variant::Type> argument_types;
    // Object classes and enumerations of the arguments and the return value (empty for others).
    std::vector<StringName> argument_class_names;
    // Runs parallel to argument_class_names. Of the subclass constructors only MethodBindT fills
    // the two, so check the size before indexing them by argument.
    std::vector<bool> argument_is_bitfield;
    StringName return_class_name;
    bool return_is_bitfield = false;
    Variant::Type return_type = Variant::NIL;
    // Needed beside return_type, since a method returning void and one returning Variant both have
    // NIL there.
    bool has_return = false;
    bool is_const = false;
    bool is_static = false;
    bool is_vararg = false;
    // bind_vararg_method replaces this with the flags its caller passes.
    uint32_t flags = METHOD_FLAGS_DEFAULT;
    // Counts the declared C++ parameters, including those that have defaults; the MethodBindVarArg
    // constructor leaves it at 0.
    int argument_count = 0;
    // The description handed to bind_vararg_method, which stands in for what the C++ signature of
    // such a method cannot tell.
    MethodInfo vararg_info;

protected:
    // For fixed signatures p_args must hold at least argument_count valid pointers: MethodBindT
    // and MethodBindStatic read that many and ignore p_argcount.
    virtual Variant invoke(Object *p_object, const Variant **p_args, int p_argcount,
                           GDExtensionCallError &r_error) const = 0;
};

// Binding for a member function with a fixed signature. Const selects the matching member pointer
// type, and A keeps the parameters as declared, references included.
template <typename T, typename R, bool Const, typename... A>
class MethodBindT : public MethodBind
{
public:
    using Method = std::conditional_t<Const, R (T::*)(A...) const, R (T::*)(A...)>;
    // Expands the parameter pack once per table, so the tables agree in length and order. For int
    // f(const String &, float) const the result is argument_count 2, argument_types {STRING,
    // FLOAT}, return_type INT and is_const true.
    explicit MethodBindT(Method p_method) : method(p_method)
    {
        // T comes from the type of the member pointer. Binding an inherited method as &Derived::f
        // therefore records the base class that declares f.
        instance_class = T::get_class_static();
        argument_count = static_cast<int>(sizeof...(A));
        argument_types = {GetTypeInfo<A>::VARIANT_TYPE...};
        argument_class_names = {GetClassNameInfo<A>::get()...};
        argument_is_bitfield = {GetClassNameInfo<A>::is_bitfield()...};
        has_return = !std::is_void_v<R>;
        // Without this guard a void return would run through every test in GetTypeInfo and be
        // reported as OBJECT.
        if constexpr (!std::is_void_v<R>) {
            return_type = GetTypeInfo<R>::VARIANT_TYPE;
            return_class_name = GetClassNameInfo<R>::get();
            return_is_bitfield = GetClassNameInfo<R>::is_bitfield();
        }
        is_const = Const;
    }

protected:
    Variant invoke(Object *p_object, const Variant **p_args, int, GDExtensionCallError &r_error) const override
    {
        T *self = Object::cast_to<T>(p_object);
        // When the cast yields no T, the call ends with an error code and a default Variant,
        // before any argument is read.
        if (!self) {
            r_error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
            return Variant();
        }
        // The index sequence 0, 1, ... has one number per parameter and lets invoke_with pair each
        // type with its argument.
        return invoke_with(self, p_args, std::index_sequence_for<A...>{});
    }

private:
    template <size_t... I>
    Variant invoke_with(T *p_self, const Variant **p_args, std::index_sequence<I...>) const
    {
        (void)p_args;
        // A void call cannot be wrapped in a Variant, so it needs a branch of its own.
        if constexpr (std::is_void_v<R>) {
            (p_self->*method)(VariantCaster<A>::cast(*p_args[I])...);
            return Variant();
        } else {
            return Variant((p_self->*method)(VariantCaster<A>::cast(*p_args[I])...));
        }
    }

    Method method;
};

// Binding for a static member or free function. A plain function pointer does not carry its class,
// so the class name has to be passed in.
template <typename R, typename... A>
class MethodBindStatic : public MethodBind
{
public:
    using Function = R (*)(A...);
    MethodBindStatic(const StringName &p_class, Function p_function) : function(p_function)
    {
        instance_class = p_class;
        argument_count = static_cast<int>(sizeof...(A));
        argument_types = {GetTypeInfo<A>::VARIANT_TYPE...};
        has_return = !std::is_void_v<R>;
        if constexpr (!std::is_void_v<R>) {
            return_type = GetTypeInfo<R>::VARIANT_TYPE;
        }
        is_static = true;
    }

protected:
    // Neither the object nor the error record is used: a static call needs no instance, so a null
    // object is fine here.
    Variant invoke(Object *, const Variant **p_args, int, GDExtensionCallError &) const override
    {
        return invoke_with(p_args, std::index_sequence_for<A...>{});
    }

private:
    // Pairs types and arguments as MethodBindT does, only without an object.
    template <size_t... I>
    Variant invoke_with(const Variant **p_args, std::index_sequence<I...>) const
    {
        (void)p_args;
        if constexpr (std::is_void_v<R>) {
            function(VariantCaster<A>::cast(*p_args[I])...);
            return Variant();
        } else {
            return Variant(function(VariantCaster<A>::cast(*p_args[I])...));
        }
    }

    Function function;
};

// Binding for a method that takes the raw argument array. No argument is cast here; the method
// checks and converts them itself and reports problems through r_error.
template <typename T, bool Const>
class MethodBindVarArg : public MethodBind
{
public:
    using Method = std::conditional_t<Const, Variant (T::*)(const Variant **, GDExtensionInt, GDExtensionCallError &) const,
                                      Variant (T::*)(const Variant **, GDExtensionInt, GDExtensionCallError &)>;
    // The required signature returns a Variant, so has_return is true while return_type stays NIL,
    // meaning any type.
    explicit MethodBindVarArg(Method p_method) : method(p_method)
    {
        instance_class = T::get_class_static();
        is_vararg = true;
        is_const = Const;
        has_return = true;
    }

protected:
    Variant invoke(Object *p_object, const Variant **p_args, int p_argcount, GDExtensionCallError &r_error) const override
    {
        T *self = Object::cast_to<T>(p_object);
        if (!self) {
            r_error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
            return Variant();
        }
        // Here the count has to be passed on, since the method has no other way to know how many
        // pointers p_args holds.
        return (self->*method)(p_args, p_argcount, r_error);
    }

private:
    Method method;
};

// Two overloads turn the constness of the member pointer into the Const argument of MethodBindT.
// The result comes from new, so the caller must hand it on, as bind_method does with
// bind_methodfi.
template <typename T, typename R, typename... A>
MethodBind *create_method_bind(R (T::*p_method)(A...))
{
    return new MethodBindT<T, R, false, A...>(p_method);
}
template <typename T, typename R, typename... A>
MethodBind *create_method_bind(R (T::*p_method)(A...) const)
{
    return new MethodBindT<T, R, true, A...>(p_method);
}
// Has its own name because such a method would also match create_method_bind, which would treat
// the array, the count and the error as three ordinary parameters.
template <typename T>
MethodBind *create_vararg_method_bind(Variant (T::*p_method)(const Variant **, GDExtensionInt, GDExtensionCallError &))
{
    return new MethodBindVarArg<T, false>(p_method);
}
template <typename T>
MethodBind *create_vararg_method_bind(Variant (T::*p_method)(const Variant **, GDExtensionInt, GDExtensionCallError &) const)
{
    return new MethodBindVarArg<T, true>(p_method);
}

// The registry, reached through static functions. Registering a class stores its record first and
// then runs its _bind_methods, which adds methods, properties, signals and constants by class
// name; the record has to come first for those calls to have a target.
class ClassDB
{
public:
    struct ConstantInfo {
        StringName name;
        StringName enum_name;
        int64_t value = 0;
        bool is_bitfield = false;
    };
    // Setter and getter are kept as method names, not as pointers to bindings.
    struct PropertyRecord {
        PropertyInfo info;
        StringName setter;
        StringName getter;
    };
    struct ClassInfo {
        StringName name;
        StringName parent_name;
        int level = -1; // -1: the engine's own classes
        int order = 0;
        bool is_extension = false;
        bool is_virtual = false;
        bool is_abstract = false;
        bool is_exposed = true;
        bool is_runtime = false;
        // Null for classes registered as abstract, for abstract C++ types and for types without a
        // default constructor, so test it before calling.
        Object *(*creator)() = nullptr;
        // Owns the bindings: a pointer obtained from find_method is valid only as long as this
        // entry exists.
        std::unordered_map<StringName, std::unique_ptr<MethodBind>> methods;
        // An unordered_map has no dependable order, so the names are listed here as well; a change
        // to one container must be matched in the other.
        std::vector<StringName> method_order;
        std::vector<MethodInfo> signals;
        std::vector<ConstantInfo> constants;
        std::vector<PropertyRecord> properties;
        // The parent's record, for hierarchy checks without name lookups;
        // the parent link is renewed after every change of the registry.
        const ClassInfo *parent = nullptr;
    };

    // Setting is_abstract drops the creator, whereas p_virtual is only recorded and leaves the
    // class instantiable.
    template <typename T, bool is_abstract = false>
    static void register_class(bool p_virtual = false)
    {
        register_with<T>(p_virtual, is_abstract, true, false);
    }
    template <typename T>
    static void register_abstract_class()
    {
        register_with<T>(false, true, true, false);
    }
    // Differs from register_class only in that the class is marked as not exposed; it keeps its
    // creator.
    template <typename T>
    static void register_internal_class()
    {
        register_with<T>(false, false, false, false);
    }
    template <typename T>
    static void register_runtime_class()
    {
        register_with<T>(false, false, true, true);
    }

    // Values after the method become defaults for its last arguments: bind_method(D_METHOD("move",
    // "x", "y"), &T::move, DEFVAL(0)) gives y the default 0. An overloaded method has to be cast
    // to one signature first, or M cannot be deduced.
    template <typename N, typename M, typename... VarArgs>
    static MethodBind *bind_method(N p_method_name, M p_method, VarArgs... p_args)
    {
        MethodDefinition definition(p_method_name);
        return bind_methodfi(create_method_bind(p_method), definition, {Variant(p_args)...});
    }
    // R and A are deduced from a real function pointer, so a lambda without captures must be
    // converted to one before it is passed.
    template <typename N, typename R, typename... A, typename... VarArgs>
    static MethodBind *bind_static_method(const StringName &p_class, N p_method_name, R (*p_function)(A...),
                                          VarArgs... p_args)
    {
        MethodDefinition definition(p_method_name);
        return bind_methodfi(new MethodBindStatic<R, A...>(p_class, p_function), definition, {Variant(p_args)...});
    }
    template <typename M>
    static MethodBind *bind_vararg_method(uint32_t p_flags, StringName p_name, M p_method,
                                          const MethodInfo &p_info = MethodInfo(),
                                          const std::vector<Variant> &p_default_args = std::vector<Variant>{},
                                          bool p_return_nil_is_variant = true)
    {
        (void)p_return_nil_is_variant;
        MethodBind *bind = create_vararg_method_bind(p_method);
        bind->flags = p_flags;
        bind->vararg_info = p_info;
        MethodDefinition definition(p_name);
        // The names come from p_info, because the method's own parameters are just the array, the
        // count and the error.
        for (const PropertyInfo &argument : p_info.arguments) {
            definition.args.push_back(argument.name);
        }
        return bind_methodfi(bind, definition, p_default_args);
    }

    static void add_property_group(const StringName &p_class, const String &p_name, const String &p_prefix);
    static void add_property_subgroup(const StringName &p_class, const String &p_name, const String &p_prefix);
    // ADD_PROPERTY leaves p_index at -1; ADD_PROPERTYI passes one.
    static void add_property(const StringName &p_class, const PropertyInfo &p_pinfo, const StringName &p_setter,
                             const StringName &p_getter, int p_index = -1);
    static void add_signal(const StringName &p_class, const MethodInfo &p_signal);
    static void bind_integer_constant(const StringName &p_class_name, const StringName &p_enum_name,
                                      const StringName &p_constant_name, GDExtensionInt p_constant_value,
                                      bool p_is_bitfield = false);

    // Drops the extension classes registered at that level (the engine does so on deinitialization).
    static void deinitialize(GDExtensionInitializationLevel p_level);

    // Stand-in queries.
    static const ClassInfo *get_class_info(const StringName &p_class);
    static std::vector<StringName> get_extension_classes(); // in registration order
    static const MethodBind *find_method(const StringName &p_class, const StringName &p_method);
    static bool is_parent_class(const StringName &p_class, const StringName &p_parent);
    // Stand-in: whether p_class is the class of p_info or one of its bases.
    static bool _standin_inherits(const ClassInfo *p_info, const String &p_class);
    static Object *instantiate(const StringName &p_class);
    static void get_signals(const StringName &p_class, std::vector<MethodInfo> &r_signals); // with inherited ones
    static const PropertyRecord *find_property(const StringName &p_class, const StringName &p_property);

    // The stand-in registers its own engine classes through this (not extension classes).
    template <typename T>
    static void register_engine_class()
    {
        register_info(T::get_class_static(), T::get_parent_class_static(), creator_of<T>(), false, false, true, false,
                      false);
        // Object is the root of the hierarchy, so its bindings run unconditionally and the
        // comparison with parent_type is not compiled for it.
        if constexpr (std::is_same_v<T, Object>) {
            T::_bind_methods();
        } else if (T::_get_bind_methods() != T::parent_type::_get_bind_methods()) {
            T::_bind_methods();
        }
    }

private:
    // Returns a plain function pointer that creates a T. The choice is made at compile time
    // because memnew(T) would not compile for an abstract type or one without a default
    // constructor.
    template <typename T>
    static Object *(*creator_of())()
    {
        if constexpr (std::is_abstract_v<T> || !std::is_default_constructible_v<T>) {
            return nullptr;
        } else {
            // A lambda without captures converts to a function pointer, and each T gets its own.
            return []() -> Object * { return memnew(T); };
        }
    }
    // Common path of the public register functions, which differ only in the flags they pass. An
    // abstract registration gets a null creator even if T itself could be constructed.
    template <typename T>
    static void register_with(bool p_virtual, bool p_abstract, bool p_exposed, bool p_runtime)
    {
        static_assert(std::is_base_of_v<Object, T>, "only engine objects are registered");
        if (!register_info(T::get_class_static(), T::get_parent_class_static(), p_abstract ? nullptr : creator_of<T>(),
                           true, p_virtual, p_exposed, p_runtime, p_abstract)) {
            // When register_info reports false the bindings are skipped too, so nothing is bound
            // on behalf of a registration that did not go through.
            return;
        }
        // A class without its own _bind_methods inherits the parent's, and both addresses are then
        // equal. Calling it anyway would run the parent's bindings a second time.
        if (T::_get_bind_methods() != T::parent_type::_get_bind_methods()) {
            T::_bind_methods();
        }
    }
    static bool register_info(const StringName &p_name, const StringName &p_parent, Object *(*p_creator)(),
                              bool p_extension, bool p_virtual, bool p_exposed, bool p_runtime, bool p_abstract);
    static MethodBind *bind_methodfi(MethodBind *p_bind, const MethodDefinition &p_definition,
                                     std::vector<Variant> p_defaults);
};
} // namespace godot

// Calls get_class_static unqualified, so it belongs inside a member of the class, usually
// _bind_methods. The constant is registered under its name exactly as written in the macro.
#define BIND_CONSTANT(m_constant) ::godot::ClassDB::bind_integer_constant(get_class_static(), "", #m_constant, m_constant);
// The enumeration's name is found from the type of the constant, so the enumeration needs its
// VARIANT_ENUM_CAST first. The value must convert implicitly to an integer, which an enum class
// does not.
#define BIND_ENUM_CONSTANT(m_constant) \
    ::godot::ClassDB::bind_integer_constant(get_class_static(), ::godot::_gde_constant_get_enum_name(m_constant), #m_constant, m_constant);
#define BIND_BITFIELD_FLAG(m_constant) \
    ::godot::ClassDB::bind_integer_constant(get_class_static(), ::godot::_gde_constant_get_enum_name(m_constant), #m_constant, m_constant, true);
#define GDREGISTER_CLASS(m_class) ::godot::ClassDB::register_class<m_class>();
#define GDREGISTER_VIRTUAL_CLASS(m_class) ::godot::ClassDB::register_class<m_class>(true);
#define GDREGISTER_ABSTRACT_CLASS(m_class) ::godot::ClassDB::register_abstract_class<m_class>();
// The ADD macros leave the semicolon to the caller, while the BIND and GDREGISTER macros bring
// their own.
#define ADD_SIGNAL(m_signal) ::godot::ClassDB::add_signal(get_class_static(), m_signal)
#define ADD_GROUP(m_name, m_prefix) ::godot::ClassDB::add_property_group(get_class_static(), m_name, m_prefix)
#define ADD_SUBGROUP(m_name, m_prefix) ::godot::ClassDB::add_property_subgroup(get_class_static(), m_name, m_prefix)
#define ADD_PROPERTY(m_property, m_setter, m_getter) \
    ::godot::ClassDB::add_property(get_class_static(), m_property, m_setter, m_getter)
#define ADD_PROPERTYI(m_property, m_setter, m_getter, m_index) \
    ::godot::ClassDB::add_property(get_class_static(), m_property, m_setter, m_getter, m_index)

namespace godot
{
// VARIANT_ENUM_CAST gives an enumeration its qualified name, under which its constants are bound.
template <typename T>
struct EnumName {
    // Fallback for types without a cast macro, which lets GetClassNameInfo and
    // _gde_constant_get_enum_name compile for them.
    static constexpr const char *name = "";
    static constexpr bool is_bitfield = false;
};
// Keeps what follows the last colon: Kestro::ConnectionStatus becomes ConnectionStatus. A name
// without a colon is returned whole.
inline StringName _gde_enum_short_name(const char *p_qualified)
{
    const char *last = p_qualified;
    for (const char *c = p_qualified; *c; ++c) {
        if (*c == ':') {
            last = c + 1;
        }
    }
    return StringName(last);
}
// The parameter has no name because only its type matters; passing the constant lets T be deduced.
template <typename T>
StringName _gde_constant_get_enum_name(T)
{
    return _gde_enum_short_name(EnumName<T>::name);
}
} // namespace godot

// Use it at global scope and before anything instantiates EnumName for the enumeration, or the
// specialisation comes too late. The argument's spelling becomes the name, so write it qualified,
// as in Kestro::ConnectionStatus.
#define VARIANT_ENUM_CAST(m_enum)                    \
    template <>                                      \
    struct godot::EnumName<m_enum> {                 \
        static constexpr const char *name = #m_enum; \
        static constexpr bool is_bitfield = false;   \
    };
// Same as VARIANT_ENUM_CAST except for the flag, which GetClassNameInfo passes on to the bindings.
// An enumeration can have only one of the two, since both define the same specialisation.
#define VARIANT_BITFIELD_CAST(m_enum)                \
    template <>                                      \
    struct godot::EnumName<m_enum> {                 \
        static constexpr const char *name = #m_enum; \
        static constexpr bool is_bitfield = true;    \
    };
