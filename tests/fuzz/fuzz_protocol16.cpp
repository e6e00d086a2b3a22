// Feeds arbitrary bytes to the big-endian reader, value after value, and writes back every value it
// accepts: reading must never fail unsafely, the size estimate must cover what is written, and
// writing what was read must be a fixed point (read and written again, the same bytes).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/CustomType.h"
#include "common/Deserializer.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"
#include "common/Object.h"

namespace
{
    using namespace Quarnel::Common;

    // A custom type that keeps its payload, registered at the codes the seeds use.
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
        Payload<0>::constructClass();
        Payload<5>::constructClass();
        Payload<9>::constructClass();
        return true;
    }();

    bool sameBytes(Helpers::SerializerImplementation const& a, Helpers::SerializerImplementation const& b)
    {
        return a.getDataOffset() == b.getDataOffset() &&
               (a.getDataOffset() == 0 ||
                std::memcmp(a.getData(), b.getData(), static_cast<std::size_t>(a.getDataOffset())) == 0);
    }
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
