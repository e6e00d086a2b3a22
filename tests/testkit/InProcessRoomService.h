#pragma once

// Starts our room service inside the test process on an ephemeral port, on its own thread. Header
// only, so that only tests that link kestro_roomservice pull it in.

#include <memory>
#include <string>

#include "roomservice/RoomService.h"

namespace Kestro::Testkit
{
    class InProcessRoomService
    {
    public:
        explicit InProcessRoomService(RoomService::Config config = {})
        {
            // A test runs at most 300 s; the service stops by itself before that.
            if (config.lifetimeMs <= 0)
                config.lifetimeMs = 120000;
            if (config.lifetimeMs > 290000)
                config.lifetimeMs = 290000;
            mService = std::make_unique<RoomService::RoomService>(std::move(config));
            mStarted = mService->start();
        }

        bool started() const { return mStarted; }
        unsigned short port() const { return mService->port(); }
        std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
        RoomService::RoomService& service() { return *mService; }
        RoomService::RoomService* operator->() { return mService.get(); }

    private:
        std::unique_ptr<RoomService::RoomService> mService;
        bool mStarted = false;
    };
} // namespace Kestro::Testkit
