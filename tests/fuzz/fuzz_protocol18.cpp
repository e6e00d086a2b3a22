// Feeds arbitrary bytes to the compact-dialect reader, value after value, and writes back every
// value it accepts: reading must never fail unsafely, and what was read and written must read
// back and write to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/Deserializer.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"
#include "common/Object.h"
#include "tests/fuzz/FuzzPayload.h"

namespace
{
    using namespace Quarnel::Common;
    using namespace FuzzSupport;

    bool registered = []
    {
        Base::mLogger.setDebugOutputLevel(DebugLevel::OFF);
        Payload<5>::constructClass();
        Payload<150>::constructClass();
        return true;
    }();
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    (void)registered;
    Helpers::DeserializerImplementationProtocol18 reader(data, static_cast<unsigned int>(size));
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
        // What was read writes within its size estimate, and writing what that reads back gives
        // the same bytes.
        Helpers::SerializerImplementationProtocol18 writer;
        unsigned int const estimate = writer.getObjectSize(value, true) + 1;
        if (writer.push(value, true))
        {
            if (static_cast<unsigned int>(writer.getDataOffset()) > estimate)
                __builtin_trap();
            Helpers::DeserializerImplementationProtocol18 again(writer.getData(),
                                                                static_cast<unsigned int>(writer.getDataOffset()));
            Object back;
            if (!again.pop(back) || again.getReadPosition() != static_cast<unsigned int>(writer.getDataOffset()))
                __builtin_trap();
            Helpers::SerializerImplementationProtocol18 rewriter;
            if (!rewriter.push(back, true) || !sameBytes(writer, rewriter))
                __builtin_trap();
        }
        JString text;
        value.toString(text, true);
    }
    // The facade over the same bytes.
    Deserializer facade(data, static_cast<unsigned int>(size), 1);
    JString all;
    facade.toString(all);
    return 0;
}
