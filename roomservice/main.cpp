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

#include "roomservice/RoomService.h"

namespace
{
    volatile std::sig_atomic_t gStop = 0;

    void onSignal(int)
    {
        gStop = 1;
    }

    void usage()
    {
        std::fprintf(stderr, "usage: kestro-roomservice [--port N] [--lifetime SECONDS] [--session-timeout MS]\n"
                             "                          [--verbose] [--drop-incoming N] [--drop-outgoing N]\n"
                             "                          [--silent] [--duplicate] [--force-crc]\n");
    }

    bool number(char const* text, long min, long max, long& out)
    {
        char* end = nullptr;
        errno = 0;
        long const v = std::strtol(text, &end, 10);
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
    config.lifetimeMs = 60000;
    bool verbose = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string const a = argv[i];
        long v = 0;
        bool const hasValue = i + 1 < argc;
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
        else if (a == "--verbose")
            verbose = true;
        else
        {
            usage();
            return 2;
        }
    }
    if (verbose)
        config.log = [](std::string const& line) { std::fprintf(stderr, "[roomservice] %s\n", line.c_str()); };
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    RoomService service(config);
    if (!service.start())
    {
        std::fprintf(stderr, "kestro-roomservice: cannot bind 127.0.0.1:%u\n", static_cast<unsigned>(config.port));
        return 1;
    }
    std::printf("PORT %u\n", static_cast<unsigned>(service.port()));
    std::fflush(stdout);
    while (!gStop && service.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service.stop();
    return 0;
}
