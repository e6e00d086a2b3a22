/*
 * Hosts the matchmaking servers in this process and takes one client through them: connect by way
 * of the name server, ping the regions, reach the master server, disconnect. The client makes
 * progress only while its service() is called, so the flow alternates between a request and a
 * polling loop that runs until a listener callback sets a flag or time runs out. The listener also
 * collects the ping results from the client's log text, and their number decides the result.
 */
#include "demo/matchmaking_flow.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "matchmaking/Client.h"
#include "roomservice/Matchmaking/Host.h"
#include "transport/ConnectionProtocol.h"

namespace Kestro::Demo
{
    namespace
    {
        using Quarnel::Common::JString;

        std::string utf8(JString const& s)
        {
            return s.UTF8Representation().cstr();
        }

        class FlowListener : public Quarnel::Brannic::Listener
        {
        public:
            void debugReturn(int, JString const& text) override
            {
                std::string const line = utf8(text);
                // The client writes one average line per region when its ping round ends.
                std::size_t const at = line.find("average ping to region ");
                // The searched text is 23 characters long, so a line ending in "average ping to
                // region eu" followed by its figures is stored from "eu" onwards. Other log lines
                // are dropped.
                if (at != std::string::npos)
                    pingTable.push_back(line.substr(at + 23));
            }
            void connectionErrorReturn(int code) override { std::printf("  connection error %d\n", code); }
            void clientErrorReturn(int code) override { std::printf("  client error %d\n", code); }
            void warningReturn(int) override {}
            void serverErrorReturn(int code) override { std::printf("  server error %d\n", code); }
            void joinRoomEventAction(int, Quarnel::Common::JVector<int> const&, Quarnel::Brannic::Player const&) override
            {
            }
            void leaveRoomEventAction(int, bool) override {}
            void customEventAction(int, unsigned char, Quarnel::Common::Object const&) override {}
            void connectReturn(int code, JString const& text, JString const& region, JString const& cluster) override
            {
                // finished is set for success and failure alike, so the wait ends as soon as there
                // is an answer. Whoever waits on it must then look at connected to learn which it
                // was.
                connected = code == 0;
                finished = true;
                std::printf("  connectReturn: code %d%s%s, region \"%s\", cluster \"%s\"\n", code,
                            text.length() ? ", " : "", utf8(text).c_str(), utf8(region).c_str(),
                            utf8(cluster).c_str());
            }
            void disconnectReturn() override
            {
                // Sets finished as well, so a disconnect during the connection attempt ends that
                // wait at once instead of letting it run into its timeout.
                disconnected = true;
                finished = true;
            }
            void leaveRoomReturn(int, JString const&) override {}
            // Reports that the token arrived but keeps its value out of the output.
            void onSecretReceival(JString const&) override { std::printf("  server token received (not shown)\n"); }

            std::vector<std::string> pingTable;
            bool connected = false;
            bool disconnected = false;
            bool finished = false;
        };

        // flag refers to a member of the listener, so a callback that sets it ends the loop; a
        // copy would never change. The flag itself is returned, not the state of the clock, so an
        // answer in the last pass still counts. If it is already set, service() is not called at
        // all.
        bool pump(Quarnel::Brannic::Client& client, bool const& flag, int timeoutMs)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!flag && std::chrono::steady_clock::now() < end)
            {
                client.service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return flag;
        }
    } // namespace

    int runMatchmakingFlow()
    {
        RoomService::Match::HostConfig config;
        // With 5 ms against 30 and 60, "us" is the region that should measure best. The choice is
        // printed, while the return value depends on the number of ping rows.
        config.regions = {{"eu", 30, false}, {"us", 5, false}, {"asia", 60, false}};
        config.lifetimeMs = 20000;
        RoomService::Match::Host host(config);
        if (!host.start())
        {
            std::printf("  FAILED: the matchmaking roles cannot bind 127.0.0.1\n");
            return 1;
        }
        std::string const nameServer = host.nameServerAddress().udp;
        std::printf("  name server 127.0.0.1 (UDP %s), master server %s; regions eu, us, asia with ping delays "
                    "30, 5 and 60 ms\n",
                    nameServer.c_str(), host.masterAddress().udp.c_str());

        // Declared before the client, so it is destroyed after it and outlives any callback the
        // client could still make.
        FlowListener listener;
        Quarnel::Brannic::Client client(
            listener, L"kestro-demo", L"1.0",
            Quarnel::Brannic::ClientConstructOptions(Quarnel::Tarvex::ConnectionProtocol::UDP, false,
                                                     Quarnel::Brannic::RegionSelectionMode::BEST));
        Quarnel::Brannic::ConnectOptions options(Quarnel::Brannic::AuthenticationValues(), L"demo-player",
                                                 JString(nameServer.c_str()));
        if (!client.connect(options))
        {
            std::printf("  FAILED: connect refused\n");
            return 1;
        }
        // Two ways to fail: no answer within ten seconds, or an answer that carried an error code.
        if (!pump(client, listener.finished, 10000) || !listener.connected)
        {
            std::printf("  FAILED: the client did not reach the master server (state %d, cause %d)\n",
                        client.getState(), client.getDisconnectedCause());
            return 1;
        }
        std::printf("  ping table (average ms, then the five results and their send times):\n");
        for (std::string const& row : listener.pingTable)
            std::printf("    %s\n", row.c_str());
        std::printf("  chosen region: %s; client state %d (in the master's default lobby: %s)\n",
                    utf8(client.getRegionWithBestPing()).c_str(), client.getState(),
                    client.getIsInLobby() ? "yes" : "no");
        client.disconnect();
        // Waits on disconnected and not on finished, which is still true from the connect; waiting
        // on that would return at once without a single service() call.
        if (!pump(client, listener.disconnected, 5000))
        {
            std::printf("  FAILED: no disconnect report\n");
            return 1;
        }
        std::printf("  disconnected\n");
        // Expects one row for each configured region, three here. A missing or an extra row makes
        // the step fail.
        return listener.pingTable.size() == config.regions.size() ? 0 : 1;
    }
} // namespace Kestro::Demo
