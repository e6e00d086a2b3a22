/*
 * Supplies constants for text direction, orientation and justification as nested enums, without
 * any state or text handling behind them.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/type_info.hpp>

namespace godot
{
// Stand-in: only the enumerations that text measuring and drawing take.
class TextServer : public Object
{
    GDCLASS(TextServer, Object)

public:
    enum Direction {
        DIRECTION_AUTO = 0,
        DIRECTION_LTR = 1,
        DIRECTION_RTL = 2,
        DIRECTION_INHERITED = 3,
    };
    enum Orientation {
        ORIENTATION_HORIZONTAL = 0,
        ORIENTATION_VERTICAL = 1,
    };
    // The values from 1 upwards are single bits, so they can be combined with a bitwise or:
    // KASHIDA with WORD_BOUND gives 3. A new flag needs the next free bit, 32.
    enum JustificationFlag : uint64_t {
        JUSTIFICATION_NONE = 0,
        JUSTIFICATION_KASHIDA = 1,
        JUSTIFICATION_WORD_BOUND = 2,
        JUSTIFICATION_TRIM_EDGE_SPACES = 4,
        JUSTIFICATION_AFTER_LAST_TAB = 8,
        JUSTIFICATION_CONSTRAIN_ELLIPSIS = 16,
    };

protected:
    static void _bind_methods() {}
};
} // namespace godot
