/*
 * Gives smart pointers of different element types one polymorphic base.
 */
#pragma once

namespace Quarnel::Common::Helpers
{
    class SmartPointerBase
    {
    public:
        virtual ~SmartPointerBase() = default;
    };
} // namespace Quarnel::Common::Helpers
