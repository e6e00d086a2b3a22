// UTF-8 and code page 1252 text arrives from servers and other players: decoding must never read
// past the input, must produce exactly the counted length, and must give valid text back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/Helpers/UTF8Sequence.h"
#include "common/JString.h"

using Quarnel::Common::JString;
using Quarnel::Common::UTF8String;
using Quarnel::Common::Helpers::UTF8Sequence;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    char const* bytes = reinterpret_cast<char const*>(data);
    unsigned int const n = static_cast<unsigned int>(size);

    JString text;
    text.setFromUTF8Characters(bytes, n);
    if (text.length() != UTF8Sequence::decodedLength(bytes, size))
        std::abort();

    UTF8String const utf8 = text.UTF8Representation();
    bool const wellFormed = UTF8Sequence::validPrefix(data, size) == size;
    if (wellFormed && (utf8.size() != n || std::memcmp(utf8.cstr(), bytes, size) != 0))
        std::abort();
    // Re-decoding what we encoded is a fixed point: ill-formed parts became U+FFFD once and for all.
    if (utf8.JStringRepresentation() != text)
        std::abort();

    JString ansi;
    ansi.setFromANSICharacters(bytes, n);
    if (ansi.length() != n || ansi.ANSIRepresentation().size() != n)
        std::abort();
    return 0;
}
