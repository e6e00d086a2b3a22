#pragma once

// A session client against our room service's matchmaking roles, in process on loopback, and a pump
// that services it until a condition or a deadline.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "roomservice/Matchmaking/Host.h"
#include "session/SorvicClient.h"

namespace Kestro::SessionTest
{
    using namespace SorvicCore::Matchmaking;
    using Kestro::RoomService::Match::Host;
    using Kestro::RoomService::Match::HostConfig;

    inline std::u8string u8(std::string const& s) { return std::u8string(s.begin(), s.end()); }
    // The test framework cannot print UTF-8 strings: compare their bytes as plain strings.
    inline std::string str(std::u8string_view s) { return std::string(s.begin(), s.end()); }

    inline ClientConstructOptions constructOptions(RegionSelectionMode mode = RegionSelectionMode::Default,
                                                   ConnectionProtocol protocol = ConnectionProtocol::Udp)
    {
        ClientConstructOptions o;
        o.AppId = u8"app-id-1";
        o.AppVersion = u8"1.0";
        o.ConnectionProtocol = protocol;
        o.RegionSelectionMode = mode;
        o.DisconnectTimeout = 3000;
        return o;
    }

    // Services until done() or the deadline; false on the deadline (or when the client is gone).
    inline bool pump(std::function<SorvicClient*()> const& client, std::function<bool()> const& done,
                     int timeoutMs = 8000)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            if (SorvicClient* c = client())
                c->Service(true);
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    inline bool pump(SorvicClient& client, std::function<bool()> const& done, int timeoutMs = 8000)
    {
        return pump([&] { return &client; }, done, timeoutMs);
    }

    struct Rig
    {
        explicit Rig(RegionSelectionMode mode = RegionSelectionMode::Default, HostConfig config = HostConfig(),
                     ConnectionProtocol protocol = ConnectionProtocol::Udp)
            : host(std::move(config)), protocol(protocol)
        {
            started = host.start();
            client = std::make_unique<SorvicClient>(constructOptions(mode, protocol));
        }

        ConnectOptions options(std::u8string user = u8"ann")
        {
            ConnectOptions o;
            o.Username = std::move(user);
            auto const e = host.nameServerAddress();
            o.ServerAddress = u8(protocol == ConnectionProtocol::Tcp ? e.tcp : e.udp);
            o.UseBackgroundSendReceiveThread = false;
            return o;
        }

        template <typename T> bool until(SorvicCore::Common::Task<T>& task, int timeoutMs = 8000)
        {
            return pump(*client, [&] { return task.IsReady(); }, timeoutMs);
        }

        Host host;
        ConnectionProtocol protocol;
        bool started = false;
        std::unique_ptr<SorvicClient> client;
    };
} // namespace Kestro::SessionTest

#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    // Reaches the implementation object: the matchmaking client beneath, and the listener
    // callbacks for orderings a server cannot force.
    struct SorvicClientTestAccess
    {
        static SorvicClient::Impl& impl(SorvicClient& client) { return *client.mImpl; }
    };
} // namespace SorvicCore::Matchmaking

namespace Kestro::SessionTest
{
    inline SorvicClient::Impl& impl(SorvicClient& client) { return SorvicClientTestAccess::impl(client); }
} // namespace Kestro::SessionTest
