// kestro-roomservice: our loopback room service as a process. Prints "PORT <n>" once it listens and
// stops by itself after its lifetime.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "roomservice/Matchmaking/Host.h"
#include "roomservice/RoomService.h"
#include "roomservice/TcpEndpoint.h"
#include "roomservice/WsEndpoint.h"
#ifdef KESTRO_RS_SIM_PLUGIN
#include "roomservice/Simulation/SimRoomPlugin.h"
#endif

namespace
{
    // Written by the signal handler and polled by both wait loops. volatile sig_atomic_t is a type
    // that C++ lets a handler store to while the main thread reads it.
    volatile std::sig_atomic_t gStop = 0;

    void onSignal(int)
    {
        // The handler does nothing but set the flag, because printing, locking or stopping a
        // service is not allowed inside a signal handler; the wait loops do the real shutdown.
        gStop = 1;
    }

    void usage()
    {
        std::fprintf(stderr, "usage: kestro-roomservice [--port N] [--lifetime SECONDS] [--session-timeout MS]\n"
                             "                          [--verbose] [--drop-incoming N] [--drop-outgoing N]\n"
                             "                          [--silent] [--duplicate] [--force-crc] [--tcp] [--ws]\n"
                             "                          [--datagram-secret HEX64]\n"
                             "       kestro-roomservice --matchmaking [--lifetime SECONDS] [--verbose]\n"
                             "                          [--region CODE[:PING_DELAY_MS]]... [--withhold-auth]\n"
                             "                          [--refuse-auth CODE] [--region-list-code CODE]\n"
                             "                          [--empty-region-list] [--unequal-region-lists]\n"
                             "                          [--custom-auth-steps N] [--user-data-key] [--refresh-token]\n"
                             "                          [--cluster NAME] [--nickname NAME] [--operation-limit OPCODE]\n"
                             "                          [--unprompted-lobby-answer] [--join-random-without-name]\n"
                             "                          [--duplicate-events] [--mistyped-keys] [--unknown-flag-bits]\n"
                             "                          [--disconnect-on OPCODE[:REASON]] [--sim-plugin]\n"
                             "                          [--game-port N] [--game-address HOST:PORT]\n");
    }

    // Declared ahead because matchOption calls it before its definition below.
    bool number(char const* text, long min, long max, long& out);

    // 64 hex digits: the 32 bytes of the datagram secret.
    bool hexKey(char const* text, Kestro::RoomService::Bytes& out)
    {
        // Gives 0 to 15, or -1 for a character that is no hex digit: 'b' and 'B' both give 11.
        auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
        // Checked before the loop, so that text[i + 1] stays inside the string.
        if (std::strlen(text) != 64)
            return false;
        // The result replaces what an earlier option left. A bad digit further on returns false
        // with the bytes decoded so far still in out, and main then ends with the usage text.
        out.clear();
        for (int i = 0; i < 64; i += 2)
        {
            int const hi = digit(text[i]), lo = digit(text[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            // The first digit is the high half of the byte: "7f" gives 7 * 16 + 15 = 127.
            out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        return true;
    }

    // The matchmaking roles' own options; false for an option that is none of them.
    struct MatchOptions
    {
        // Chooses between the two modes once all arguments are read: runMatchmaking when set, the
        // plain room service otherwise.
        bool on = false;
        std::vector<Kestro::RoomService::Match::RegionSpec> regions;
        Kestro::RoomService::Match::NameServerScript names;
        Kestro::RoomService::Match::MasterServerScript master;
        Kestro::RoomService::Match::CommonScript common;
        Kestro::RoomService::Match::GameServerScript game;
        bool simPlugin = false; // every room hosts the simulation's plug-in
        std::uint16_t gamePort = 0;      // the game server's UDP port (0: ephemeral)
        std::string gameAddress;         // the game server address the master hands out (a proxy)
    };

    // Takes one argument, with the next one as value (null at the end of the line). True means it
    // was consumed; i then moves on only if a value was used too, and main's loop steps over the
    // option itself. False covers both an unknown name and a refused value, and main goes on to
    // its own options and from there to the usage text.
    bool matchOption(std::string const& a, char const* value, MatchOptions& m, int& i)
    {
        long v = 0;
        // The plain switches come before the null check on value, so they also work as the last
        // argument. Each one returns its own assignment, which stores the setting and reports the
        // option as taken in one step.
        if (a == "--matchmaking")
            return m.on = true;
        if (a == "--withhold-auth")
            return m.master.withholdAuthAnswer = true;
#ifdef KESTRO_RS_SIM_PLUGIN
        // Without KESTRO_RS_SIM_PLUGIN this option is not recognised, and main answers it with the
        // usage text and exit code 2.
        if (a == "--sim-plugin")
            return m.simPlugin = true;
#endif
        if (a == "--empty-region-list")
            return m.names.emptyRegionList = true;
        if (a == "--unequal-region-lists")
            return m.names.unequalRegionLists = true;
        if (a == "--user-data-key")
            return m.names.userDataKey = true;
        if (a == "--refresh-token")
            return m.common.refreshTokenInResponses = true;
        if (a == "--unprompted-lobby-answer")
            return m.master.unpromptedLobbyAnswer = true;
        if (a == "--join-random-without-name")
            return m.master.joinRandomWithoutName = true;
        if (a == "--duplicate-events")
            return m.game.duplicateEvents = true;
        if (a == "--mistyped-keys")
            return m.game.mistypedWellKnownKeys = true;
        if (a == "--unknown-flag-bits")
            return m.game.unknownFlagBits = true;
        // Everything below needs a value, so an option such as --region at the very end of the
        // line is refused here.
        if (!value)
            return false;
        if (a == "--region")
        {
            std::string text = value;
            Kestro::RoomService::Match::RegionSpec r;
            auto colon = text.find(':');
            // Without a colon, find returns npos and substr takes the whole text. "eu:120" gives
            // code "eu" and a delay of 120 ms; "eu" alone keeps the delay RegionSpec starts with.
            r.code = text.substr(0, colon);
            if (r.code.empty() || r.code.size() > 32)
                return false;
            if (colon != std::string::npos)
            {
                // Parses from just after the colon. "eu:" leaves an empty number, which number
                // refuses, so the whole option fails.
                if (!number(text.c_str() + colon + 1, 0, 10000, v))
                    return false;
                r.pingDelayMs = static_cast<int>(v);
            }
            // Each --region adds one entry, so the list keeps the order of the command line.
            m.regions.push_back(r);
        }
        else if (a == "--refuse-auth" && number(value, -32768, 32767, v) && v != 0)
            m.names.authReturnCode = static_cast<std::int16_t>(v);
        else if (a == "--region-list-code" && number(value, -32768, 32767, v) && v != 0)
            m.names.regionsReturnCode = static_cast<std::int16_t>(v);
        else if (a == "--custom-auth-steps" && number(value, 0, 100, v))
            m.names.customAuthSteps = static_cast<unsigned>(v);
        else if (a == "--game-port" && number(value, 1, 65535, v))
            m.gamePort = static_cast<std::uint16_t>(v);
        else if (a == "--game-address" && std::strlen(value) > 0 && std::strlen(value) <= 64)
            m.gameAddress = value;
        else if (a == "--cluster" && std::strlen(value) > 0 && std::strlen(value) <= 64)
            m.names.cluster = value;
        else if (a == "--nickname" && std::strlen(value) > 0 && std::strlen(value) <= 64)
            m.names.nickname = value;
        else if (a == "--operation-limit" && number(value, 0, 255, v))
            m.common.refuse[static_cast<std::uint8_t>(v)] = 32743;
        else if (a == "--disconnect-on")
        {
            // Any role answers that operation by disconnecting the client, with the reason given.
            std::string text = value;
            // "230:3" stores reason 3 for opcode 230; "230" alone stores reason 0.
            auto colon = text.find(':');
            long reason = 0;
            // The temporary string from substr lives until the whole condition has been evaluated,
            // so its c_str() stays valid during the call. The reason is parsed only when there is
            // a colon.
            if (!number(text.substr(0, colon).c_str(), 0, 255, v) ||
                (colon != std::string::npos && !number(text.c_str() + colon + 1, 0, 255, reason)))
                return false;
            // Both numbers were limited to 0 to 255 above, so the casts lose nothing. Giving the
            // same opcode again replaces its reason.
            m.common.disconnectOn[static_cast<std::uint8_t>(v)] = static_cast<std::uint8_t>(reason);
        }
        else
            return false;
        // Reached only by an option that accepted its value; it skips that value so main does not
        // read it as an option.
        ++i;
        return true;
    }

    // Declared here for main; the definition follows main in the same unnamed namespace, reopened.
    int runMatchmaking(MatchOptions const& m, int lifetimeMs, int sessionTimeoutMs, bool verbose);

    // Accepts a decimal number within min and max, both included, and leaves out untouched on
    // failure.
    bool number(char const* text, long min, long max, long& out)
    {
        char* end = nullptr;
        // strtol reports overflow through errno but does not reset it on success, so an old error
        // would otherwise make a good number fail.
        errno = 0;
        long const v = std::strtol(text, &end, 10);
        // end == text catches text without digits, *end catches trailing characters as in "12x",
        // and errno catches a number too large for long.
        if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
            return false;
        out = v;
        return true;
    }
} // namespace

int main(int argc, char** argv)
{
    using namespace Kestro::RoomService;
    Config config;
    // One minute unless --lifetime says otherwise. Its limit of 86400 seconds gives 86400000 ms,
    // which still fits a 32-bit int.
    config.lifetimeMs = 60000;
    bool verbose = false;
    MatchOptions match;
    for (int i = 1; i < argc; ++i)
    {
        std::string const a = argv[i];
        long v = 0;
        bool const hasValue = i + 1 < argc;
        // The matchmaking options are tried first and are stored even without --matchmaking, but
        // are used only when it is given. i goes in by reference, so that a consumed value is
        // skipped.
        if (matchOption(a, hasValue ? argv[i + 1] : nullptr, match, i))
            continue;
        // The comma keeps the assignment and the extra step of i in one branch. A missing or
        // out-of-range value fails the condition, falls through the chain and ends at the usage
        // text.
        if (a == "--port" && hasValue && number(argv[i + 1], 0, 65535, v))
            config.port = static_cast<std::uint16_t>(v), ++i;
        else if (a == "--lifetime" && hasValue && number(argv[i + 1], 1, 24 * 3600, v))
            config.lifetimeMs = static_cast<int>(v * 1000), ++i;
        else if (a == "--session-timeout" && hasValue && number(argv[i + 1], 100, 3600000, v))
            config.sessionTimeoutMs = static_cast<int>(v), ++i;
        else if (a == "--drop-incoming" && hasValue && number(argv[i + 1], 0, 1000000, v))
            config.faults.dropIncomingEvery = static_cast<unsigned>(v), ++i;
        else if (a == "--drop-outgoing" && hasValue && number(argv[i + 1], 0, 1000000, v))
            config.faults.dropOutgoingEvery = static_cast<unsigned>(v), ++i;
        else if (a == "--silent")
            config.faults.silent = true;
        else if (a == "--duplicate")
            config.faults.duplicateOutgoing = true;
        else if (a == "--force-crc")
            config.faults.forceCrc = true;
        else if (a == "--ws")
            config.ws = true;
        else if (a == "--tcp")
            config.tcp = true;
        else if (a == "--datagram-secret" && hasValue && hexKey(argv[i + 1], config.datagramSecret))
            ++i;
        else if (a == "--verbose")
            verbose = true;
        else
        {
            // Exit code 2 means a bad command line, 1 a failed bind and 0 a normal stop.
            usage();
            return 2;
        }
    }
    // Decided after the loop, so --matchmaking may stand anywhere on the line. Of the plain
    // options, just the lifetime, the session timeout and verbose are passed on.
    if (match.on)
        return runMatchmaking(match, config.lifetimeMs, config.sessionTimeoutMs, verbose);
    // Set before the service is built from config. Log lines go to stderr, which keeps stdout to
    // the address lines a parent process reads.
    if (verbose)
        config.log = [](std::string const& line) { std::fprintf(stderr, "[roomservice] %s\n", line.c_str()); };
    // Installed before start, so a signal during start-up is remembered in gStop and ends the wait
    // loop at its first check.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    RoomService service(config);
    if (!service.start())
    {
        std::fprintf(stderr, "kestro-roomservice: cannot bind 127.0.0.1:%u\n", static_cast<unsigned>(config.port));
        return 1;
    }
    if (config.tcp)
    {
        // start can succeed without this endpoint, so a null pointer is turned into exit code 1
        // here, before any PORT line appears.
        if (!service.tcp())
        {
            std::fprintf(stderr, "kestro-roomservice: cannot bind a TCP port on 127.0.0.1\n");
            return 1;
        }
        std::printf("TCP %s\n", service.tcp()->address().c_str());
    }
    if (config.ws)
    {
        if (!service.ws())
        {
            std::fprintf(stderr, "kestro-roomservice: cannot bind a WebSocket port on 127.0.0.1\n");
            return 1;
        }
        std::printf("WS %s\n", service.ws()->address().c_str());
    }
    // Printed after the TCP and WS lines, so a reader that waits for PORT already has the others.
    // With --port 0 this is how it learns the port.
    std::printf("PORT %u\n", static_cast<unsigned>(service.port()));
    // stdout is usually fully buffered when it is a pipe; without the flush a waiting parent would
    // not see the lines while the process runs.
    std::fflush(stdout);
    // Ends on a signal or when the service stops running by itself. The sleep keeps the wait cheap
    // and delays the reaction to either by about 20 ms.
    while (!gStop && service.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service.stop();
    return 0;
}

namespace
{
    int runMatchmaking(MatchOptions const& m, int lifetimeMs, int sessionTimeoutMs, bool verbose)
    {
        using namespace Kestro::RoomService::Match;
        HostConfig config;
        // With no --region option the regions HostConfig starts with stay in force.
        if (!m.regions.empty())
            config.regions = m.regions;
        config.lifetimeMs = lifetimeMs;
        config.sessionTimeoutMs = sessionTimeoutMs;
        config.gameUdpPort = m.gamePort;
        config.advertisedGameUdp = m.gameAddress;
#ifdef KESTRO_RS_SIM_PLUGIN
        if (m.simPlugin)
            config.roomPlugins = Kestro::RoomService::SimRoomPluginFactory();
#endif
        if (verbose)
            config.log = [](std::string const& line) { std::fprintf(stderr, "[roomservice] %s\n", line.c_str()); };
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        Host host(config);
        // The scripts are set after this, since the region list is read back from the started
        // host.
        if (!host.start())
        {
            std::fprintf(stderr, "kestro-roomservice: cannot bind the matchmaking roles on 127.0.0.1\n");
            return 1;
        }
        // The scripted faults; the regions and master addresses stay as the host filled them in.
        NameServerScript names = m.names;
        // setScript takes a whole script, and the options never fill m.names.regions. Without this
        // copy the name server would be given an empty region list instead of the host's.
        names.regions = host.nameServerScript().regions;
        host.nameServer().setScript(names);
        host.master().setScript(m.master);
        // All three roles get the same common script, so --operation-limit and --disconnect-on
        // hold on whichever server the client talks to. This is done before the addresses are
        // printed, so a client that waits for them meets the faults from its first request.
        host.nameServer().setCommonScript(m.common);
        host.master().setCommonScript(m.common);
        host.gameServer().setCommonScript(m.common);
        host.gameServer().setGameScript(m.game);

        Endpoint const ns = host.nameServerAddress();
        Endpoint const ms = host.masterAddress();
        std::printf("NAMESERVER udp %s tcp %s\n", ns.udp.c_str(), ns.tcp.c_str());
        std::printf("MASTER udp %s tcp %s\n", ms.udp.c_str(), ms.tcp.c_str());
        Endpoint const gs = host.gameServerAddress();
        std::printf("GAMESERVER udp %s tcp %s\n", gs.udp.c_str(), gs.tcp.c_str());
        // Uses the list copied back from the host, so the names and ping addresses printed are
        // those in the name server's script.
        for (auto const& r : names.regions)
            std::printf("REGION %s udp %s tcp %s\n", r.code.c_str(), r.ping.udp.c_str(), r.ping.tcp.c_str());
        // The name server's port, again as the last line, so it tells a reader that the output is
        // complete.
        std::printf("PORT %u\n", static_cast<unsigned>(host.nameService().port()));
        std::fflush(stdout);
        // The three roles stand or fall together: when one service stops running, the loop ends
        // and the whole host is stopped.
        while (!gStop && host.nameService().running() && host.masterService().running() &&
               host.gameService().running())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host.stop();
        return 0;
    }
} // namespace
