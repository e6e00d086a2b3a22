// Linux body of the random source: "/dev/urandom", and getrandom(2) when the device cannot be opened.

#include "transport/Internal/Encryption/NonDeterministicRand.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <sys/random.h>

namespace
{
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

    bool readGetrandom(unsigned char* out, std::size_t count)
    {
        return readFully(out, count, [](unsigned char* to, std::size_t n) { return ::getrandom(to, n, 0); });
    }
} // namespace

bool qlnonDeterministicRandSystemBytes(unsigned char* out, std::size_t count)
{
    return readDevice(out, count) || readGetrandom(out, count);
}
