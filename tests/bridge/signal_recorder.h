// Records every signal of an object it is connected to, as "name(arg, arg)", in arrival order.
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kestro_test
{
// Turns an object's signals into lines of text that a test can compare. Connecting makes one
// Recorder per declared signal, and they all append to a single shared vector, so lines keep one
// common order across signals and across several attached objects. Taking the lines empties that
// vector for the next step; looking at them leaves it as it is.
class SignalRecorder
{
public:
    // Connects to every signal the object declares.
    void attach(godot::Object *p_object)
    {
        const godot::TypedArray<godot::Dictionary> signals = p_object->get_signal_list();
        for (int64_t i = 0; i < signals.size(); ++i) {
            const godot::Dictionary signal = signals[i];
            const godot::String name = signal["name"];
            p_object->connect(godot::StringName(name), godot::Callable(new Recorder(lines, name.utf8().get_data())));
        }
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out = std::move(*lines);
        // A moved-from vector may hold anything, so the clear is what makes the next take start
        // empty. The vector itself stays, as the recorders still write to it.
        lines->clear();
        return out;
    }
    const std::vector<std::string> &seen() const { return *lines; }

private:
    class Recorder : public godot::CallableCustom
    {
    public:
        Recorder(std::shared_ptr<std::vector<std::string>> p_lines, std::string p_name)
            : lines(std::move(p_lines)), name(std::move(p_name))
        {
        }
        void call(const godot::Variant **p_arguments, int p_argcount, godot::Variant &r_return_value,
                  GDExtensionCallError &r_call_error) const override
        {
            std::string line = name + "(";
            for (int i = 0; i < p_argcount; ++i) {
                // Two arguments 2 and 1 give "name(2, 1)"; a signal without arguments gives
                // "name()".
                line += (i ? ", " : "") + std::string(p_arguments[i]->stringify().utf8().get_data());
            }
            lines->push_back(line + ")");
            r_return_value = godot::Variant();
            r_call_error.error = GDEXTENSION_CALL_OK;
        }
        bool is_valid() const override { return true; }

    private:
        std::shared_ptr<std::vector<std::string>> lines;
        std::string name;
    };

    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};
} // namespace kestro_test
