#pragma once

// The main job's first step, the foundation's values and containers with their text forms. The
// Linux demo and the Windows lane's demo run the same code and must print the same lines.

#include "common/BaseListener.h"
#include "common/JString.h"

namespace Kestro::Demo
{
    // Prints each log line, indented, as UTF-8.
    class ConsoleListener : public Quarnel::Common::BaseListener
    {
    public:
        void debugReturn(int level, Quarnel::Common::JString const& line) override;
    };

    void heading(char const* text);

    // Prints the values and a deep copy's check through the base library's logger; false when the
    // copy differs from its source.
    bool foundation();
} // namespace Kestro::Demo
