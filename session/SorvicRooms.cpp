// Room operations' listener callbacks: joins, leaves, players, properties and the master client.
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::Hashtable;
    using Quarnel::Common::JString;

    void SorvicClient::Impl::OnDisconnectedRoomPart() {}

    void SorvicClient::Impl::createRoomReturn(int, Hashtable const&, Hashtable const&, int, JString const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::joinOrCreateRoomReturn(int, Hashtable const&, Hashtable const&, int, JString const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::joinRandomOrCreateRoomReturn(int, Hashtable const&, Hashtable const&, int,
                                                          JString const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::joinRoomReturn(int, Hashtable const&, Hashtable const&, int errorCode,
                                            JString const& errorString)
    {
        if (destroying)
            return;
        SetStateFromCallback(errorCode == 0 ? SessionState::InRoom : SessionState::Connected);
        if (errorCode == 0)
            liveRoom = &client.getCurrentlyJoinedRoom();
        // The rejoin of Reconnect() answers here.
        FinishReconnect(errorCode, errorString);
    }

    void SorvicClient::Impl::joinRandomRoomReturn(int, Hashtable const&, Hashtable const&, int, JString const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::leaveRoomReturn(int, JString const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::joinRoomEventAction(int, Quarnel::Common::JVector<int> const&,
                                                 Quarnel::Brannic::Player const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::leaveRoomEventAction(int, bool)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onPropertiesChangeFailed()
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onRoomPropertiesChange(Hashtable const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onPlayerPropertiesChange(int, Hashtable const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onMasterClientChanged(int, int)
    {
        if (destroying)
            return;
    }
} // namespace SorvicCore::Matchmaking
