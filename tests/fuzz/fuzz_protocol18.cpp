// Feeds arbitrary bytes to the compact-dialect reader, value after value, and writes back every
// value it accepts: reading must never fail unsafely, and what was read and written must read
// back and write to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/CustomType.h"
#include "common/Deserializer.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"
#include "common/Object.h"

namespace
{
    using namespace Quarnel::Common;

    // A custom type that keeps its payload, registered at two codes the seeds use.
    template <unsigned char N> class Payload : public CustomType<Payload<N>, N>
    {
    public:
        using ToString::toString;
        JString& toString(JString& retStr, bool = false) const override { return retStr += JString(L"payload"); }
        bool compare(CustomTypeBase const& other) const override
        {
            auto const& o = static_cast<Payload const&>(other);
            return other.getTypeCode() == N && o.length == length && std::memcmp(o.bytes, bytes, length) == 0;
        }
        void duplicate(CustomTypeBase* target) const override { *static_cast<Payload*>(target) = *this; }
        void deserialize(unsigned char const* data, short size) override
        {
            length = size > 0 ? (static_cast<unsigned int>(size) < sizeof bytes ? static_cast<unsigned int>(size)
                                                                                : sizeof bytes)
                              : 0;
            if (length)
                std::memcpy(bytes, data, length);
        }
        short serialize(unsigned char* buffer) const override
        {
            if (buffer && length)
                std::memcpy(buffer, bytes, length);
            return static_cast<short>(length);
        }

    private:
        unsigned char bytes[32] = {};
        unsigned int length = 0;
    };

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
            if (!rewriter.push(back, true) || rewriter.getDataOffset() != writer.getDataOffset() ||
                std::memcmp(rewriter.getData(), writer.getData(), static_cast<std::size_t>(writer.getDataOffset())))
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
