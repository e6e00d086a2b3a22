#pragma once

// Stand-ins for the listeners and peer data a peer or a transport needs when a test, fuzz target
// or benchmark only drives it and looks elsewhere for results.

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/TarvexConnect.h"
#include "transport/TarvexListener.h"

namespace Kestro::Testkit
{
    // A peer listener that ignores every callback.
    class QuietListener : public Quarnel::Tarvex::TarvexListener
    {
    public:
        void debugReturn(int, Quarnel::Common::JString const&) override {}
        void onOperationResponse(Quarnel::Tarvex::OperationResponse const&) override {}
        void onStatusChanged(int) override {}
        void onEvent(Quarnel::Tarvex::EventData const&) override {}
    };

    // A transport listener that ignores every callback.
    class NullConnectListener : public Quarnel::Tarvex::Internal::TarvexConnectListener
    {
    public:
        void onConnect(int) override {}
        void onReceiveData(unsigned char*, int, int) override {}
        void onSendCommands(int) override {}
    };

    // The deleter of peer data made with allocate<PeerData>, for a SharedPointer.
    inline void freePeerData(Quarnel::Tarvex::Internal::PeerData* d)
    {
        Quarnel::Common::MemoryManagement::deallocate(d);
    }
} // namespace Kestro::Testkit
