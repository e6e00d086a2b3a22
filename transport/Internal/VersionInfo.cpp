/*
 * Builds the version data from either end: a serialization protocol number picks the sub-protocol
 * name, or a name picks the number, and both pick minor version 8 or 6.
 */
#include "transport/Internal/VersionInfo.h"

namespace Quarnel::Tarvex::Internal
{
    // Passing 3 gives minor version 6 and the V16 name, while getSerializationProtocol() still
    // returns 3.
    VersionInfo::VersionInfo(unsigned char clientLibIdentifier, unsigned char serializationProtocol)
        : mClientLibIdentifier(clientLibIdentifier), mProtocolVersionMajor(PROTOCOL_VERSION_MAJOR),
          mProtocolVersionMinor(serializationProtocol == 1 ? 8 : 6),
          mSubProtocolName(serializationProtocol == 1 ? SUB_PROTOCOL_V18 : SUB_PROTOCOL_V16),
          mSerializationProtocol(serializationProtocol)
    {
    }

    VersionInfo::VersionInfo(unsigned char clientLibIdentifier, Common::JString const& subProtocolName)
        : mClientLibIdentifier(clientLibIdentifier), mProtocolVersionMajor(PROTOCOL_VERSION_MAJOR),
          mProtocolVersionMinor(subProtocolName == SUB_PROTOCOL_V18 ? 8 : 6), mSubProtocolName(subProtocolName),
          mSerializationProtocol(subProtocolName == SUB_PROTOCOL_V18 ? 1 : 0)
    {
    }
} // namespace Quarnel::Tarvex::Internal
