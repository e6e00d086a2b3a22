#pragma once

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    // Punch timing reads this clock: getTimeUnix() unless a test installs its own.
    using PunchTimeSource = unsigned int (*)();
    unsigned int punchTime();
    // nullptr restores getTimeUnix().
    void setPunchTimeSource(PunchTimeSource source);
} // namespace Quarnel::Tarvex::Internal::Punchthrough
