#pragma once

#include <cerrno>
#include <cstddef>
#include <iconv.h>

namespace Quarnel::Common::Helpers::Linux
{
    // One conversion descriptor, opened and closed around a single call; nothing is cached.
    class IconvDescriptor
    {
    public:
        IconvDescriptor(char const* to, char const* from) : mDescriptor(iconv_open(to, from)) {}
        ~IconvDescriptor()
        {
            if (valid())
                iconv_close(mDescriptor);
        }
        IconvDescriptor(IconvDescriptor const&) = delete;
        IconvDescriptor& operator=(IconvDescriptor const&) = delete;

        bool valid() const { return mDescriptor != reinterpret_cast<iconv_t>(-1); }
        iconv_t get() const { return mDescriptor; }

    private:
        iconv_t mDescriptor;
    };

    // Runs iconv over the whole input. Where iconv refuses a unit (invalid, unrepresentable or cut
    // off), substitute(in, inLeft, out, outLeft) writes a replacement and steps over the unit; it
    // returns false when the replacement does not fit. Returns false when the output is full.
    template <typename Substitute>
    bool convertSubstituting(iconv_t cd, char*& in, std::size_t& inLeft, char*& out, std::size_t& outLeft,
                             Substitute substitute)
    {
        while (inLeft > 0)
        {
            if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1))
                return true;
            int const error = errno;
            if (error != EILSEQ && error != EINVAL)
                return false;
            if (!substitute(in, inLeft, out, outLeft))
                return false;
        }
        return true;
    }
} // namespace Quarnel::Common::Helpers::Linux
