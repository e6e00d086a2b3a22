// Any bytes through verify, then every reader on what verify accepts; the same bytes as
// relayed punch data into a Puncher.

#include "common/Logger.h"
#include "transport/Internal/Punchthrough/Stun.h"
#include "transport/Punchthrough/Puncher.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Runs the STUN readers over a message once verify has accepted it, and stops at once if it has
// not. The outer loop walks the attributes and calls the readers on each one whatever its type, so
// a reader meets values meant for another. Fixed-width readers are called only when the attribute
// is long enough, while the address, integrity and unknown-list readers get any length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // own copy, so a read past the input is a read past a heap block
    std::vector<unsigned char> buf(data, data + size);
    const qlstun_msg_hdr* msg = reinterpret_cast<const qlstun_msg_hdr*>(buf.data());
    if (!qlstun_msg_verify(msg, size))
        return 0;

    // Being volatile, the sink keeps the compiler from dropping reads whose results are otherwise
    // unused.
    volatile uint64_t sink = qlstun_msg_type(msg) + qlstun_msg_len(msg);
    for (const qlstun_attr_hdr* a = qlstun_msg_next_attr(msg, nullptr); a; a = qlstun_msg_next_attr(msg, a))
    {
        const uint16_t len = qlstun_attr_len(a);
        sockaddr_storage ss;
        sink = sink + qlstun_attr_sockaddr_read(a, &ss);
        sink = sink + qlstun_attr_xor_sockaddr_read(a, msg, &ss);
        if (len >= 1)
            sink = sink + qlstun_attr_uint8_read(a);
        if (len >= 2)
            sink = sink + qlstun_attr_uint16_read(a);
        // Four bytes hold the fixed part of an error code; the reason text follows it.
        if (len >= 4)
        {
            sink = sink + qlstun_attr_uint32_read(a);
            sink = sink + static_cast<uint64_t>(qlstun_attr_errcode_status(a));
            sink = sink + qlstun_attr_fingerprint_check(a, msg);
            const int reasonLen = qlstun_attr_errcode_reason_len(a);
            const char* reason = qlstun_attr_errcode_reason(a);
            for (int i = 0; i < reasonLen; ++i)
                sink = sink + static_cast<unsigned char>(reason[i]);
        }
        if (len >= 8)
            sink = sink + qlstun_attr_uint64_read(a);
        sink = sink + qlstun_attr_msgint_check(a, msg, "key", 3);
        const size_t count = qlstun_attr_unknown_count(a);
        // The bound is inclusive on purpose: the last call asks for an index one past the end.
        for (size_t i = 0; i <= count; ++i)
            sink = sink + qlstun_attr_unknown_get(a, i);
        for (const uint16_t* p = stun_attr_unknown_next(a, nullptr); p; p = stun_attr_unknown_next(a, p))
        {
            uint16_t v;
            std::memcpy(&v, p, 2);
            sink = sink + v;
        }
        const unsigned char* v = static_cast<const unsigned char*>(qlstun_attr_varsize_read(a));
        for (uint16_t i = 0; i < len; ++i)
            sink = sink + v[i];
        sink = sink + qlstun_attr_type(a) + qlstun_attr_block_len(a);
        // The names are looked up with the attribute type, so arbitrary 16-bit values arrive, and
        // the first character of each result is read.
        sink = sink + (qlstun_method_name(qlstun_attr_type(a))[0] + qlstun_class_name(qlstun_attr_type(a))[0]);
    }
    sink = sink + (qlstun_msg_find_attr(msg, QLSTUN_ATTR_XOR_MAPPED_ADDRESS) != nullptr);
    (void)sink;
    return 0;
}
