// The RFC 6455 pieces without sockets: frame reader and writer, UTF-8 check, URL, handshake.
// Vectors are written by hand from RFC 6455 (sections 1.3, 5.2, 5.5, 5.7, 7.4).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/WebSocket/WebSocketFrames.h"
#include "transport/WebSocket/WebSocketHandshake.h"
#include "transport/WebSocket/WebSocketUrl.h"
#include "tests/testkit/Hex.h"

using namespace Quarnel::Tarvex::Internal;

namespace
{
    using Kestro::Testkit::hex;

    using Bytes = std::vector<unsigned char>;

    // Takes the first vector by value, so the append works on a private copy and callers can nest
    // calls, as the fragment cases do, without changing their inputs.
    Bytes cat(Bytes a, Bytes const& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Each event as text: "text:Hello", "bin:3", "ping:Hello", "pong:", "close:1000:bye".
    struct Recorder : WebSocketFrameSink
    {
        std::vector<std::string> events;
        // Payloads of text and binary messages alike, in arrival order. A binary event records
        // only a size, so a wrong byte in a binary message shows up here and not in events.
        std::vector<Bytes> messages;
        void onMessage(bool text, WebSocketMessagePointer const& message) override
        {
            WebSocketMessage const& m = *message.operator->();
            // Copied while the callback runs, so that a test can compare the bytes after feed has
            // returned, whatever becomes of the message object.
            messages.emplace_back(m.getData(), m.getData() + m.getSize());
            if (text)
                events.push_back("text:" + std::string(reinterpret_cast<char const*>(m.getData()), m.getSize()));
            else
                events.push_back("bin:" + std::to_string(m.getSize()));
        }
        void onPing(unsigned char const* p, std::size_t n) override
        {
            events.push_back("ping:" + std::string(reinterpret_cast<char const*>(p), n));
        }
        void onPong(unsigned char const* p, std::size_t n) override
        {
            events.push_back("pong:" + std::string(reinterpret_cast<char const*>(p), n));
        }
        void onClose(int code, char const* reason, std::size_t n) override
        {
            // Built from pointer and length, so the reason needs no terminating zero. A close
            // without a reason ends in a bare colon, as in "close:1005:".
            events.push_back("close:" + std::to_string(code) + ":" + std::string(reason, n));
        }
    };

    struct ReadCase
    {
        char const* name;
        Bytes input;
        std::vector<std::string> events;
    };

    // Inputs the reader must accept, with the events expected from each. They are unmasked, as
    // frames from a server have to be.
    std::vector<ReadCase> readCases()
    {
        // The first byte holds the final-fragment bit (80) and the opcode: 01 starts a text
        // message that goes on, and 80 is the last continuation. The second is the length, where
        // 7E means that two length bytes follow and 7F eight: 7E 01 00 gives 256. A close code is
        // big-endian, so 03 E8 is 1000. An empty close is reported as 1005, and whatever follows a
        // close is swallowed without an error.
        return {
            {"single text frame", hex("81 05 48 65 6c 6c 6f"), {"text:Hello"}},
            {"fragmented text", hex("01 03 48 65 6c 80 02 6c 6f"), {"text:Hello"}},
            {"ping", hex("89 05 48 65 6c 6c 6f"), {"ping:Hello"}},
            {"pong", hex("8A 05 48 65 6c 6c 6f"), {"pong:Hello"}},
            {"empty binary", hex("82 00"), {"bin:0"}},
            {"16-bit length", cat(hex("82 7E 01 00"), Bytes(256, 7)), {"bin:256"}},
            {"64-bit length", cat(hex("82 7F 00 00 00 00 00 01 00 00"), Bytes(65536, 9)), {"bin:65536"}},
            {"non-minimal 16-bit length", hex("82 7E 00 02 01 02"), {"bin:2"}},
            {"ping between fragments", hex("02 02 01 02 89 00 80 01 03"), {"ping:", "bin:3"}},
            {"empty fragments", hex("01 00 00 00 80 00"), {"text:"}},
            {"close with code and reason", hex("88 05 03 E8 62 79 65"), {"close:1000:bye"}},
            {"close without code", hex("88 00"), {"close:1005:"}},
            {"application close code", hex("88 02 0F A1"), {"close:4001:"}},
            {"frames after close are ignored", hex("88 00 81 01 41"), {"close:1005:"}},
            {"two messages", hex("82 01 AA 81 01 41"), {"bin:1", "text:A"}},
            {"multibyte UTF-8 text", hex("81 04 F0 9F 98 80"), {"text:\xF0\x9F\x98\x80"}},
        };
    }
} // namespace

// Runs each input twice, once in a single call and once cut at every possible place, because a
// stream may split a frame anywhere, even inside its length field. Both runs must report the same
// events.
TEST(WebSocketFrameReader, ReadsHandWrittenFramesWholeAndByteByByte)
{
    for (auto const& c : readCases())
    {
        SCOPED_TRACE(c.name);
        Recorder whole;
        WebSocketFrameReader reader;
        EXPECT_TRUE(reader.feed(c.input.data(), c.input.size(), whole));
        EXPECT_EQ(whole.events, c.events);

        Recorder pieces;
        // A second reader is needed because the first has already used up the input, and after a
        // close it would ignore anything fed to it.
        WebSocketFrameReader slow;
        // With one byte per call the reader has to carry a half-read header, length or payload
        // from call to call. A partial frame is no error, so each call must return true.
        for (unsigned char b : c.input)
            ASSERT_TRUE(slow.feed(&b, 1, pieces));
        EXPECT_EQ(pieces.events, c.events);
        // Events alone would not notice swapped or damaged bytes in a binary message, since they
        // record only its size.
        EXPECT_EQ(pieces.messages, whole.messages);
    }
}

TEST(WebSocketFrameReader, KeepsPayloadBytesExactly)
{
    Bytes payload;
    // Multiplying by 7 and keeping the low 8 bits runs through all 256 byte values before
    // repeating, so zeros and high bytes occur and a shifted or lost byte changes the result.
    for (int i = 0; i < 300; ++i)
        payload.push_back(static_cast<unsigned char>(i * 7));
    // Splits the 300 bytes into a first fragment of 100 (00 64) and a final one of 200 (00 C8).
    // The reader must join them without a gap or an overlap at offset 100.
    Bytes const input = cat(cat(hex("02 7E 00 64"), Bytes(payload.begin(), payload.begin() + 100)),
                            cat(hex("80 7E 00 C8"), Bytes(payload.begin() + 100, payload.end())));
    Recorder r;
    WebSocketFrameReader reader;
    ASSERT_TRUE(reader.feed(input.data(), input.size(), r));
    // Asserted before the index below, which would read outside the vector if no message had
    // arrived.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], payload);
}

// A refusal has three marks: feed returns false, the reader stays failed, and the close code tells
// a framing error (1002) from bad UTF-8 (1007).
TEST(WebSocketFrameReader, RefusesProtocolViolations)
{
    struct Case
    {
        char const* name;
        Bytes input;
        int code;
    };
    // Several inputs stop right after the header, such as 89 7E 00 7E, a ping declaring 126 bytes,
    // so the refusal has to come from the header alone. Close codes are read big-endian: 03 ED is
    // 1005, 00 0A is 10 and 03 F8 is 1016. In the fragmented text C3 opens a two-byte sequence and
    // 28 in the next fragment cannot continue it, so the check has to span fragments.
    std::vector<Case> const cases = {
        {"reserved bit", hex("C2 00"), 1002},
        {"reserved data opcode", hex("83 00"), 1002},
        {"reserved control opcode", hex("8B 00"), 1002},
        {"fragmented ping", hex("09 00"), 1002},
        {"continuation without a message", hex("80 00"), 1002},
        {"new message inside a fragmented one", hex("02 00 82 00"), 1002},
        {"masked server frame", hex("82 81 00 00 00 00 41"), 1002},
        {"control frame over 125 bytes", hex("89 7E 00 7E"), 1002},
        {"close of one byte", hex("88 01 03"), 1002},
        {"close code 1005 on the wire", hex("88 02 03 ED"), 1002},
        {"close code below 1000", hex("88 02 00 0A"), 1002},
        {"close code 1016", hex("88 02 03 F8"), 1002},
        {"64-bit length with the top bit", hex("82 7F 80 00 00 00 00 00 00 00"), 1002},
        {"text not UTF-8", hex("81 02 C3 28"), 1007},
        {"fragmented text not UTF-8", hex("01 01 C3 80 01 28"), 1007},
        {"close reason not UTF-8", hex("88 04 03 E8 FF FE"), 1007},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Recorder r;
        WebSocketFrameReader reader;
        EXPECT_FALSE(reader.feed(c.input.data(), c.input.size(), r));
        EXPECT_TRUE(reader.getFailed());
        EXPECT_EQ(reader.getCloseCode(), c.code);
        EXPECT_STRNE(reader.getError(), "");
        // The offending frame must not reach the sink, not even in part: the first fragment of the
        // interrupted message leaves no event either.
        EXPECT_TRUE(r.events.empty());
        // A failed reader takes nothing more.
        Bytes const more = hex("81 01 41");
        // These bytes are a valid text frame holding "A", which a fresh reader would report, so
        // the refusal can only come from the earlier failure.
        EXPECT_FALSE(reader.feed(more.data(), more.size(), r));
        EXPECT_TRUE(r.events.empty());
    }
}

// The cap applies to the whole message, not to each frame, and is judged by the declared length.
// Going over it gives 1009 instead of the 1002 of a malformed frame.
TEST(WebSocketFrameReader, SizeCapRefusesBeforeAllocating)
{
    struct Case
    {
        char const* name;
        Bytes input;
    };
    // Cap 16: a frame of 17, a declared 2^40 bytes (no payload follows), fragments 10 + 10.
    std::vector<Case> const cases = {
        {"one frame over the cap", hex("82 11")},
        {"huge declared length", hex("82 7F 00 00 01 00 00 00 00 00")},
        {"fragments together over the cap", cat(cat(hex("02 0A"), Bytes(10, 1)), cat(hex("80 0A"), Bytes(10, 1)))},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Recorder r;
        WebSocketFrameReader reader(16);
        // The first two inputs are bare headers. A reader that waited for the payload before
        // comparing sizes would return true here. In the third, 10 bytes fit under 16 but the sum
        // of 20 does not.
        EXPECT_FALSE(reader.feed(c.input.data(), c.input.size(), r));
        EXPECT_EQ(reader.getCloseCode(), 1009);
        EXPECT_TRUE(r.events.empty());
    }
    Recorder r;
    WebSocketFrameReader reader(16);
    // The cap is inclusive: a declared length of 10 hex, which is 16, must still pass with a cap
    // of 16.
    Bytes const exact = cat(hex("82 10"), Bytes(16, 3));
    EXPECT_TRUE(reader.feed(exact.data(), exact.size(), r));
    EXPECT_EQ(r.events, std::vector<std::string>{"bin:16"});
}

// Passes a fixed key so that the whole frame can be compared byte for byte.
TEST(WebSocketFrameWriter, MasksWithTheGivenKey)
{
    unsigned char const key[4] = {0x37, 0xfa, 0x21, 0x3d};
    struct Case
    {
        char const* name;
        int opcode;
        Bytes payload;
        Bytes expected;
    };
    // Payload byte i is XORed with key byte i modulo 4: 48 ^ 37 = 7F, and the fifth byte uses the
    // first key byte again, 6F ^ 37 = 58. The length byte carries the mask bit, so 5 becomes 85.
    // An empty payload still gets its four key bytes, and a close payload is masked like data: 03
    // E8 becomes 34 12.
    std::vector<Case> const cases = {
        {"masked Hello (RFC 6455 5.7)", WebSocketOpcode::TEXT, hex("48 65 6c 6c 6f"),
         hex("81 85 37 fa 21 3d 7f 9f 4d 51 58")},
        {"empty binary", WebSocketOpcode::BINARY, {}, hex("82 80 37 fa 21 3d")},
        {"close 1000", WebSocketOpcode::CLOSE, hex("03 E8"), hex("88 82 37 fa 21 3d 34 12")},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        WebSocketBuffer out;
        // An empty vector may return a null data pointer, so the empty case also requires the
        // writer to accept a size of 0 whatever the pointer is.
        ASSERT_TRUE(webSocketAppendClientFrame(out, c.opcode, c.payload.data(), c.payload.size(), key));
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), c.expected);
    }
}

TEST(WebSocketFrameWriter, LengthForms)
{
    unsigned char const key[4] = {0, 0, 0, 0}; // a zero key leaves the payload as it is
    struct Case
    {
        std::size_t size;
        Bytes header;
    };
    // Sizes on both sides of each switch in the length encoding. Up to 125 the header takes 2 + 4
    // = 6 bytes, up to 65535 it takes 2 + 2 + 4 = 8, and from 65536 on 2 + 8 + 4 = 14, the last 4
    // being the key. With the mask bit, 125, 126 and 127 appear as FD, FE and FF.
    std::vector<Case> const cases = {
        {125, hex("82 FD 00 00 00 00")},
        {126, hex("82 FE 00 7E 00 00 00 00")},
        {65535, hex("82 FE FF FF 00 00 00 00")},
        {65536, hex("82 FF 00 00 00 00 00 01 00 00 00 00 00 00")},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.size);
        Bytes payload(c.size, 0x5A);
        WebSocketBuffer out;
        ASSERT_TRUE(webSocketAppendClientFrame(out, WebSocketOpcode::BINARY, payload.data(), payload.size(), key));
        // Must stop the test on a mismatch, because the checks below read the header and the last
        // byte from the buffer by these sizes.
        ASSERT_EQ(out.size(), c.header.size() + c.size);
        EXPECT_EQ(Bytes(out.data(), out.data() + c.header.size()), c.header);
        // The size helper has to agree with what the writer emits, key included; otherwise room
        // reserved by it would not match the frame.
        EXPECT_EQ(webSocketClientHeaderSize(c.size), c.header.size());
        EXPECT_EQ(out.data()[out.size() - 1], 0x5A);
    }
}

TEST(WebSocketUtf8, AcceptsWellFormedOnly)
{
    struct Case
    {
        Bytes bytes;
        bool valid;
    };
    // The rejected sequences mark the edges of the encoding. C0 AF and E0 80 AF both spell 2F in
    // more bytes than it needs, ED A0 80 would be U+D800, the first surrogate, and F4 90 80 80
    // would be U+110000, one past the last code point. Empty input counts as valid.
    std::vector<Case> const cases = {
        {{}, true},
        {hex("61 62 63"), true},
        {hex("CE BA E1 BD B9 CF 83 CE BC CE B5"), true}, // kosme
        {hex("F0 9F 98 80"), true},
        {hex("F4 8F BF BF"), true},  // U+10FFFF
        {hex("C0 AF"), false},       // overlong '/'
        {hex("E0 80 AF"), false},    // overlong
        {hex("ED A0 80"), false},    // surrogate
        {hex("F4 90 80 80"), false}, // above U+10FFFF
        {hex("80"), false},          // lone continuation
        {hex("C3"), false},          // cut short
        {hex("FE"), false},
    };
    // These cases have no name, so a failure prints the bytes instead, and the loop goes on to the
    // remaining ones.
    for (auto const& c : cases)
        EXPECT_EQ(webSocketIsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(WebSocketUrl, TakesWsAndWssUrlsApart)
{
    struct Case
    {
        char const* url;
        bool secure;
        char const* host;
        bool ipv6;
        unsigned short port;
        char const* path;
    };
    // A missing port becomes 80 for ws and 443 for wss, and a missing path becomes "/". A query
    // straight after the port gets a slash in front, so "?q" turns into "/?q". The scheme matches
    // in any case while the host keeps its spelling, and an IPv6 host is returned without its
    // brackets.
    std::vector<Case> const cases = {
        {"ws://127.0.0.1:9090/?libversion=6.0.4.0&sid=21&app=a", false, "127.0.0.1", false, 9090,
         "/?libversion=6.0.4.0&sid=21&app=a"},
        {"wss://localhost:19090", true, "localhost", false, 19090, "/"},
        {"ws://host", false, "host", false, 80, "/"},
        {"wss://host", true, "host", false, 443, "/"},
        {"ws://[::1]:9090/x", false, "::1", true, 9090, "/x"},
        {"WSS://Game-1.example_test:1?q", true, "Game-1.example_test", false, 1, "/?q"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.url);
        WebSocketUrl url;
        ASSERT_TRUE(url.parse(c.url));
        EXPECT_EQ(url.getSecure(), c.secure);
        EXPECT_STREQ(url.getHost(), c.host);
        EXPECT_EQ(url.getHostIsIPv6(), c.ipv6);
        EXPECT_EQ(url.getPort(), c.port);
        EXPECT_STREQ(url.getPath(), c.path);
    }
    // Ports must be digits from 1 to 65535, and a colon with nothing after it is refused. Spaces
    // and line breaks must not get through, because the path is written into the request line,
    // where a CR LF would begin a header of its own.
    for (char const* bad : {"http://host", "ws://", "ws://:9090", "ws://host:0", "ws://host:65536", "ws://host:",
                            "ws://host:12ab", "ws://user@host", "ws://host/a b", "ws://host/a\r\nX-Injected: 1",
                            "ws://host/#fragment", "ws://ho st", "ws://[::1", "ws://[zz]:1", "ws://h\xC3\xA9st/"})
    {
        WebSocketUrl url;
        EXPECT_FALSE(url.parse(bad)) << bad;
    }
}

TEST(WebSocketHandshake, AcceptValueOfTheRfcSample)
{
    // One extra character leaves room for the terminating zero. The value is the Base64 form of a
    // 20-byte SHA-1 digest, hence 28 characters.
    char accept[WebSocketHandshake::ACCEPT_LENGTH + 1];
    WebSocketHandshake::computeAccept("dGhlIHNhbXBsZSBub25jZQ==", accept);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    char a[WebSocketHandshake::KEY_LENGTH + 1], b[WebSocketHandshake::KEY_LENGTH + 1];
    ASSERT_TRUE(WebSocketHandshake::makeKey(a));
    ASSERT_TRUE(WebSocketHandshake::makeKey(b));
    EXPECT_EQ(std::string(a).size(), 24u);
    // A 16-byte key in Base64 is 22 characters and two '=' signs, 24 in all. Padding at index 22
    // rules out 17 or 18 bytes, which would also give 24 characters.
    EXPECT_EQ(a[22], '=');
    // Two keys in a row must differ, which a constant or a generator restarted on each call would
    // fail.
    EXPECT_STRNE(a, b);
}

TEST(WebSocketHandshake, RequestText)
{
    WebSocketUrl url;
    ASSERT_TRUE(url.parse("ws://127.0.0.1:9090/?app=x"));
    char const* protocols[] = {"GpBinaryV18"};
    WebSocketBuffer out;
    ASSERT_TRUE(WebSocketHandshake::buildRequest(out, url, "dGhlIHNhbXBsZSBub25jZQ==", protocols, 1));
    // Compares the complete text, so header order, line ends and the closing blank line are all
    // fixed. Port 9090 is not the default for ws and therefore has to appear in Host.
    EXPECT_STREQ(out.text(), "GET /?app=x HTTP/1.1\r\n"
                             "Host: 127.0.0.1:9090\r\n"
                             "Upgrade: websocket\r\n"
                             "Connection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Protocol: GpBinaryV18\r\n"
                             "\r\n");

    WebSocketUrl v6;
    ASSERT_TRUE(v6.parse("wss://[::1]"));
    WebSocketBuffer out6;
    ASSERT_TRUE(WebSocketHandshake::buildRequest(out6, v6, "k", nullptr, 0));
    // The brackets removed by parse must come back in Host, and the default port 443 is left out.
    // The CR LF on both sides of the pattern would expose an appended port.
    EXPECT_NE(std::string(out6.text()).find("\r\nHost: [::1]\r\n"), std::string::npos);
    // With no protocols to offer, the header must be missing altogether, not present with an empty
    // value.
    EXPECT_EQ(std::string(out6.text()).find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(WebSocketHandshake, ChecksTheResponse)
{
    using R = WebSocketHandshake::Result;
    std::string const key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The accept value belongs to the key above. Changing one without the other makes the accepted
    // cases fail.
    std::string const accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    std::string const up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    std::string const proto = "Sec-WebSocket-Protocol: GpBinaryV18\r\n";
    std::string const status = "HTTP/1.1 101 Switching Protocols\r\n";
    struct Case
    {
        char const* name;
        std::string head;
        R result;
    };
    // Header names, the Upgrade value and the Connection tokens match in any case, and the space
    // after a colon is optional. Since a sub-protocol was offered, the response must name it
    // exactly once. The last input never reaches a blank line, yet 20000 characters must be
    // refused instead of answered with NEED_MORE, so a server cannot make the client buffer
    // without limit.
    std::vector<Case> const cases = {
        {"accepted", status + up + accept + proto + "\r\n", R::ACCEPTED},
        {"any case, token list",
         status + "upgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n" +
             "sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" + proto + "\r\n",
         R::ACCEPTED},
        {"head not complete", status + up + accept, R::NEED_MORE},
        {"status 200", "HTTP/1.1 200 OK\r\n" + up + accept + proto + "\r\n", R::REFUSED},
        {"status 403", "HTTP/1.1 403 Forbidden\r\n\r\n", R::REFUSED},
        {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n" + up + accept + proto + "\r\n", R::REFUSED},
        {"wrong accept", status + up + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n" + proto + "\r\n",
         R::REFUSED},
        {"no accept", status + up + proto + "\r\n", R::REFUSED},
        {"no upgrade", status + "Connection: Upgrade\r\n" + accept + proto + "\r\n", R::REFUSED},
        {"sub-protocol not echoed", status + up + accept + "\r\n", R::REFUSED},
        {"another sub-protocol", status + up + accept + "Sec-WebSocket-Protocol: GpBinaryV16\r\n\r\n", R::REFUSED},
        {"two sub-protocol headers", status + up + accept + proto + proto + "\r\n", R::REFUSED},
        {"extension not offered", status + up + accept + proto + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         R::REFUSED},
        {"header without colon", status + up + accept + proto + "Junk\r\n\r\n", R::REFUSED},
        {"head too long", status + std::string(20000, 'x'), R::REFUSED},
    };
    char const* protocols[] = {"GpBinaryV18"};
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Two bytes of later traffic follow the head, as when a server sends its first data in the
        // same packet. They must not be counted as part of it.
        std::string const withData = c.head + "\xF3\x01";
        std::size_t headSize = 0;
        // Starts at a value that is no index, so the 0 expected below must have been written by
        // checkResponse.
        int chosen = -7;
        char const* error = nullptr;
        // The incomplete head is passed without the two extra bytes, so that it ends exactly at a
        // line end with just the blank line still to come.
        R const r = WebSocketHandshake::checkResponse(withData.data(),
                                                      c.result == R::NEED_MORE ? c.head.size() : withData.size(),
                                                      key.c_str(), protocols, 1, headSize, chosen, error);
        EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.result)) << (error ? error : "");
        if (c.result == R::ACCEPTED)
        {
            // The caller needs this offset to pass the rest of the buffer on to the frame reader,
            // so it must stop right behind the blank line.
            EXPECT_EQ(headSize, c.head.size());
            EXPECT_EQ(chosen, 0);
        }
        if (c.result == R::REFUSED)
        {
            // Each refusal has to come with a text that says why.
            EXPECT_NE(error, nullptr);
        }
    }
}
