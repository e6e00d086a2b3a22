#include "common/Helpers/Thread.h"

namespace Quarnel::Common::Helpers
{
    // The platform bodies (Linux/, Windows/) start the threads; these hooks are shared.
    void Thread::onEnterThread() {}

    void Thread::onLeaveThread() {}
} // namespace Quarnel::Common::Helpers
