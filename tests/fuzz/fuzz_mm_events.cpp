// Server events into the matchmaking client: every event code with any parameters, one after the other,
// so that joins, leaves, property changes and room lists act on the model the earlier events built.
// Input: [protocol bit (1)] then one value stream: per event the code (a byte value), the number of
// parameters (a byte value), then that many key (byte value) and value pairs.

#include <cstddef>
#include <cstdint>

#include "common/Deserializer.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "transport/EventData.h"
#include "tests/fuzz/FuzzListener.h"

namespace
{
    using namespace Quarnel;

    using FuzzSupport::QuietListener;

    bool popByte(Common::Deserializer& reader, unsigned char& out)
    {
        Common::Object o;
        if (!reader.pop(o))
            return false;
        if (o.getType() != Common::TypeCode::BYTE || o.getDimensions() != 0)
            return false;
        out = *static_cast<unsigned char const*>(o.getData());
        return true;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    unsigned char const protocol = data[0] & 1;
    QuietListener listener;
    Brannic::Client client(listener, L"app", L"1", Brannic::ClientConstructOptions().setSerializationProtocol(protocol));
    // Every log line is built (the event texts included), none is shown.
    client.setDebugOutputLevel(data[0] & 2 ? Common::DebugLevel::ALL : Common::DebugLevel::OFF);
    Common::Deserializer reader(data + 1, static_cast<unsigned int>(size - 1), protocol);
    for (int events = 0; events < 64; ++events)
    {
        unsigned char code = 0;
        unsigned char count = 0;
        if (!popByte(reader, code) || !popByte(reader, count))
            break;
        Tarvex::Parameters parameters;
        bool complete = true;
        for (unsigned int i = 0; i < count && complete; ++i)
        {
            unsigned char key = 0;
            Common::Object value;
            complete = popByte(reader, key) && reader.pop(value);
            if (complete)
                parameters.put(key, value);
        }
        client.onEvent(Tarvex::EventData(code, parameters));
        if (!complete)
            break;
    }
    return 0;
}
