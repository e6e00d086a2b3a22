// Feeds arbitrary bytes to the big-endian reader, value after value, and writes back every value it
// accepts: reading must never fail unsafely, the size estimate must cover what is written, and
// writing what was read must be a fixed point (read and written again, the same bytes).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/Deserializer.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"
#include "common/Object.h"
#include "tests/fuzz/FuzzPayload.h"

namespace
{
    using namespace Quarnel::Common;
    using namespace FuzzSupport;

    bool registered = []
    {
        Base::mLogger.setDebugOutputLevel(DebugLevel::OFF);
        Payload<0>::constructClass();
        Payload<5>::constructClass();
        Payload<9>::constructClass();
        return true;
    }();
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    (void)registered;
    if (size > 65536)
        return 0;
    Helpers::DeserializerImplementationProtocol16 reader(data, static_cast<int>(size));
    unsigned int last = 0;
    for (int i = 0; i < 64; ++i)
    {
        Object value;
        if (!reader.pop(value))
        {
            if (reader.getReadPosition() == last)
                break;
            last = reader.getReadPosition();
            continue;
        }
        last = reader.getReadPosition();
        Helpers::SerializerImplementationProtocol16 writer;
        if (writer.push(value, true))
        {
            if (writer.getObjectSize(value, true) < static_cast<unsigned int>(writer.getDataOffset()))
                __builtin_trap();
            Helpers::DeserializerImplementationProtocol16 again(writer.getData(), writer.getDataOffset());
            Object back;
            if (!again.pop(back) || again.getReadPosition() != static_cast<unsigned int>(writer.getDataOffset()))
                __builtin_trap();
            Helpers::SerializerImplementationProtocol16 rewriter;
            if (!rewriter.push(back, true) || !sameBytes(writer, rewriter))
                __builtin_trap();
        }
        JString text;
        value.toString(text, true);
    }
    // The facade over the same bytes.
    Deserializer facade(data, static_cast<unsigned int>(size), 0);
    JString all;
    facade.toString(all);
    return 0;
}
