// Kestro demo: the foundation's values, then our room service on loopback with clients doing the main
// flow: reliable UDP with payload encryption, operations, an event, server time and traffic
// statistics, then a TCP connection, a region ping, matchmaking, and two simulation clients sharing an
// object, and the engine bridge's matchmaker on our engine stand-in. Exits 0 when every step worked.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/Common.h"
#include "common/JString.h"
#include "demo/foundation_step.h"
#include "demo/engine_bridge_flow.h"
#include "demo/matchmaking_flow.h"
#include "demo/editor_dock_flow.h"
#include "demo/debugger_stats_flow.h"
#include "demo/input_authority_flow.h"
#include "demo/schema_flow.h"
#include "demo/replication_layout_flow.h"
#include "demo/replication_smoothing_flow.h"
#include "demo/room_events_flow.h"
#include "demo/rpc_flow.h"
#include "demo/room_service_child.h"
#include "demo/session_flow.h"
#include "demo/session_rooms_flow.h"
#include "demo/simulation_flow.h"
#include "demo/simulation_session_flow.h"
#include "demo/spawn_scene_flow.h"
#include "demo/tcp_and_ping.h"
#include "demo/two_players_flow.h"
#include "demo/udp_flow.h"
#include "roomservice/RoomService.h"

using namespace Quarnel::Common;

namespace
{
    // Every wait of the demo has its own deadline; this bounds the run as a whole, in case one hangs.
    constexpr unsigned WATCHDOG_SECONDS = 30;
    // The room service process ends by itself after this even if the demo dies first.
    constexpr int SERVICE_LIFETIME_SECONDS = 20;

    // Runs as a signal handler at an arbitrary point of the program, so it uses only write and
    // _exit, which are async-signal-safe; printf or exit could deadlock on a lock the interrupted
    // code holds. Exit code 3 sets a timeout apart from a failed step (1) and wrong usage (2).
    void onWatchdog(int)
    {
        static char const message[] = "kestro-demo: FAILED: the run took too long\n";
        // sizeof counts the terminating zero of the array, so one is taken off to keep it out of
        // the output.
        ssize_t const ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
        ::_exit(3);
    }

    void usage()
    {
        std::fprintf(stderr, "usage: kestro-demo [--roomservice PATH | --in-process | --foundation]\n");
    }
} // namespace

// Runs the steps in order and counts failures instead of stopping at the first, so one run reports
// on as many steps as it can. The check for a player process has to precede the option loop, which
// knows no --player argument and would end the player with the usage text.
int main(int argc, char** argv)
{
    // Step 11 runs this program again as its player processes.
    if (Kestro::Demo::isPlayerProcess(argc, argv))
        return Kestro::Demo::runPlayerProcess(argc, argv);
    std::string executable;
    bool inProcess = false;
    bool foundationOnly = false;
    for (int i = 1; i < argc; ++i)
    {
        // --roomservice as the last argument has no path after it, fails the bounds test and falls
        // through to the usage text. The ++i consumes the path, so the loop does not read it as an
        // option of its own.
        if (std::strcmp(argv[i], "--roomservice") == 0 && i + 1 < argc)
            executable = argv[++i];
        else if (std::strcmp(argv[i], "--in-process") == 0)
            inProcess = true;
        else if (std::strcmp(argv[i], "--foundation") == 0)
            foundationOnly = true;
        else
        {
            usage();
            return 2;
        }
    }
    // The handler is installed before the alarm is armed, because the default action of SIGALRM
    // ends the process without a message. Player processes have already returned above and do not
    // arm this alarm.
    std::signal(SIGALRM, onWatchdog);
    ::alarm(WATCHDOG_SECONDS);
    // Into a pipe or file stdout would be fully buffered, and the watchdog's _exit flushes
    // nothing. Line buffering keeps the finished lines of a run that hangs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Kestro::Demo::ConsoleListener console;
    // Has to come before the first step, which logs its deep copy check at INFO level.
    Base::mLogger.setListener(console);
    Base::mLogger.setDebugOutputLevel(DebugLevel::INFO);

    int failures = 0;
    Kestro::Demo::heading("1. Foundation values and containers");
    if (!Kestro::Demo::foundation())
    {
        std::printf("  FAILED: a deep copy differs from its source\n");
        ++failures;
    }
    // (The Windows lane's main-job step compares its own first step with this one.)
    if (foundationOnly)
        return failures ? 1 : 0;

    Kestro::Demo::heading("2. Room service on loopback");
    Kestro::Demo::RoomServiceChild child;
    std::unique_ptr<Kestro::RoomService::RoomService> local;
    // Stays 0 unless a service has started. The failing branches below only print their reason;
    // the failure is counted once, where port is tested before the UDP step.
    unsigned short port = 0;
    // The path found here is kept in executable, and the steps with player processes further down
    // use it again.
    if (!inProcess && executable.empty())
        executable = Kestro::Demo::findRoomServiceExecutable(argv[0]);
    if (!inProcess && executable.empty())
    {
        std::printf("  kestro-roomservice not found beside this program (build its target, or pass --roomservice"
                    " PATH); running the service in this process instead\n");
        inProcess = true;
    }
    if (inProcess)
    {
        Kestro::RoomService::Config config;
        // The lifetime is given in milliseconds here, 20 * 1000 = 20000, while the child process
        // takes the same constant in seconds. Either way it is shorter than the 30 seconds of the
        // watchdog.
        config.lifetimeMs = SERVICE_LIFETIME_SECONDS * 1000;
        local = std::make_unique<Kestro::RoomService::RoomService>(config);
        if (local->start())
        {
            port = local->port();
            std::printf("  room service on its own thread, listening on 127.0.0.1:%u\n", port);
        }
        else
            std::printf("  FAILED: the room service cannot bind 127.0.0.1\n");
    }
    else if (child.start(executable, SERVICE_LIFETIME_SECONDS, 10000))
    {
        port = child.port();
        std::printf("  room service process %d listening on 127.0.0.1:%u (stops by itself after %d s)\n",
                    static_cast<int>(child.pid()), port, SERVICE_LIFETIME_SECONDS);
    }
    else
        std::printf("  FAILED: %s\n", child.error().c_str());

    // Remains false when the client flow fails or was skipped for lack of a port, and then the
    // service's log is not searched for lines that a broken session may never have produced.
    bool udpOk = false;
    if (port == 0)
        ++failures;
    else
    {
        Kestro::Demo::heading("3. Client over reliable UDP");
        udpOk = Kestro::Demo::runUdpFlow(port) == 0;
        if (!udpOk)
            ++failures;
    }

    // The service's side of the story: it saw the key exchange and the client's own disconnect.
    if (udpOk)
    {
        // Asks whichever form of the service is running, and waits up to 2000 ms for the line,
        // since the service logs on its own thread or in its own process and may lag behind the
        // client.
        auto const sawLine = [&](std::string const& part)
        { return local ? local->waitForLog(part, 2000) : child.waitForLog(part, 2000); };
        // Both waits are done before the test, so a run without either line spends up to four
        // seconds here. If both are missing, the message names the key exchange.
        bool const encrypted = sawLine("payload encryption established");
        bool const closed = sawLine("session ended: closed");
        if (!encrypted || !closed)
        {
            std::printf("  FAILED: the room service did not log %s\n",
                        !encrypted ? "the key exchange" : "the end of the session");
            ++failures;
        }
    }
    // local is set even when its start failed, so the log is still printed in that case. It is
    // read before stop here, whereas the child's log is read after its stop.
    if (local)
    {
        std::printf("-- what the room service logged\n");
        for (std::string const& line : local->logLines())
            std::printf("  %s\n", line.c_str());
        local->stop();
    }
    else if (child.pid() > 0)
    {
        int const code = child.stop();
        std::printf("-- what the room service process logged\n");
        for (std::string const& line : child.logLines())
            std::printf("  %s\n", line.c_str());
        std::printf("  room service process stopped, exit code %d\n", code);
        // Counted on top of a failure of the UDP step, so one broken service can add more than one
        // to the total.
        if (code != 0)
        {
            std::printf("  FAILED: the room service did not exit cleanly\n");
            ++failures;
        }
    }

    // The steps from here on receive no port from the service above, which has been stopped by
    // now, so they run even if it never started.
    Kestro::Demo::heading("4. TCP connection and region ping");
    if (Kestro::Demo::runTcpAndPing() != 0)
    {
        std::printf("  FAILED: TCP connection or region ping\n");
        ++failures;
    }

    Kestro::Demo::heading("5. Matchmaking: name server, region by ping, master server");
    if (Kestro::Demo::runMatchmakingFlow() != 0)
        ++failures;

    Kestro::Demo::heading("5b. Session client: regions awaited, one chosen by the application, connect and disconnect");
    if (Kestro::Demo::runSessionFlow() != 0)
        ++failures;

    Kestro::Demo::heading("5c. Session client: two clients create and join one room and exchange events");
    if (Kestro::Demo::runSessionRoomsFlow() != 0)
        ++failures;

    Kestro::Demo::heading("5d. Engine bridge on the engine stand-in: the matchmaker connects, creates a room, leaves and disconnects");
    if (Kestro::Demo::runEngineBridgeFlow() != 0)
        ++failures;

    Kestro::Demo::heading("6. Simulation: two clients sharing an object, calls both ways and a map change through the room plug-in");
    if (Kestro::Demo::runSimulationFlow() != 0)
        ++failures;

    Kestro::Demo::heading("6b. Simulation over the session clients: an object and a call through the game server's plug-in");
    if (Kestro::Demo::runSimulationSessionFlow() != 0)
        ++failures;

    Kestro::Demo::heading("7. Matchmaking: two clients in one room exchanging events");
    if (Kestro::Demo::runRoomEventsFlow() != 0)
        ++failures;

    Kestro::Demo::heading("8. Replication on the engine stand-in: a RigidBody3D replicator's word layout and first words");
    if (Kestro::Demo::runReplicationLayoutFlow() != 0)
        ++failures;

    Kestro::Demo::heading("9. Replication on the engine stand-in: a body moves on one side, the other prints its smoothed position");
    if (Kestro::Demo::runReplicationSmoothingFlow() != 0)
        ++failures;

    Kestro::Demo::heading("10. Editor on the engine stand-in: the replication dock adds two properties and undoes one");
    if (Kestro::Demo::runEditorDockFlow() != 0)
        ++failures;

    Kestro::Demo::heading("11. Two engine-side players, each its own process: the singleton by name, one room, a property, leave");
    {
        // executable is empty after --in-process or when the first search found nothing, so the
        // search is made again for this step, which needs the service as a program. On Linux
        // /proc/self/exe leads to the running binary itself, so the players are this same program
        // wherever it is installed.
        std::string const service = executable.empty() ? Kestro::Demo::findRoomServiceExecutable(argv[0]) : executable;
        if (Kestro::Demo::runTwoPlayersFlow("/proc/self/exe", service) != 0)
            ++failures;
    }

    Kestro::Demo::heading("12. Debugger on the engine stand-in: two players, each printing its \"kestro:stats\" report once a second");
    {
        std::string const service = executable.empty() ? Kestro::Demo::findRoomServiceExecutable(argv[0]) : executable;
        if (run_debugger_stats_flow("/proc/self/exe", service) != 0)
            ++failures;
    }

    Kestro::Demo::heading("13. Script RPCs on the engine stand-in: two players call each other's methods, one call to an absent player fails back");
    if (Kestro::Demo::runRpcFlow() != 0)
        ++failures;

    Kestro::Demo::heading("14. Spawner and scenes on the engine stand-in: two players, one spawns a scene, then as master loads and unloads one");
    {
        std::string const service = executable.empty() ? Kestro::Demo::findRoomServiceExecutable(argv[0]) : executable;
        if (Kestro::Demo::runSpawnSceneFlow("/proc/self/exe", service) != 0)
            ++failures;
    }

    Kestro::Demo::heading("15. Server replicator on the engine stand-in: in a Client Server room the second player's inputs move its body on the master");
    {
        // If the search fails here too, an empty path is passed on; the flow then prints what it
        // needs and returns 1, which counts as a failed step.
        std::string const service = executable.empty() ? Kestro::Demo::findRoomServiceExecutable(argv[0]) : executable;
        if (run_input_authority_flow("/proc/self/exe", service) != 0)
            ++failures;
    }

    Kestro::Demo::heading("16. Editor on the engine stand-in: a fixture project's schema exported, its objects' types and offsets");
    if (Kestro::Demo::runSchemaFlow() != 0)
        ++failures;

    Kestro::Demo::heading("Result");
    // The number of failed steps is only printed. The exit code is 1 for any number of them, which
    // keeps it distinct from the codes 2 and 3 used above.
    if (failures != 0)
    {
        std::printf("  FAILED: %d step(s) failed\n", failures);
        return 1;
    }
    std::printf("  all steps passed\n");
    return 0;
}
