// The room service's record reader over client bytes: the first byte picks the dialect, the rest is
// read value after value, and each value's text is built.
#include <cstddef>
#include <cstdint>

#include "roomservice/OperationRecord.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    using namespace Kestro::RoomService;
    Protocol const protocol = (data[0] & 1) ? Protocol::P18 : Protocol::P16;
    Bytes const bytes(data + 1, data + size);
    std::size_t pos = 0;
    while (pos < bytes.size())
    {
        RecordedValue value;
        std::size_t const before = pos;
        if (!readRecordedValue(bytes, pos, protocol, value) || pos <= before)
            break;
        (void)value.toText();
    }
    return 0;
}
