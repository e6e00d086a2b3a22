#include "transport/Internal/Encryption/NonDeterministicRand.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace
{
    std::atomic<qlRandomSource> overrideSource{nullptr};

    // Opened once on first use and kept until the process ends: never closed by a static
    // destructor, since a detached thread may still read it while the process exits.
    struct Device
    {
        int fd;
        Device() : fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)) {}
    };

    // Reads until all `count` bytes are there, again after a signal; false on an error or an end.
    template <class Read> bool readFully(unsigned char* out, std::size_t count, Read read)
    {
        while (count)
        {
            ssize_t got = read(out, count);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            out += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

    bool readDevice(unsigned char* out, std::size_t count)
    {
        static Device device;
        if (device.fd < 0)
            return false;
        return readFully(out, count, [](unsigned char* to, std::size_t n) { return ::read(device.fd, to, n); });
    }

    bool readGetrandom([[maybe_unused]] unsigned char* out, [[maybe_unused]] std::size_t count)
    {
#if defined(__linux__)
        return readFully(out, count, [](unsigned char* to, std::size_t n) { return ::getrandom(to, n, 0); });
#else
        return false;
#endif
    }
} // namespace

bool qlnonDeterministicRandBytes(unsigned char* out, std::size_t count)
{
    if (!count)
        return true;
    if (!out)
        return false;
    bool ok;
    if (qlRandomSource source = overrideSource.load(std::memory_order_acquire))
        ok = source(out, count);
    else
        ok = readDevice(out, count) || readGetrandom(out, count);
    if (!ok)
        std::memset(out, 0, count);
    return ok;
}

int qlnonDeterministicRand()
{
    unsigned char bytes[sizeof(int)];
    if (!qlnonDeterministicRandBytes(bytes, sizeof(bytes)))
    {
        std::fputs("qlnonDeterministicRand: the system's random source cannot be read\n", stderr);
        std::abort();
    }
    int value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

void qlnonDeterministicRandSetSource(qlRandomSource source)
{
    overrideSource.store(source, std::memory_order_release);
}
