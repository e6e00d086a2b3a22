#pragma once

#include "common/Logger.h"
#include "common/ToString.h"

namespace Quarnel::Common
{
    // Gives a class tree one shared static logger.
    template <typename T> class LoggingBase : public virtual ToString
    {
    public:
        ~LoggingBase() override = default;

        static Logger& getLogger() { return mLogger; }

        // Level 2, no listener: the library's own errors reach nobody unless an application
        // attaches a listener.
        static Logger mLogger;

    protected:
        LoggingBase() = default;
        LoggingBase(LoggingBase const&) = default;
        LoggingBase& operator=(LoggingBase const&) = default;
    };

    // Base of the library's value classes (strings' narrow forms, Object, containers, JTime).
    class Base : public LoggingBase<Base>
    {
    public:
        ~Base() override = default;

    protected:
        Base() = default;
        Base(Base const&) = default;
        Base& operator=(Base const&) = default;
    };

    template <> Logger LoggingBase<Base>::mLogger;
} // namespace Quarnel::Common
