/*
 * Turns argument lists of mixed types into console lines, errors, warnings or one joined String.
 * The templates wrap each argument in a Variant and hand the list to a non-template function,
 * except str(), which joins the texts itself.
 */
#pragma once

#include <godot_cpp/variant/variant.hpp>

#include <vector>

namespace godot
{
class UtilityFunctions
{
public:
    // One console line: the texts of all arguments, without separators.
    template <typename... Args>
    static void print(const Variant &p_arg1, const Args &...p_args)
    {
        print_internal({p_arg1, Variant(p_args)...});
    }
    template <typename... Args>
    static void print_rich(const Variant &p_arg1, const Args &...p_args)
    {
        // Takes the same path as print(), so the text is passed on with its markup as written.
        print_internal({p_arg1, Variant(p_args)...});
    }
    template <typename... Args>
    static void push_error(const Variant &p_arg1, const Args &...p_args)
    {
        // The flag tells the shared function which kind of message it gets: false for an error,
        // true for a warning.
        push_internal({p_arg1, Variant(p_args)...}, false);
    }
    template <typename... Args>
    static void push_warning(const Variant &p_arg1, const Args &...p_args)
    {
        push_internal({p_arg1, Variant(p_args)...}, true);
    }
    template <typename... Args>
    static String str(const Variant &p_arg1, const Args &...p_args)
    {
        // The remaining texts are appended from left to right, so str("Level ", 3) gives "Level
        // 3".
        String text = p_arg1.stringify();
        ((text += Variant(p_args).stringify()), ...);
        return text;
    }
    static int64_t randi();
    static double randf();
    static void randomize();
    static void seed(int64_t p_seed);

private:
    static void print_internal(const std::vector<Variant> &p_args);
    static void push_internal(const std::vector<Variant> &p_args, bool p_warning);
};
} // namespace godot
