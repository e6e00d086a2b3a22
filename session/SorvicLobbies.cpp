// Lobbies, room lists, lobby statistics and friends.
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::JString;
    using Quarnel::Common::JVector;

    void SorvicClient::Impl::joinLobbyReturn()
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::leaveLobbyReturn()
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onFindFriendsResponse()
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onLobbyStatsResponse(JVector<Quarnel::Brannic::LobbyStatsResponse> const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onRoomListUpdate()
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onLobbyStatsUpdate(JVector<Quarnel::Brannic::LobbyStatsResponse> const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onGetRoomListResponse(
        JVector<Quarnel::Common::Helpers::SharedPointer<Quarnel::Brannic::Room>> const&, JVector<JString> const&)
    {
        if (destroying)
            return;
    }
} // namespace SorvicCore::Matchmaking
