// Received bytes, as an event payload from another player would arrive: through the reader
// (the first byte picks the dialect) into session values and back. Nothing may fail unsafely;
// whatever converts in must convert out, write, and give the same bytes on a second trip.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/Base.h"
#include "common/Deserializer.h"
#include "common/Logger.h"
#include "common/Object.h"
#include "common/Serializer.h"
#include "session/CustomPassThrough.h"
#include "session/ValueConversion.h"

namespace
{
    using namespace Quarnel::Common;
    using namespace SorvicCore::Matchmaking;

    bool ready = []
    {
        Base::mLogger.setDebugOutputLevel(DebugLevel::OFF);
        EnsureGenericCustomTypesRegistered();
        return true;
    }();

    bool sameBytes(Serializer const& a, Serializer const& b)
    {
        return a.getSize() == b.getSize() && (a.getSize() == 0 || std::memcmp(a.getData(), b.getData(), static_cast<std::size_t>(a.getSize())) == 0);
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    (void)ready;
    if (size < 1)
        return 0;
    unsigned char const protocol = data[0] & 1;
    Deserializer reader(data + 1, static_cast<unsigned int>(size - 1), protocol);
    for (int i = 0; i < 16; ++i)
    {
        Object received;
        if (!reader.pop(received))
            break;
        SorvicValue value;
        if (!ObjectToValue(received, value))
            continue;
        Object sent;
        if (!ValueToObject(value, sent))
            __builtin_trap();
        Serializer first(protocol);
        if (!first.push(sent))
            __builtin_trap();

        Deserializer again(first.getData(), static_cast<unsigned int>(first.getSize()), protocol);
        Object back;
        SorvicValue second;
        Object resent;
        if (!again.pop(back) || !ObjectToValue(back, second) || !ValueToObject(second, resent))
            __builtin_trap();
        Serializer rewritten(protocol);
        if (!rewritten.push(resent) || !sameBytes(first, rewritten))
            __builtin_trap();
    }
    return 0;
}
