// Any bytes as a received reliable-UDP datagram: header, CRC check and the command reader,
// then a re-serialization of every command that was accepted.

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/RudpChannel.h"
#include "transport/Internal/RudpDatagram.h"

#include <cstdint>
#include <vector>

using namespace Quarnel::Tarvex::Internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    // own copy, so a read past the input is a read past a heap block
    std::vector<unsigned char> buf(data, data + size);
    int n = static_cast<int>(size);
    RudpDatagram::Header header;
    if (!RudpDatagram::readPlainHeader(buf.data(), n, header))
        return 0;
    if (header.flags == RudpDatagram::FLAGS_CRC)
        (void)RudpDatagram::checkCRC(buf.data(), n);

    static RudpCommand commands[RudpDatagram::MAX_COMMANDS];
    int failed = 0, remaining = 0;
    if (RudpDatagram::readCommands(buf.data() + header.commandsOffset, n - header.commandsOffset, header.commandCount,
                                   header.sentTime, commands, &failed, &remaining) != RudpDatagram::ReadResult::OK)
        return 0;
    RudpChannel channel(0);
    for (int i = 0; i < header.commandCount; ++i)
    {
        unsigned char* out = nullptr;
        int outSize = 0;
        commands[i].serialize(&out, &outSize);
        Quarnel::Common::MemoryManagement::deallocateArray(out);
        RudpCommand ack = commands[i].makeAck();
        channel.incomingReliableCommands.addElement(commands[i]);
        channel.incomingReliableCommands.sortLastElement(true);
    }
    return 0;
}
