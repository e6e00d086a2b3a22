/*
 * Takes one session client from connect to disconnect against a matchmaking host running in the
 * same process. The waits run on the calling thread through one polling helper, which services the
 * client until a task is ready or its time is up. The connect stays pending while the region list
 * arrives and a region is picked, and is awaited after that. Host, log output and client are
 * locals created in that order, so the client is destroyed before the other two and both are still
 * there while it goes.
 */
#include "demo/session_flow.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "roomservice/Matchmaking/Host.h"
#include "session/LogOutput.h"
#include "session/Logger.h"
#include "session/SorvicClient.h"

namespace Kestro::Demo
{
    namespace
    {
        using namespace SorvicCore::Matchmaking;

        std::string text(std::u8string_view s) { return std::string(s.begin(), s.end()); }

        // The session layer's log lines from Info up, indented under the step.
        struct Console : SorvicCore::Common::LogOutput
        {
            // Registers a raw pointer to this object, so the destructor has to take it out again
            // before the object's memory goes.
            Console() { SorvicCore::Common::AddLogOutput(this); }
            ~Console() override { SorvicCore::Common::RemoveLogOutput(this); }
            void Trace(char8_t const*) override {}
            void Debug(char8_t const*) override {}
            void Info(char8_t const* t) override { std::printf("  [session] %s\n", text(t).c_str()); }
            void Warning(char8_t const* t) override { std::printf("  [session warning] %s\n", text(t).c_str()); }
            void Error(char8_t const* t) override { std::printf("  [session error] %s\n", text(t).c_str()); }
        };

        // Reads the task once more after the loop, so a task that finishes in the last pass counts
        // as done even if the deadline has passed by then.
        template <typename T> bool serviceUntil(SorvicClient& client, SorvicCore::Common::Task<T>& task, int timeoutMs)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!task.IsReady() && std::chrono::steady_clock::now() < end)
            {
                client.Service(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return task.IsReady();
        }

        // An empty optional means success and gives "ok"; an error with code 5 and message "x"
        // gives "error 5: x".
        template <typename E> std::string describe(std::optional<SorvicCore::Common::Error<E>> const& error)
        {
            return error ? "error " + std::to_string(static_cast<int>(error->Code)) + ": " + text(error->Message)
                         : std::string("ok");
        }
    } // namespace

    int runSessionFlow()
    {
        RoomService::Match::HostConfig config;
        config.regions = {{"eu", 0, false}, {"us", 0, false}, {"asia", 0, false}};
        config.lifetimeMs = 20000;
        RoomService::Match::Host host(config);
        if (!host.start())
        {
            std::printf("  FAILED: the matchmaking roles cannot bind 127.0.0.1\n");
            return 1;
        }
        Console console;

        ClientConstructOptions construct;
        construct.AppId = u8"kestro-demo-application";
        construct.AppVersion = u8"1.0";
        construct.RegionSelectionMode = RegionSelectionMode::Select;
        SorvicClient client(construct);
        auto sub = client.OnDisconnected.Subscribe(
            [](DisconnectCause cause) { std::printf("  OnDisconnected (cause %d)\n", static_cast<int>(cause)); });

        ConnectOptions options;
        options.Username = u8"demo-session-player";
        std::string const address = host.nameServerAddress().udp;
        options.ServerAddress = std::u8string(address.begin(), address.end());
        options.UseBackgroundSendReceiveThread = false;

        // Awaited before the connect, because in Select mode the application has to pick a region
        // with SelectRegion while the connect is still pending.
        auto regions = client.AvailableRegions();
        auto connect = client.Connect(options);
        std::printf("  Connect started: state %d\n", static_cast<int>(client.GetState()));
        if (!serviceUntil(client, regions, 10000))
        {
            std::printf("  FAILED: no region list\n");
            return 1;
        }
        auto listed = regions.GetResult();
        // Index 0 holds the region list and index 1 the error, so the failure text comes from
        // get<1>.
        if (listed.index() != 0)
        {
            std::printf("  FAILED: %s\n", text(std::get<1>(listed).Message).c_str());
            return 1;
        }
        for (RegionInfo const& r : std::get<0>(listed))
            std::printf("  region %s at %s\n", text(r.Region).c_str(), text(r.Address).c_str());
        // The result is read with no service loop in between, which relies on this task being
        // ready when SelectRegion returns.
        auto select = client.SelectRegion(u8"us");
        std::printf("  SelectRegion(us): %s\n", describe(select.GetResult()).c_str());
        if (!serviceUntil(client, connect, 10000))
        {
            std::printf("  FAILED: the connect did not finish\n");
            return 1;
        }
        auto const connected = connect.GetResult();
        std::printf("  Connect: %s; state %d, region %s, in the lobby: %s\n", describe(connected).c_str(),
                    static_cast<int>(client.GetState()), text(client.GetBestRegion()).c_str(),
                    client.IsInLobby() ? "yes" : "no");
        // The connect's result is an optional error, so a set value means failure. A connect that
        // succeeded in a region other than the chosen one also ends the run with 1.
        if (connected || client.GetBestRegion() != u8"us")
            return 1;

        auto disconnect = client.Disconnect();
        if (!serviceUntil(client, disconnect, 5000))
        {
            std::printf("  FAILED: the disconnect did not finish\n");
            return 1;
        }
        std::printf("  Disconnect: %s; state %d\n", describe(disconnect.GetResult()).c_str(),
                    static_cast<int>(client.GetState()));
        return client.GetState() == SessionState::Disconnected ? 0 : 1;
    }
} // namespace Kestro::Demo
