#include "common/Base.h"

namespace Quarnel::Common
{
    // Constant-initialised, so it is usable from any other static's constructor.
    template <> constinit Logger LoggingBase<Base>::mLogger{DebugLevel::WARNINGS};
} // namespace Quarnel::Common
