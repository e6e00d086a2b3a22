#pragma once
// What the matchmaking client's files share: readers of the values servers send, the join types and
// origins it keeps, and small texts. Internal to the client.

#include <climits>

#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Containers/JVector.h"
#include "common/Logger.h"
#include "common/Object.h"
#include "common/TypeCode.h"
#include "matchmaking/Internal/Utils.h"
#include "matchmaking/MutableRoom.h"
#include "transport/ConnectionProtocol.h"
#include "transport/OperationResponse.h"

namespace Quarnel::Brannic::Internal::ClientDetail
{
    using Common::JString;
    using Common::JVector;
    using Common::Object;
    using namespace Common::DebugLevel;
    namespace TypeCode = Common::TypeCode;

    // Linux builds have no WebSocket client (the peer would dial UDP on a WebSocket port):
    // those protocols become UDP before any port is computed.
    inline unsigned char usableProtocol(unsigned char protocol, Common::Logger const& logger)
    {
#if defined(__linux__)
        if (protocol == Tarvex::ConnectionProtocol::WS || protocol == Tarvex::ConnectionProtocol::WSS)
        {
            QL_LOG(logger, WARNINGS, L"WebSocket protocols are not available in this build, using UDP");
            return Tarvex::ConnectionProtocol::UDP;
        }
#else
        (void)logger;
#endif
        return protocol;
    }

    inline constexpr unsigned int PINGS_PER_REGION = 5;
    inline constexpr unsigned char JOIN_ORIGIN_CONNECT = 250;
    // The key the name server hands over is an AES-256 key: exactly this long.
    inline constexpr int SECRET_LENGTH = 32;

    inline Object const* param(Tarvex::OperationResponse const& r, unsigned char key)
    {
        return r.getParameters().getValue(key);
    }
    inline bool isType(Object const* o, unsigned char type, unsigned int dimensions = 0)
    {
        return o && o->getType() == type && o->getDimensions() == dimensions && (dimensions == 0 || o->getData());
    }
    inline JString readString(Object const* o)
    {
        return isType(o, TypeCode::STRING) ? *static_cast<JString const*>(o->getData()) : JString();
    }
    inline JVector<JString> readStrings(Object const* o)
    {
        JVector<JString> out;
        if (!isType(o, TypeCode::STRING, 1))
            return out;
        auto const* data = static_cast<JString const*>(o->getData());
        for (int i = 0; i < o->getSizes()[0]; ++i)
            out.addElement(data[i]);
        return out;
    }
    inline JString masked(JString const& text)
    {
        return text.length() ? JString(L"***") : JString();
    }

    inline constexpr unsigned char JOIN_ORIGIN_APPLICATION = 249;
    inline constexpr unsigned char JOIN_TYPE_CREATE = 255;
    inline constexpr unsigned char JOIN_TYPE_JOIN_OR_CREATE = 254;
    inline constexpr unsigned char JOIN_TYPE_JOIN_RANDOM_OR_CREATE = 253;
    inline constexpr unsigned char JOIN_TYPE_JOIN = 252;
    inline constexpr unsigned char JOIN_TYPE_JOIN_RANDOM = 251;
    inline wchar_t const* const ALREADY_IN_ROOM = L"already in a gameroom";
    inline wchar_t const* const LOBBY_NAME_MISSING =
        L"The name of a lobby with a non-default type cannot be an empty string.";

    inline bool lobbyNameMissing(JString const& lobbyName, unsigned char lobbyType)
    {
        return lobbyType != 0 && !lobbyName.length();
    }

    // Only the string-keyed entries: the well-known byte keys are set from the options.
    inline Common::Hashtable stringKeyed(Common::Hashtable const& table)
    {
        return Internal::Utils::stripToCustomProperties(table);
    }

    inline Common::Hashtable readTable(Object const* o)
    {
        return isType(o, TypeCode::HASHTABLE) ? *static_cast<Common::Hashtable const*>(o->getData())
                                               : Common::Hashtable();
    }
    inline int readInt(Object const* o)
    {
        return isType(o, TypeCode::INTEGER) ? *static_cast<int const*>(o->getData()) : 0;
    }
    // Entry i of a typed array, or the type's default past its end.
    template <typename T> inline T elementOr(Object const* o, unsigned char type, int i, T fallback)
    {
        if (!isType(o, type, 1) || i >= o->getSizes()[0])
            return fallback;
        return static_cast<T const*>(o->getData())[i];
    }
    inline int arrayLength(Object const* o, unsigned char type)
    {
        return isType(o, type, 1) ? o->getSizes()[0] : 0;
    }
    inline void freeListedRoom(Room* room)
    {
        Internal::RoomFactory::destroy(room);
    }
} // namespace Quarnel::Brannic::Internal::ClientDetail
