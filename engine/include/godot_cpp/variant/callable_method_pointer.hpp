// Callables bound straight to a C++ method of an engine object (callable_mp), or to a function.
#pragma once

#include <godot_cpp/core/class_db.hpp>

#include <utility>

namespace godot
{
// Const selects the type of the method pointer, so one class serves both const and non-const
// methods.
template <typename T, typename R, bool Const, typename... A>
class CallableCustomMethodPointer : public CallableCustom
{
public:
    using Method = std::conditional_t<Const, R (T::*)(A...) const, R (T::*)(A...)>;
    // Keeps the object's id rather than its pointer, so a Callable may outlive the object.
    // p_object is dereferenced here and must not be null.
    CallableCustomMethodPointer(T *p_object, Method p_method) : object_id(p_object->get_instance_id()), method(p_method) {}

    void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value,
              GDExtensionCallError &r_call_error) const override
    {
        // Looked up anew on every call; an object that is gone, or is not a T, ends in the error
        // below instead of a call through a stale pointer.
        T *self = Object::cast_to<T>(ObjectDB::get_instance(object_id));
        if (!self) {
            r_call_error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
            return;
        }
        // The count must match exactly, since default arguments are not filled in. Three arguments
        // for a two-parameter method give TOO_MANY_ARGUMENTS with expected = 2; r_return_value
        // stays untouched.
        if (p_argcount != static_cast<int>(sizeof...(A))) {
            r_call_error.error = p_argcount > static_cast<int>(sizeof...(A)) ? GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS
                                                                            : GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS;
            r_call_error.expected = static_cast<int32_t>(sizeof...(A));
            return;
        }
        r_return_value = invoke(self, p_arguments, std::index_sequence_for<A...>{});
    }
    ObjectIDValue get_object() const override { return object_id; }
    bool equals(const CallableCustom &p_other) const override
    {
        // The cast succeeds only for the same T, R, constness and parameter types, so the method
        // pointers compared next have one type.
        const auto *other = dynamic_cast<const CallableCustomMethodPointer *>(&p_other);
        return other && other->object_id == object_id && other->method == method;
    }

private:
    // The index sequence pairs the I-th argument with the I-th parameter type, and VariantCaster
    // converts each one.
    template <size_t... I>
    Variant invoke(T *p_self, const Variant **p_arguments, std::index_sequence<I...>) const
    {
        (void)p_arguments;
        // A void call cannot be wrapped in a Variant, so it is made as a statement and Nil is
        // returned.
        if constexpr (std::is_void_v<R>) {
            (p_self->*method)(VariantCaster<A>::cast(*p_arguments[I])...);
            return Variant();
        } else {
            return Variant((p_self->*method)(VariantCaster<A>::cast(*p_arguments[I])...));
        }
    }
    ObjectIDValue object_id;
    Method method;
};

// T is deduced from both the object and the method, so they must name the same class. The Callable
// takes ownership of the new object through its shared pointer.
template <typename T, typename R, typename... A>
Callable create_custom_callable_function_pointer(T *p_object, R (T::*p_method)(A...))
{
    return Callable(new CallableCustomMethodPointer<T, R, false, A...>(p_object, p_method));
}
template <typename T, typename R, typename... A>
Callable create_custom_callable_function_pointer(T *p_object, R (T::*p_method)(A...) const)
{
    return Callable(new CallableCustomMethodPointer<T, R, true, A...>(p_object, p_method));
}
} // namespace godot

#define callable_mp(I, M) ::godot::create_custom_callable_function_pointer(I, M)
