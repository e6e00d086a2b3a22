// Room events and direct messages.
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    void SorvicClient::Impl::customEventAction(int, unsigned char, Quarnel::Common::Object const&)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onDirectConnectionEstablished(int)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onDirectConnectionFailedToEstablish(int)
    {
        if (destroying)
            return;
    }

    void SorvicClient::Impl::onDirectMessage(Quarnel::Common::Object const&, int, bool)
    {
        if (destroying)
            return;
    }
} // namespace SorvicCore::Matchmaking
