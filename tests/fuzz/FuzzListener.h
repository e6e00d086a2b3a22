#pragma once

// A matchmaking client listener that hears everything and does nothing, for the targets that drive
// the client itself.

#include "matchmaking/Client.h"

namespace FuzzSupport
{
    struct QuietListener : Quarnel::Brannic::Listener
    {
        using JString = Quarnel::Common::JString;

        void debugReturn(int, JString const&) override {}
        void connectionErrorReturn(int) override {}
        void clientErrorReturn(int) override {}
        void warningReturn(int) override {}
        void serverErrorReturn(int) override {}
        void joinRoomEventAction(int, Quarnel::Common::JVector<int> const&, Quarnel::Brannic::Player const&) override {}
        void leaveRoomEventAction(int, bool) override {}
        void customEventAction(int, unsigned char, Quarnel::Common::Object const&) override {}
        void connectReturn(int, JString const&, JString const&, JString const&) override {}
        void disconnectReturn() override {}
        void leaveRoomReturn(int, JString const&) override {}
    };
} // namespace FuzzSupport
