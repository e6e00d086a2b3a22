// The room service's WebSocket endpoint: the RFC 6455 pieces against the RFC's own examples and
// bytes written by hand, then a raw client on 127.0.0.1 (handshake, sub-protocol echo, the
// unprompted init response, masked frames, fragments, pings, close), then the stream peer over the
// project's WebSocket transport against it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "roomservice/RoomService.h"
#include "roomservice/WsEndpoint.h"
#include "roomservice/WsProtocol.h"

using namespace Kestro::RoomService;
using Bytes = std::vector<std::uint8_t>;

namespace
{
    Bytes bytes(std::string const& s)
    {
        return Bytes(s.begin(), s.end());
    }

    std::string text(Bytes const& b)
    {
        return std::string(b.begin(), b.end());
    }

    // A client frame with a fixed mask.
    Bytes masked(std::uint8_t first, Bytes const& payload, std::uint8_t const mask[4])
    {
        // The first byte goes out as given, FIN and reserved bits included, so the tests can build
        // broken frames with the same helper.
        Bytes out{first};
        // Payloads up to 125 bytes put their length in the low seven bits, next to the mask bit: 5
        // bytes give 0x85.
        if (payload.size() < 126)
            out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
        else if (payload.size() <= 0xFFFF)
        {
            // 126 announces a 16-bit length, high byte first. A 300-byte payload (0x012C) is
            // written as FE 01 2C.
            out.push_back(0x80 | 126);
            out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(payload.size()));
        }
        else
        {
            out.push_back(0x80 | 127);
            // Eight length bytes from the highest down. The widening to 64 bits keeps a shift by
            // 56 defined where size_t is narrower.
            for (int s = 56; s >= 0; s -= 8)
                out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload.size()) >> s));
        }
        out.insert(out.end(), mask, mask + 4);
        // The four mask bytes repeat over the payload: 'H' (0x48) with 0x37 becomes 0x7f, byte 4
        // uses mask[0] again.
        for (std::size_t i = 0; i < payload.size(); ++i)
            out.push_back(payload[i] ^ mask[i & 3]);
        return out;
    }
    // The mask of the RFC's masked "Hello", so helper-built frames and the handwritten one share
    // it.
    std::uint8_t const MASK[4] = {0x37, 0xfa, 0x21, 0x3d};

    // Drains the reader: next() moves pos past what it took and returns false when it needs more
    // bytes or has already failed. The failure itself still arrives as an event, so it is the last
    // one in the result.
    std::vector<Ws::Event> readAll(Ws::FrameReader& reader, Bytes const& in, std::size_t* consumed = nullptr)
    {
        std::vector<Ws::Event> out;
        std::size_t pos = 0;
        Ws::Event e;
        while (reader.next(in, pos, e))
            out.push_back(e);
        if (consumed)
            *consumed = pos;
        return out;
    }

    // Ends after a header line, without the blank line, so a caller can add a sub-protocol header
    // before closing the head. Used alone it is an incomplete request.
    std::string const REQUEST_HEAD = "GET /?libversion=6.0.4.0&sid=17&app=my%20app%26x HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\n"
                                     "Upgrade: websocket\r\n"
                                     "Connection: keep-alive, Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n"
                                     "User-Agent: Tarvex\r\n";
} // namespace

TEST(WsProtocol, AcceptKeyIsTheRfcExample)
{
    EXPECT_EQ(Ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::string const response = text(Ws::upgradeResponse("dGhlIHNhbXBsZSBub25jZQ==", "GpBinaryV18"));
    EXPECT_EQ(response, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                        "Sec-WebSocket-Protocol: GpBinaryV18\r\n\r\n");
}

TEST(WsProtocol, ParsesTheUpgradeRequestAndItsQuery)
{
    // The stray blank before the second comma checks that the offered names are trimmed.
    Bytes in = bytes(REQUEST_HEAD + "Sec-WebSocket-Protocol: chat, GpBinaryV16 ,GpBinaryV18\r\n\r\n");
    // The start of a frame sent right behind the request. The parser must leave these two bytes
    // alone, hence consumed is expected to be two short of the input.
    Bytes const tail{0x82, 0x80};
    in.insert(in.end(), tail.begin(), tail.end());
    Ws::UpgradeRequest r;
    std::size_t consumed = 0;
    int status = 0;
    std::string why;
    ASSERT_EQ(Ws::parseUpgrade(in, 8192, r, consumed, status, why), Ws::HandshakeResult::OK) << why;
    EXPECT_EQ(consumed, in.size() - 2);
    EXPECT_EQ(r.path, "/?libversion=6.0.4.0&sid=17&app=my%20app%26x");
    EXPECT_EQ(r.protocols, (std::vector<std::string>{"chat", "GpBinaryV16", "GpBinaryV18"}));
    EXPECT_EQ(r.userAgent, "Tarvex");
    // The escaped %26 may be decoded only after the query is split at '&'. Decoded earlier, the
    // value would be cut to "my app".
    EXPECT_EQ(Ws::queryValue(r.path, "app"), "my app&x");
    EXPECT_EQ(Ws::queryValue(r.path, "sid"), "17");
    // Starts as true so that the check below proves the call wrote false.
    bool found = true;
    EXPECT_EQ(Ws::queryValue(r.path, "none", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(Ws::queryValue("/?a=%4", "a"), "%4"); // a cut escape stays as it is
}

TEST(WsProtocol, RefusesWhatIsNoUpgrade)
{
    struct Case
    {
        std::string request;
        int status;
    };
    std::string const key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    std::string const up = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    // Every request here ends with its blank line, so the parser has to judge it and cannot ask
    // for more. Each one spoils a single point of a good upgrade, which ties the status to that
    // point: method 405, missing upgrade or wrong version 426, the rest 400.
    Case const cases[] = {
        {"POST / HTTP/1.1\r\n" + up + key + "\r\n", 405},
        {"GET / HTTP/1.0\r\n" + up + key + "\r\n", 400},
        {"GET nopath HTTP/1.1\r\n" + up + key + "\r\n", 400},
        {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key + "\r\n", 426},
        {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n" + key + "\r\n",
         426},
        {"GET / HTTP/1.1\r\n" + up + "Sec-WebSocket-Key: short==\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + up + "\r\n", 400},
        {"GET / HTTP/1.1\r\nno colon here\r\n" + up + key + "\r\n", 400},
    };
    for (auto const& c : cases)
    {
        Ws::UpgradeRequest r;
        std::size_t consumed = 0;
        int status = 0;
        std::string why;
        EXPECT_EQ(Ws::parseUpgrade(bytes(c.request), 8192, r, consumed, status, why), Ws::HandshakeResult::BAD)
            << c.request;
        EXPECT_EQ(status, c.status) << c.request;
    }
    // Incomplete until the blank line, refused once it grows past the limit.
    Ws::UpgradeRequest r;
    std::size_t consumed = 0;
    int status = 0;
    std::string why;
    EXPECT_EQ(Ws::parseUpgrade(bytes(REQUEST_HEAD), 8192, r, consumed, status, why), Ws::HandshakeResult::INCOMPLETE);
    // The limit of 100 is shorter than the head and no blank line has come. Without this refusal a
    // peer that never ends its head would make the buffer grow without bound.
    EXPECT_EQ(Ws::parseUpgrade(bytes(REQUEST_HEAD + std::string(200, 'x')), 100, r, consumed, status, why),
              Ws::HandshakeResult::BAD);
    EXPECT_EQ(status, 431);
}

TEST(WsProtocol, ServerFramesAreTheRfcBytes)
{
    // "Hello" unmasked, and the length forms at 126 and 65536 bytes.
    EXPECT_EQ(Ws::frame(Ws::Opcode::TEXT, bytes("Hello")), (Bytes{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
    // Passing false for the last argument clears the FIN bit, so 0x81 becomes 0x01.
    EXPECT_EQ(Ws::frame(Ws::Opcode::TEXT, bytes("Hel"), false), (Bytes{0x01, 0x03, 0x48, 0x65, 0x6c}));
    // 256 is 0x0100: two fixed bytes plus a 16-bit length make a 4-byte header, 260 bytes in all.
    Bytes const f256 = Ws::frame(Ws::Opcode::BINARY, Bytes(256, 1));
    EXPECT_EQ(Bytes(f256.begin(), f256.begin() + 4), (Bytes{0x82, 0x7E, 0x01, 0x00}));
    EXPECT_EQ(f256.size(), 260u);
    // 65536 is the first size that does not fit 16 bits, so the 64-bit form is due: 0x7F, then
    // eight bytes with the single 1 in the third from last.
    Bytes const f64k = Ws::frame(Ws::Opcode::BINARY, Bytes(65536, 1));
    EXPECT_EQ(Bytes(f64k.begin(), f64k.begin() + 10), (Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
    // The body is the code in network order, 1000 = 0x03E8, followed by the reason: 2 + 3 = 5
    // bytes.
    EXPECT_EQ(Ws::closeFrame(1000, "bye"), (Bytes{0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'}));
    // Without a status the body stays empty. The reason goes too, since a close body must begin
    // with a code.
    EXPECT_EQ(Ws::closeFrame(Ws::CloseCode::NO_STATUS, "ignored"), (Bytes{0x88, 0x00}));
}

TEST(WsProtocol, ReadsMaskedClientFramesAndJoinsFragments)
{
    // The RFC's masked "Hello", then a binary message in three fragments with a ping between them.
    Bytes in{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    // First bytes in order: 0x02 opens a binary message without FIN, 0x89 is a whole ping, 0x00
    // continues, 0x80 continues and ends it.
    for (Bytes const& f : {masked(0x02, bytes("ab"), MASK), masked(0x89, bytes("p"), MASK),
                           masked(0x00, bytes("cd"), MASK), masked(0x80, bytes("e"), MASK)})
        in.insert(in.end(), f.begin(), f.end());
    Ws::FrameReader reader(1 << 20);
    auto const events = readAll(reader, in);
    // One event per frame. A fragment that does not finish its message still yields an event,
    // NONE, so that next() returning true means a frame was taken, not that a message is ready.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, Ws::Event::TEXT);
    EXPECT_EQ(text(events[0].payload), "Hello");
    EXPECT_EQ(events[1].kind, Ws::Event::NONE);
    EXPECT_EQ(events[2].kind, Ws::Event::PING);
    EXPECT_EQ(text(events[2].payload), "p");
    EXPECT_EQ(events[3].kind, Ws::Event::NONE);
    // The kind comes from the opening fragment, as continuations carry opcode 0. The ping in
    // between must not disturb the bytes collected so far.
    EXPECT_EQ(events[4].kind, Ws::Event::BINARY);
    EXPECT_EQ(text(events[4].payload), "abcde");

    // Byte by byte: nothing is taken before a frame is whole.
    Ws::FrameReader slow(1 << 20);
    // 300 bytes need the 16-bit length form, so the cuts below also fall inside the extended
    // length and the mask. The frame is 2 + 2 + 4 + 300 = 308 bytes.
    Bytes const big = masked(0x82, Bytes(300, 7), MASK);
    Bytes part;
    std::size_t pos = 0;
    Ws::Event e;
    // Stops one byte short of the frame, so all 307 proper prefixes are tried. pos must stay 0,
    // because a reader that took the header early would lose its place on the next call.
    for (std::size_t i = 0; i + 1 < big.size(); ++i)
    {
        part.push_back(big[i]);
        EXPECT_FALSE(slow.next(part, pos, e));
        EXPECT_EQ(pos, 0u);
    }
    part.push_back(big.back());
    ASSERT_TRUE(slow.next(part, pos, e));
    EXPECT_EQ(e.kind, Ws::Event::BINARY);
    EXPECT_EQ(e.payload, Bytes(300, 7));
    EXPECT_EQ(pos, big.size());

    // Empty message and a close with code and reason.
    Ws::FrameReader r2(16);
    Bytes in2 = masked(0x82, {}, MASK);
    // 0x03E9 is 1001. The code is taken off the front and the rest is the reason.
    Bytes const close = masked(0x88, Bytes{0x03, 0xE9, 'g', 'o'}, MASK);
    in2.insert(in2.end(), close.begin(), close.end());
    auto const ev2 = readAll(r2, in2);
    ASSERT_EQ(ev2.size(), 2u);
    EXPECT_EQ(ev2[0].kind, Ws::Event::BINARY);
    EXPECT_TRUE(ev2[0].payload.empty());
    EXPECT_EQ(ev2[1].kind, Ws::Event::CLOSE);
    EXPECT_EQ(ev2[1].code, 1001);
    EXPECT_EQ(ev2[1].reason, "go");
}

// Each stream runs through a reader with a limit of 16 and must end in a FAILURE event carrying
// the close code to send. 1002 is a protocol error, 1009 a message that is too big.
TEST(WsProtocol, BrokenStreamsFailWithTheirCloseCode)
{
    struct Case
    {
        char const* name;
        Bytes in;
        std::uint16_t code;
    };
    Bytes unmasked{0x82, 0x01, 'x'};
    // Control frames may carry at most 125 bytes. 126 is also over the reader's limit of 16, so
    // the expected 1002 shows that the control rule is checked before the size.
    Bytes longPing = masked(0x89, Bytes(126, 0), MASK);
    Bytes fragmentedPing = masked(0x09, Bytes(1, 0), MASK);
    // 0xC2 is a final binary frame with a reserved bit (0x40) set, which is an error as no
    // extension was negotiated.
    Bytes reserved = masked(0xC2, Bytes(1, 0), MASK);
    Bytes opcode3 = masked(0x83, Bytes(1, 0), MASK);
    // A continuation although no message is open.
    Bytes lone = masked(0x80, Bytes(1, 0), MASK);
    // Opens a message and leaves it unfinished; the second frame then starts a new one where only
    // a continuation or a control frame may come.
    Bytes nested = masked(0x02, Bytes(1, 0), MASK);
    Bytes const again = masked(0x82, Bytes(1, 0), MASK);
    nested.insert(nested.end(), again.begin(), again.end());
    // A close body is empty or holds at least the two bytes of a code, so one byte is malformed.
    Bytes oneByteClose = masked(0x88, Bytes(1, 3), MASK);
    // A 64-bit length whose highest bit is set, which the RFC forbids. It must be reported as a
    // protocol error, not as too big, and before mask or payload arrive.
    Bytes topBit{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
    // A 17-byte message over a limit of 16, announced before its bytes are here: refused at once.
    Bytes tooBig{0x82, 0x80 | 17, 1, 2, 3, 4};
    // Two fragments that pass alone and not together.
    Bytes tooBigJoined = masked(0x02, Bytes(10, 0), MASK);
    // 10 + 10 = 20 bytes, over the limit of 16, so the limit has to count the joined message and
    // not the single frame.
    Bytes const second = masked(0x80, Bytes(10, 0), MASK);
    tooBigJoined.insert(tooBigJoined.end(), second.begin(), second.end());
    Case const cases[] = {
        {"unmasked", unmasked, 1002},       {"long ping", longPing, 1002},     {"fragmented ping", fragmentedPing, 1002},
        {"reserved bits", reserved, 1002},  {"opcode 3", opcode3, 1002},       {"lone continuation", lone, 1002},
        {"nested message", nested, 1002},   {"one-byte close", oneByteClose, 1002}, {"top bit", topBit, 1002},
        {"too big", tooBig, 1009},          {"too big joined", tooBigJoined, 1009},
    };
    for (auto const& c : cases)
    {
        Ws::FrameReader reader(16);
        auto const events = readAll(reader, c.in);
        ASSERT_FALSE(events.empty()) << c.name;
        // The last event is checked, not the first, because the fragmented cases yield a NONE for
        // their good opening frame.
        EXPECT_EQ(events.back().kind, Ws::Event::FAILURE) << c.name;
        EXPECT_EQ(events.back().code, c.code) << c.name;
        EXPECT_TRUE(reader.failed()) << c.name;
        // Failure is final: even from a fresh position the reader takes nothing more, since frame
        // boundaries cannot be trusted after an error.
        std::size_t pos = 0;
        Ws::Event e;
        EXPECT_FALSE(reader.next(c.in, pos, e)) << c.name;
    }
}

namespace
{
    // A hand-driven client on a real socket.
    class RawClient
    {
    public:
        explicit RawClient(std::uint16_t port)
        {
            mFd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A failed connect only leaves the flag false, as a constructor cannot use ASSERT. The
            // tests look at it or fail at the first read.
            connected = ::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        ~RawClient() { ::close(mFd); }

        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test program. The ASSERT leaves just this method, so the
        // calling test runs on after a failure.
        void send(Bytes const& b) { ASSERT_EQ(::send(mFd, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }

        // Reads until pred holds on what came so far, the peer closes, or 10 s without progress.
        bool readUntil(std::function<bool(Bytes const&)> const& pred)
        {
            auto last = std::chrono::steady_clock::now();
            while (!pred(in))
            {
                pollfd p{mFd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0)
                {
                    std::uint8_t buf[65536];
                    ssize_t const n = ::recv(mFd, buf, sizeof buf, 0);
                    // 0 is an orderly close and a negative value an error such as a reset. Both
                    // count as closed.
                    if (n <= 0)
                    {
                        closed = true;
                        return pred(in);
                    }
                    in.insert(in.end(), buf, buf + n);
                    // New bytes restart the ten seconds, so a slow but steady peer is not cut off.
                    last = std::chrono::steady_clock::now();
                }
                else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(10))
                    return false;
            }
            return true;
        }

        // The response head; what follows it stays in `in`.
        std::string handshake(std::string const& protocols)
        {
            std::string req = REQUEST_HEAD;
            if (!protocols.empty())
                req += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
            send(bytes(req + "\r\n"));
            // An empty string tells the caller that no complete head came before the close or the
            // timeout.
            if (!readUntil([](Bytes const& b) { return text(b).find("\r\n\r\n") != std::string::npos; }))
                return {};
            std::string const all = text(in);
            std::size_t const end = all.find("\r\n\r\n") + 4;
            // The service sends its init response unprompted, so those bytes can arrive in the
            // same read as the head. Dropping the whole buffer here would lose that frame.
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(end));
            return all.substr(0, end);
        }

        // The next server frame: opcode, fin and payload; false when none came.
        bool frame(std::uint8_t& opcode, bool& fin, Bytes& payload)
        {
            std::size_t need = 0, headLen = 0;
            // Runs over the whole buffer again after every read and sets need and headLen as a
            // side effect. They hold the frame's bounds once it returns true for a complete frame.
            auto whole = [&](Bytes const& b)
            {
                if (b.size() < 2)
                    return false;
                if (b[1] & 0x80)
                    return true; // a masked server frame: let the check below fail
                std::size_t len = b[1] & 0x7F, head = 2;
                if (len == 126)
                {
                    if (b.size() < 4)
                        return false;
                    // Network order: the bytes 01 00 give 256, and the payload starts at offset 4.
                    len = (std::size_t{b[2]} << 8) | b[3], head = 4;
                }
                else if (len == 127)
                {
                    if (b.size() < 10)
                        return false;
                    len = 0;
                    for (int i = 0; i < 8; ++i)
                        len = (len << 8) | b[2 + i];
                    head = 10;
                }
                need = head + len;
                headLen = head;
                return b.size() >= need;
            };
            if (!readUntil(whole))
                return false;
            EXPECT_EQ(in[1] & 0x80, 0) << "server frames are not masked";
            opcode = in[0] & 0x0F;
            fin = (in[0] & 0x80) != 0;
            // The payload is copied out before the erase below. Bytes behind it stay in the buffer
            // for the next call, as several frames can come in one read.
            payload.assign(in.begin() + static_cast<std::ptrdiff_t>(headLen), in.begin() + static_cast<std::ptrdiff_t>(need));
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(need));
            return true;
        }

        // The next whole message (fragments joined, control frames skipped unless asked for).
        bool message(Bytes& out, std::uint8_t* controlOpcode = nullptr)
        {
            out.clear();
            std::uint8_t op = 0;
            bool fin = false;
            Bytes p;
            while (frame(op, fin, p))
            {
                // Bit 3 of the opcode marks control frames: 8 close, 9 ping, 10 pong. They may
                // stand between the fragments of a message, so they must not be joined into it.
                if (op & 0x08)
                {
                    // When asked for, a control frame ends the call and replaces any fragments
                    // collected so far. A data message can still be returned instead, and then
                    // *controlOpcode keeps its old value, so callers check it.
                    if (controlOpcode)
                    {
                        *controlOpcode = op;
                        out = p;
                        return true;
                    }
                    // A close is skipped here as well; the call then returns false once the
                    // connection ends.
                    continue;
                }
                out.insert(out.end(), p.begin(), p.end());
                if (fin)
                    return true;
            }
            return false;
        }

        bool connected = false;
        bool closed = false;
        // Bytes received and not yet taken by handshake() or frame().
        Bytes in;

    private:
        int mFd = -1;
    };

    // An operation request 1 with no parameters in protocol 18: F3 02 code count.
    Bytes const OPERATION{0xF3, 0x02, 0x01, 0x00};

    // An endpoint of its own for every test or case, started in the constructor and destroyed with
    // the fixture. Check started before asking for the port.
    struct WsFixture
    {
        explicit WsFixture(WsFaults faults = {}, std::size_t maxMessage = 4u << 20)
        {
            WsConfig config;
            config.faults = faults;
            config.maxMessage = maxMessage;
            endpoint = std::make_unique<WsEndpoint>(config);
            started = endpoint->start();
        }
        std::unique_ptr<WsEndpoint> endpoint;
        bool started = false;
    };
} // namespace

TEST(WsEndpointLoopback, UpgradesEchoesTheSubProtocolAndAnswersTheInitUnprompted)
{
    WsFixture f;
    ASSERT_TRUE(f.started);
    RawClient c(f.endpoint->port());
    ASSERT_TRUE(c.connected);
    std::string const head = c.handshake("GpBinaryV18");
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: GpBinaryV18\r\n\r\n");
    Bytes m;
    ASSERT_TRUE(c.message(m));
    // Nothing but the handshake has been sent at this point, so this message is the service's own
    // doing.
    EXPECT_EQ(m, (Bytes{0xF3, 0x01}));
    // Waits for the line, as the endpoint may log after the client has already read its answer.
    // The app name appears decoded, while the path below keeps its escapes.
    EXPECT_TRUE(f.endpoint->waitForLog("upgraded, app 'my app&x', sub-protocol GpBinaryV18, sid 17", 5000));
    auto const seen = f.endpoint->handshakes();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userAgent, "Tarvex");
    EXPECT_EQ(seen[0].path, "/?libversion=6.0.4.0&sid=17&app=my%20app%26x");

    // An operation, masked, in two fragments: the default behaviour echoes it as a response.
    Bytes first(OPERATION.begin(), OPERATION.begin() + 2), rest(OPERATION.begin() + 2, OPERATION.end());
    c.send(masked(0x02, first, MASK));
    c.send(masked(0x80, rest, MASK));
    ASSERT_TRUE(c.message(m));
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], 0xF3);
    EXPECT_EQ(m[1], 0x03);
    EXPECT_EQ(m[2], 0x01);
    auto const captured = f.endpoint->captured();
    // Two frames, one message, therefore one captured operation.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].code, 1);

    // A WebSocket ping gets its pong with the same bytes.
    c.send(masked(0x89, bytes("kp"), MASK));
    std::uint8_t op = 0;
    ASSERT_TRUE(c.message(m, &op));
    EXPECT_EQ(op, Ws::Opcode::PONG);
    EXPECT_EQ(text(m), "kp");

    // A close is echoed with its code, then the service ends the connection.
    c.send(masked(0x88, Bytes{0x03, 0xE8}, MASK));
    // op still holds PONG from the step above, so a data message arriving here instead would fail
    // the next check.
    ASSERT_TRUE(c.message(m, &op));
    EXPECT_EQ(op, Ws::Opcode::CLOSE);
    EXPECT_EQ(m, (Bytes{0x03, 0xE8}));
    // The predicate never holds, so the read runs until the peer closes or ten seconds pass
    // without bytes. The closed flag tells the two apart.
    EXPECT_TRUE(c.readUntil([](Bytes const&) { return false; }) || c.closed);
    EXPECT_TRUE(c.closed);
}

TEST(WsEndpointLoopback, ProtocolSixteenIsChosenFromTheOffer)
{
    WsFixture f;
    ASSERT_TRUE(f.started);
    RawClient c(f.endpoint->port());
    // The first name offered is not one the service speaks. It has to skip it and answer with the
    // single name it picked, not with the list.
    std::string const head = c.handshake("chat, GpBinaryV16");
    EXPECT_NE(head.find("Sec-WebSocket-Protocol: GpBinaryV16\r\n"), std::string::npos) << head;
    Bytes m;
    ASSERT_TRUE(c.message(m));
    EXPECT_EQ(m, (Bytes{0xF3, 0x01}));
    EXPECT_TRUE(f.endpoint->waitForLog("sub-protocol GpBinaryV16", 5000));
}

TEST(WsEndpointLoopback, RefusedUpgradesGetAnHttpErrorAndTheConnectionEnds)
{
    struct Case
    {
        char const* name;
        WsFaults faults;
        std::string protocols;
        char const* status;
    };
    WsFaults refuse;
    refuse.refuseUpgrade = true;
    Case const cases[] = {
        {"no sub-protocol", {}, "", "HTTP/1.1 400 "},
        {"unknown sub-protocol", {}, "GpBinaryV99", "HTTP/1.1 400 "},
        {"refused by the switch", refuse, "GpBinaryV18", "HTTP/1.1 403 "},
    };
    for (auto const& c : cases)
    {
        // A new endpoint per case keeps the refused counter at exactly 1 below.
        WsFixture f(c.faults);
        ASSERT_TRUE(f.started);
        RawClient client(f.endpoint->port());
        // An HTTP error head ends with a blank line too, so the same helper reads it.
        std::string const head = client.handshake(c.protocols);
        // rfind from position 0 is a prefix test: it can match only at the start.
        EXPECT_EQ(head.rfind(c.status, 0), 0u) << c.name << ": " << head;
        EXPECT_TRUE(client.readUntil([](Bytes const&) { return false; }) || client.closed) << c.name;
        EXPECT_TRUE(client.closed) << c.name;
        EXPECT_EQ(f.endpoint->counters().refused, 1u) << c.name;
    }
}

TEST(WsEndpointLoopback, BrokenClientStreamsAreClosedWithTheirCode)
{
    struct Case
    {
        char const* name;
        Bytes frame;
        std::size_t maxMessage;
        std::uint16_t code;
    };
    // The text frame is valid WebSocket, but the service takes binary messages, hence 1003 and not
    // 1002. The last case sends 65 bytes against a limit of 64.
    Case const cases[] = {
        {"unmasked frame", Bytes{0x82, 0x02, 0xF3, 0x02}, 4u << 20, 1002},
        {"text message", masked(0x81, bytes("hi"), MASK), 4u << 20, 1003},
        {"message over the limit", masked(0x82, Bytes(65, 0xF3), MASK), 64, 1009},
    };
    for (auto const& c : cases)
    {
        WsFixture f({}, c.maxMessage);
        ASSERT_TRUE(f.started);
        RawClient client(f.endpoint->port());
        client.handshake("GpBinaryV18");
        Bytes m;
        // The init response must be taken first, or the read after the send would return it in
        // place of the close.
        ASSERT_TRUE(client.message(m)) << c.name; // the init response
        client.send(c.frame);
        std::uint8_t op = 0;
        ASSERT_TRUE(client.message(m, &op)) << c.name;
        EXPECT_EQ(op, Ws::Opcode::CLOSE) << c.name;
        ASSERT_GE(m.size(), 2u) << c.name;
        // The code in network order: 03 EA is 3 * 256 + 234 = 1002.
        EXPECT_EQ((m[0] << 8) | m[1], c.code) << c.name;
        EXPECT_TRUE(client.readUntil([](Bytes const&) { return false; }) || client.closed) << c.name;
        EXPECT_TRUE(client.closed) << c.name;
    }
}

TEST(WsEndpointLoopback, FaultSwitchesFragmentAndPrecedeWithEmptyMessages)
{
    WsFaults faults;
    // With one byte per fragment the two-byte init response F3 01 needs two frames, the second a
    // continuation with FIN.
    faults.fragmentSize = 1;
    faults.emptyBefore = true;
    WsFixture f(faults);
    ASSERT_TRUE(f.started);
    RawClient c(f.endpoint->port());
    c.handshake("GpBinaryV18");
    std::uint8_t op = 0;
    bool fin = false;
    Bytes p;
    // Reads single frames, because message() would join the fragments and hide what is tested. The
    // empty message comes first, as a whole frame with FIN set.
    ASSERT_TRUE(c.frame(op, fin, p));
    EXPECT_EQ(op, Ws::Opcode::BINARY);
    EXPECT_TRUE(fin);
    EXPECT_TRUE(p.empty());
    ASSERT_TRUE(c.frame(op, fin, p));
    EXPECT_EQ(op, Ws::Opcode::BINARY);
    EXPECT_FALSE(fin);
    EXPECT_EQ(p, Bytes{0xF3});
    ASSERT_TRUE(c.frame(op, fin, p));
    EXPECT_EQ(op, Ws::Opcode::CONTINUATION);
    EXPECT_TRUE(fin);
    EXPECT_EQ(p, Bytes{0x01});
}

TEST(WsEndpointLoopback, ServesFromTheRoomServiceThread)
{
    // Here the endpoint is switched on in the service's config and started by the service, not
    // directly as in the tests above.
    Config config;
    config.ws = true;
    RoomService service(config);
    ASSERT_TRUE(service.start());
    ASSERT_NE(service.ws(), nullptr);
    EXPECT_EQ(service.ws()->address().rfind("ws://127.0.0.1:", 0), 0u);
    RawClient c(service.ws()->port());
    c.handshake("GpBinaryV18");
    Bytes m;
    ASSERT_TRUE(c.message(m));
    EXPECT_EQ(m, (Bytes{0xF3, 0x01}));
    c.send(masked(0x82, OPERATION, MASK));
    ASSERT_TRUE(c.message(m));
    // Compares the response marker and the operation code; what the echo carries after them is
    // left open.
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 3), (Bytes{0xF3, 0x03, 0x01}));
    EXPECT_TRUE(service.waitForLog("ws peer 49153: upgraded", 5000));
    // Stops while the client's socket is still open, so the shutdown has a live connection to deal
    // with.
    service.stop();
}
