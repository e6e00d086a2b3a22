#pragma once

#include "common/JString.h"

namespace Quarnel::Tarvex::Internal
{
    // The client's library identifier, protocol version and wire sub-protocol name, handed to
    // every transport.
    class VersionInfo
    {
    public:
        static constexpr unsigned char M_CLIENT_VERSION_MAJOR = 6;
        static constexpr unsigned char M_CLIENT_VERSION_MINOR = 0;
        static constexpr unsigned char M_CLIENT_VERSION_PATCH = 4;
        static constexpr unsigned char M_CLIENT_VERSION_BUILD = 0;
        static constexpr wchar_t M_CLIENT_VERSION[] = L"6.0.4.0";

        static constexpr unsigned char PROTOCOL_VERSION_MAJOR = 1;
        static constexpr wchar_t SUB_PROTOCOL_V16[] = L"GpBinaryV16";
        static constexpr wchar_t SUB_PROTOCOL_V18[] = L"GpBinaryV18";

        // Serialization protocol 1 is protocol 18, every other value protocol 16; the byte is
        // kept as given.
        VersionInfo(unsigned char clientLibIdentifier, unsigned char serializationProtocol);
        // Protocol 18 exactly when the name is "GpBinaryV18"; the name is kept as given.
        VersionInfo(unsigned char clientLibIdentifier, Common::JString const& subProtocolName);

        unsigned char getClientLibIdentifier() const { return mClientLibIdentifier; }
        unsigned char getProtocolVersionMajor() const { return mProtocolVersionMajor; }
        unsigned char getProtocolVersionMinor() const { return mProtocolVersionMinor; }
        Common::JString const& getSubProtocolName() const { return mSubProtocolName; }
        unsigned char getSerializationProtocol() const { return mSerializationProtocol; }

    private:
        unsigned char mClientLibIdentifier;
        unsigned char mProtocolVersionMajor;
        unsigned char mProtocolVersionMinor;
        Common::JString mSubProtocolName;
        unsigned char mSerializationProtocol;
    };
} // namespace Quarnel::Tarvex::Internal
