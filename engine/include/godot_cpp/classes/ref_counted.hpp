/*
 * Counts the holders inside the object and lets Ref handles keep that count. A handle adds one
 * when it takes an object and drops one when it lets go; the handle that brings the count to zero
 * deletes the object. The count starts at zero, so the first Ref makes it one.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
class RefCounted : public Object
{
    GDCLASS(RefCounted, Object)

public:
    RefCounted() { ref_counted_self = this; }
    bool init_ref() { return reference(); }
    bool reference()
    {
        ++refcount;
        return true;
    }
    // True when the last reference went: the holder then deletes the object.
    bool unreference() { return --refcount <= 0; }
    int32_t get_reference_count() const { return refcount; }

protected:
    static void _bind_methods() {}

private:
    int32_t refcount = 0;
};

template <typename T>
class Ref
{
public:
    Ref() = default;
    Ref(T *p_object) { assign(p_object); }
    Ref(const Ref &p_other) { assign(p_other.reference); }
    template <typename U>
    Ref(const Ref<U> &p_other)
    {
        // A failed cast gives null, so the new handle is empty and no count changes.
        assign(Object::cast_to<T>(p_other.ptr()));
    }
    Ref(const Variant &p_variant) { assign(Object::cast_to<T>(static_cast<Object *>(p_variant))); }
    ~Ref() { unref(); }
    Ref &operator=(const Ref &p_other)
    {
        // Without this test, assigning a handle to itself at count 1 would drop the count to 0,
        // delete the object and then take the dead pointer.
        if (p_other.reference != reference) {
            T *keep = p_other.reference;
            unref();
            assign(keep);
        }
        return *this;
    }
    void instantiate()
    {
        unref();
        assign(memnew(T));
    }
    void unref()
    {
        if (reference && reference->unreference()) {
            memdelete(reference);
        }
        reference = nullptr;
    }
    bool is_valid() const { return reference != nullptr; }
    bool is_null() const { return reference == nullptr; }
    T *ptr() const { return reference; }
    T *operator->() const { return reference; }
    T &operator*() const { return *reference; }
    bool operator==(const T *p_other) const { return reference == p_other; }
    bool operator!=(const T *p_other) const { return reference != p_other; }
    operator Variant() const { return Variant(static_cast<const Object *>(reference)); }

private:
    void assign(T *p_object)
    {
        // Overwrites the pointer without releasing it, so a handle that already holds an object
        // must call unref first.
        reference = nullptr;
        if (p_object && p_object->reference()) {
            reference = p_object;
        }
    }
    T *reference = nullptr;
};
} // namespace godot
