/*
 * Builds reliable-UDP datagrams as big-endian byte vectors and takes the server's replies apart
 * again. The free functions make single commands; RawClient::send puts the datagram header in
 * front of them, and parseReply turns a received datagram into a Reply holding a list of Cmd.
 * RawClient::collect gathers those commands until a predicate such as hasType is satisfied,
 * acknowledging reliable ones on the way. Call handshake first, since it obtains the peer ID that
 * later datagrams carry, and take sequence numbers from nextSeq.
 */
#pragma once

// A reliable-UDP client for tests that writes every datagram by hand and reads the server's replies
// with its own small parser, so that what it checks does not come from the code under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/testkit/UdpSocket.h"

namespace Kestro::Testkit::Raw
{
    using Bytes = std::vector<std::uint8_t>;
    // Total time a default collect may take; it polls in steps of 50 ms inside this bound.
    inline constexpr int WAIT_MS = 2000;
    // The handshake returns as soon as it is answered; the long bound only serves slow builds
    // (ThreadSanitizer with several clients on threads).
    inline constexpr int HANDSHAKE_WAIT_MS = 10000;

    inline void be16(Bytes& b, unsigned v)
    {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }

    inline void be32(Bytes& b, std::uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> s));
    }

    // Does no bounds check: the caller must know that four bytes exist from at onwards.
    inline std::uint32_t rd32(Bytes const& b, std::size_t at)
    {
        return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
               b[at + 3];
    }

    inline Bytes operator+(Bytes a, Bytes const& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Command header: type, channel, flags, reserved 4, length, reliable sequence number.
    inline Bytes command(std::uint8_t type, std::uint8_t channel, std::uint8_t flags, std::uint32_t seq,
                         Bytes const& payload, std::uint8_t reserved = 4)
    {
        // The length field counts the 12 header bytes too, so a payload of 8 bytes gives 20.
        Bytes c{type, channel, flags, reserved};
        be32(c, static_cast<std::uint32_t>(12 + payload.size()));
        be32(c, seq);
        return c + payload;
    }

    inline Bytes reliable(std::uint8_t channel, std::uint32_t seq, Bytes const& message)
    {
        return command(6, channel, 1, seq, message);
    }

    // Flag bit 0 stays clear, unlike in reliable and fragment. The extra sequence number makes the
    // header 16 bytes long.
    inline Bytes unreliable(std::uint8_t channel, std::uint32_t seq, std::uint32_t useq, Bytes const& message)
    {
        Bytes c{7, channel, 0, 4};
        be32(c, static_cast<std::uint32_t>(16 + message.size()));
        be32(c, seq);
        be32(c, useq);
        return c + message;
    }

    // Five more 32-bit fields follow the common 12 bytes, giving a 32-byte header. The values are
    // written as passed and not checked against the piece, so a test can also send fragments that
    // contradict each other.
    inline Bytes fragment(std::uint8_t channel, std::uint32_t seq, std::uint32_t start, std::uint32_t count,
                          std::uint32_t number, std::uint32_t total, std::uint32_t offset, Bytes const& piece)
    {
        Bytes c{8, channel, 1, 4};
        be32(c, static_cast<std::uint32_t>(32 + piece.size()));
        be32(c, seq);
        be32(c, start);
        be32(c, count);
        be32(c, number);
        be32(c, total);
        be32(c, offset);
        return c + piece;
    }

    // Uses the fixed sequence number 1 on channel 255 and leaves the nextSeq counters alone. The
    // payload is 20 + 12 = 32 bytes, which makes the command 44 bytes long.
    inline Bytes connectCommand()
    {
        Bytes block;
        for (std::uint32_t v : {1200u, 32768u, 20u, 0u, 0u})
            be32(block, v);
        block = block + Bytes{0x00, 0x00, 0x88, 0x13, 0, 0, 0, 2, 0, 0, 0, 2};
        return command(2, 255, 1, 1, block);
    }

    // Bitwise CRC-32 with the reflected polynomial, starting from all ones but without the usual
    // final inversion. The result is therefore the complement of what zlib's crc32 returns; for
    // empty input it is 0xFFFFFFFF.
    inline std::uint32_t crcOf(Bytes const& d)
    {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::uint8_t b : d)
        {
            c ^= b;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        return c;
    }

    // Bytes 41 of the binary init: F3 00, version 1.8 (protocol 18), library 21, 6.0.4.0, app "test".
    inline Bytes binaryInit(std::uint8_t minor = 8)
    {
        Bytes b{0xF3, 0x00, 0x01, minor, 0x15, 0x60, 0x04, 0x00, 0x00, 't', 'e', 's', 't'};
        b.resize(41, 0);
        return b;
    }

    // One parsed command. useq is filled for type 7 and start to offset for type 8; for other
    // types they stay 0.
    struct Cmd
    {
        std::uint8_t type = 0, channel = 0, flags = 0, reserved = 0;
        std::uint32_t seq = 0;
        std::uint32_t useq = 0;
        std::uint32_t start = 0, count = 0, number = 0, total = 0, offset = 0;
        Bytes payload; // for ACK: the 8 payload bytes
    };

    struct Reply
    {
        std::uint16_t peerID = 0;
        std::uint8_t flags = 0;
        std::uint32_t sentTime = 0;
        std::uint32_t challenge = 0;
        std::vector<Cmd> commands;
        Bytes bytes;
    };

    // A test-side reader of server datagrams, independent of the service's own.
    inline bool parseReply(Bytes const& d, Reply& r)
    {
        if (d.size() < 12)
            return false;
        r.bytes = d;
        r.peerID = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
        r.flags = d[2];
        std::size_t const count = d[3];
        r.sentTime = rd32(d, 4);
        r.challenge = rd32(d, 8);
        // Flag value 0xCC means that four checksum bytes follow the header. They are stepped over
        // here, not verified.
        std::size_t pos = r.flags == 0xCC ? 16 : 12;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (pos + 12 > d.size())
                return false;
            Cmd c;
            c.type = d[pos];
            c.channel = d[pos + 1];
            c.flags = d[pos + 2];
            c.reserved = d[pos + 3];
            std::uint32_t const len = rd32(d, pos + 4);
            c.seq = rd32(d, pos + 8);
            // A length of 0 would leave pos in place and parse the same command again, and one
            // past the end would reach outside the datagram.
            if (len < 12 || pos + len > d.size())
                return false;
            std::size_t header = 12;
            if (c.type == 7)
            {
                c.useq = rd32(d, pos + 12);
                header = 16;
            }
            if (c.type == 8)
            {
                c.start = rd32(d, pos + 12);
                c.count = rd32(d, pos + 16);
                c.number = rd32(d, pos + 20);
                c.total = rd32(d, pos + 24);
                c.offset = rd32(d, pos + 28);
                header = 32;
            }
            c.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(pos + header),
                             d.begin() + static_cast<std::ptrdiff_t>(pos + len));
            r.commands.push_back(std::move(c));
            pos += len;
        }
        // Bytes left over after the announced number of commands make the datagram invalid.
        return pos == d.size();
    }

    // A client that writes its datagrams by hand and keeps the server's replies.
    class RawClient
    {
    public:
        explicit RawClient(std::uint16_t serverPort, std::uint32_t challenge = 0x0BADF00D)
            : mPort(serverPort), mChallenge(challenge)
        {
        }

        // A non-zero challenge replaces the client's own for this datagram only; 0 means no
        // override. The command count is a single byte, so a list must stay below 256 commands.
        // The time field advances by 10 per call, starting at 1010.
        void send(std::vector<Bytes> const& commands, std::uint8_t flags = 0x00, std::uint32_t challenge = 0)
        {
            Bytes d;
            be16(d, mPeerID);
            d.push_back(flags);
            d.push_back(static_cast<std::uint8_t>(commands.size()));
            be32(d, mTime += 10);
            be32(d, challenge ? challenge : mChallenge);
            if (flags == 0xCC)
                be32(d, 0);
            for (auto const& c : commands)
                d = d + c;
            if (flags == 0xCC)
            {
                // The checksum is computed with its own four bytes still zero and then written
                // over them, so the zeros must be in place before this call.
                std::uint32_t const crc = crcOf(d);
                d[12] = static_cast<std::uint8_t>(crc >> 24);
                d[13] = static_cast<std::uint8_t>(crc >> 16);
                d[14] = static_cast<std::uint8_t>(crc >> 8);
                d[15] = static_cast<std::uint8_t>(crc);
            }
            sendBytes(d);
        }

        // ASSERT_TRUE needs a void function and returns only from this one: after a failed send
        // the test is marked failed, but the caller goes on.
        void sendBytes(Bytes const& d) { ASSERT_TRUE(mSocket.sendTo(mPort, d)); }

        // Empty on timeout. A datagram that does not parse fails the test but is still returned,
        // with whatever was read up to that point.
        std::optional<Reply> next(int timeoutMs = WAIT_MS)
        {
            auto d = mSocket.receive(timeoutMs);
            if (!d)
                return std::nullopt;
            Reply r;
            EXPECT_TRUE(parseReply(*d, r)) << "server datagram did not parse";
            EXPECT_EQ(r.challenge, mChallenge) << "the server must echo the client's challenge";
            return r;
        }

        // Collects commands until pred finds what it waits for (acks are answered for reliable ones).
        std::vector<Cmd> collect(std::function<bool(std::vector<Cmd> const&)> done, int timeoutMs = WAIT_MS,
                                 bool ackReliable = true)
        {
            // The list starts empty on each call and is returned on timeout as well, so the caller
            // must check what it holds. The predicate runs between datagrams: commands that arrive
            // along with the awaited one are kept, and a command the server sends again appears
            // twice.
            std::vector<Cmd> all;
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!done(all) && std::chrono::steady_clock::now() < deadline)
            {
                auto r = next(50);
                if (!r)
                    continue;
                std::vector<Bytes> acks;
                for (auto& c : r->commands)
                {
                    if (ackReliable && (c.flags & 1))
                    {
                        // The acknowledgement names the command's sequence number and returns the
                        // server's own send time, on the channel the command came from.
                        Bytes p;
                        be32(p, c.seq);
                        be32(p, r->sentTime);
                        acks.push_back(command(1, c.channel, 0, 0, p));
                    }
                    all.push_back(c);
                }
                if (!acks.empty())
                    send(acks);
            }
            return all;
        }

        // CT_CONNECT, verify, init; returns the peer ID.
        std::uint16_t handshake(Bytes const& init = binaryInit())
        {
            // This datagram still carries peer ID 0xFFFF. The type 3 answer holds the assigned ID
            // in its first two payload bytes, and send uses it from then on.
            send({connectCommand()});
            auto cmds = collect([](auto const& v)
                                { return std::any_of(v.begin(), v.end(), [](Cmd const& c) { return c.type == 3; }); },
                                HANDSHAKE_WAIT_MS);
            for (auto const& c : cmds)
                if (c.type == 3 && c.payload.size() >= 2)
                    mPeerID = static_cast<std::uint16_t>((c.payload[0] << 8) | c.payload[1]);
            EXPECT_NE(mPeerID, 0xFFFF);
            send({reliable(0, nextSeq(0), init)});
            // Waits for exactly F3 01; if the server answers the init differently, this lasts the
            // full HANDSHAKE_WAIT_MS.
            auto got = collect(
                [](auto const& v)
                {
                    return std::any_of(v.begin(), v.end(),
                                       [](Cmd const& c) {
                                           return c.type == 6 && c.payload == Bytes{0xF3, 0x01};
                                       });
                },
                HANDSHAKE_WAIT_MS);
            EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](Cmd const& c) { return c.type == 6; }));
            return mPeerID;
        }

        // Counts per channel from 1. The handshake takes number 1 on channel 0, so a test's first
        // message there gets 2.
        std::uint32_t nextSeq(std::uint8_t ch) { return ++mSeq[ch]; }
        std::uint32_t challenge() const { return mChallenge; }
        std::uint16_t peerID() const { return mPeerID; }
        UdpSocket& socket() { return mSocket; }

    private:
        UdpSocket mSocket;
        std::uint16_t mPort;
        std::uint32_t mChallenge;
        std::uint16_t mPeerID = 0xFFFF;
        std::uint32_t mTime = 1000;
        std::map<std::uint8_t, std::uint32_t> mSeq;
    };

    inline std::vector<Cmd> ofType(std::vector<Cmd> const& v, std::uint8_t type)
    {
        std::vector<Cmd> out;
        for (auto const& c : v)
            if (c.type == type)
                out.push_back(c);
        return out;
    }

    // Makes a predicate for collect that holds once n commands of the type have arrived. Both
    // values are captured by copy, so it can outlive this call.
    inline auto hasType(std::uint8_t type, std::size_t n = 1)
    {
        return [type, n](std::vector<Cmd> const& v) { return ofType(v, type).size() >= n; };
    }

    // Protocol 18 operation request: F3 02 op count {1: byte array}.
    inline Bytes opWithBytes(std::uint8_t op, Bytes const& data)
    {
        Bytes m{0xF3, 0x02, op, 0x01, 0x01, 0x43};
        std::size_t n = data.size();
        // Writes the length as a varint, low seven bits first: 300 becomes 0xAC 0x02. The do loop
        // makes sure that length 0 still writes one byte.
        do
        {
            std::uint8_t b = n & 0x7F;
            n >>= 7;
            if (n)
                b |= 0x80;
            m.push_back(b);
        } while (n);
        return m + data;
    }
} // namespace Kestro::Testkit::Raw
