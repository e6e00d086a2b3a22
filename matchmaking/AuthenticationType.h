#pragma once

namespace Quarnel::Brannic::AuthenticationType
{
    // Authentication provider bytes in use; the client passes the byte through unchanged. The
    // providers behind 1 to 15 are platform services, named here by their numbers.
    enum : unsigned char
    {
        CUSTOM = 0,
        PROVIDER_1 = 1,
        PROVIDER_2 = 2,
        PROVIDER_3 = 3,
        PROVIDER_4 = 4,
        PROVIDER_5 = 5,
        PROVIDER_10 = 10,
        PROVIDER_11 = 11,
        PROVIDER_12 = 12,
        PROVIDER_13 = 13,
        PROVIDER_15 = 15,
        NONE = 255
    };
} // namespace Quarnel::Brannic::AuthenticationType
