// The reliable-UDP peer with datagram encryption compiled in, against a scripted server socket on
// 127.0.0.1. The server seals and opens datagrams with libcrypto's AES-256-GCM directly:
// peer ID, 0x01 and challenge in clear and authenticated together with the IV, then
// IV || sealed (count, sent time, commands) || tag. Time comes from a clock the test sets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "common/MemoryManagement/Allocate.h"
#include "common/ValueObject.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "transport/TarvexPeer.h"

#if !defined(KESTRO_DATAGRAM_ENCRYPTION)
#error "this test needs the peer built with datagram encryption"
#endif

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
using Bytes = std::vector<unsigned char>;

namespace
{
    // Handed to the peer through setTimeSource in SetUp. No test here moves it, so the peer reads
    // the same time at each service call.
    unsigned int gClock = 2000000;
    unsigned int testClock()
    {
        return gClock;
    }

    // The shared secret: AES key and, byte i mod 32, the sequence offset of channel index i.
    Bytes const SECRET = []
    {
        // Runs from 3 to 220 in steps of 7, so the 32 bytes all differ and none wraps past 255. A
        // number offset by the wrong channel's byte therefore shows up in the comparisons.
        Bytes s(32);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<unsigned char>(3 + 7 * i);
        return s;
    }();
    // Channel 0 gets 3, channel 3 gets 24 and the control channel, index 20, gets 143. The modulo
    // keeps the index inside the 32 bytes.
    std::uint32_t offset(std::size_t channelIndex)
    {
        return SECRET[channelIndex % SECRET.size()];
    }
    // The control channel is 255 on the wire, but its offset is looked up by this position, not by
    // 255.
    constexpr std::size_t CONTROL_INDEX = 20; // after the 20 user channels

    JVector<unsigned char> vec(Bytes const& b)
    {
        return JVector<unsigned char>(b.data(), static_cast<unsigned int>(b.size()));
    }

    // Writes the most significant byte first: 0x01020304 becomes 01 02 03 04. get32 reads the same
    // order back.
    void put32(Bytes& b, std::uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(v >> s));
    }
    std::uint32_t get32(Bytes const& b, std::size_t at)
    {
        // The bytes are widened to an unsigned type before shifting, because a byte of 0x80 or
        // more shifted by 24 does not fit a signed int. The caller makes sure that four bytes
        // follow the position.
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
               b[at + 3];
    }
    Bytes cat(std::vector<Bytes> const& parts)
    {
        Bytes out;
        for (auto const& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Commands as the server writes them, from the command header table.
    Bytes command(unsigned char type, unsigned char channel, unsigned char flags, std::uint32_t seq,
                  Bytes const& payload = {}, unsigned char reserved = 4)
    {
        Bytes b = {type, channel, flags, reserved};
        // The length field covers the 12-byte header as well as the payload, so an empty command
        // says 12. The receiving side steps from one command to the next by this value.
        put32(b, static_cast<std::uint32_t>(12 + payload.size()));
        put32(b, seq);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    // Names the acknowledged command by channel and sequence number and echoes the sent time of
    // the datagram that carried it. The two payload words make a command of 20 bytes; its own
    // sequence number stays 0.
    Bytes ack(unsigned char channel, std::uint32_t seq, std::uint32_t sentTime)
    {
        Bytes payload;
        put32(payload, seq);
        put32(payload, sentTime);
        return command(1, channel, 0, 0, payload);
    }
    // Flags 1 marks the command as reliable. The caller adds the channel's offset to the number
    // where offsets are in force.
    Bytes reliable(unsigned char channel, std::uint32_t seq, Bytes const& message)
    {
        return command(6, channel, 1, seq, message);
    }
    // Puts the two bytes F3 09 before the body. The listener's onRawMessage gets the body without
    // them, so the tests compare raws with the bare body.
    Bytes raw(Bytes const& body)
    {
        Bytes m(body.size() + 2);
        m[0] = 0xF3;
        m[1] = 0x09;
        std::copy(body.begin(), body.end(), m.begin() + 2);
        return m;
    }

    // AES-256-GCM with a 12-byte nonce and a 16-byte tag, straight on EVP.
    struct Gcm
    {
        // One context serves both directions. Each call resets it first, so no key, IV or tag
        // state carries over from the previous datagram.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ~Gcm() { EVP_CIPHER_CTX_free(ctx); }

        Bytes seal(Bytes const& iv, Bytes const& aad, Bytes const& plain, Bytes& tag)
        {
            // The spare 16 bytes are cut off again once the real output length is known; they also
            // keep the pointer valid for an empty plaintext.
            Bytes out(plain.size() + 16);
            int n = 0, m = 0;
            EVP_CIPHER_CTX_reset(ctx);
            EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, SECRET.data(), iv.data()));
            // An update without an output buffer feeds the authenticated data. It has to come
            // before the plaintext, and the next update overwrites the count it leaves in n.
            EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())));
            EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())));
            EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &m));
            out.resize(static_cast<std::size_t>(n + m));
            tag.assign(16, 0);
            // The tag exists only after the final call, so it is fetched last. GCM does not pad,
            // so the ciphertext is as long as the plaintext.
            EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()));
            return out;
        }
        // Returns true only if the tag fits the key, IV, authenticated data and ciphertext. The
        // tag is taken by value because the control call wants a pointer to non-const data.
        bool open(Bytes const& iv, Bytes const& aad, Bytes const& cipher, Bytes tag, Bytes& plain)
        {
            plain.assign(cipher.size() + 16, 0);
            int n = 0, m = 0;
            EVP_CIPHER_CTX_reset(ctx);
            // The chain stops at the first failing step. The expected tag must be set before the
            // final call, since that is where it is compared; the update before it already writes
            // plaintext that has not been verified.
            bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, SECRET.data(), iv.data()) == 1 &&
                      EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
                      EVP_DecryptUpdate(ctx, plain.data(), &n, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                      EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
            // On failure the unverified plaintext is thrown away and the caller gets an empty
            // buffer.
            plain.resize(ok ? static_cast<std::size_t>(n + m) : 0);
            return ok;
        }
    };

    struct ReceivedCommand
    {
        unsigned char type, channel, flags;
        std::uint32_t length, seq;
        Bytes bytes; // the whole command
    };
    // A sealed datagram that is too short or fails its tag is still reported, with opened false
    // and no commands, so a test can tell it from silence.
    struct ReceivedDatagram
    {
        Bytes bytes; // as on the wire
        unsigned char flags = 0;
        bool opened = false; // sealed, and the tag verified
        Bytes iv;
        std::uint32_t sentTime = 0, challenge = 0;
        std::vector<ReceivedCommand> commands;
    };

    // Records what the peer reports so that tests can look at it after servicing. Operation
    // responses and events are ignored, because these tests work with raw messages.
    struct Listener : TarvexListener
    {
        std::vector<int> statuses;
        std::vector<Bytes> raws;
        std::vector<std::wstring> lines;
        void debugReturn(int, JString const& text) override { lines.emplace_back(text.cstr()); }
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const&) override {}
        void onRawMessage(unsigned char* data, int size) override { raws.emplace_back(data, data + size); }
        // Counts the log lines that contain the text, so a line with two matches counts once.
        // Tests use it to check that a warning came exactly once.
        int count(wchar_t const* part) const
        {
            int n = 0;
            for (auto const& l : lines)
                n += l.find(part) != std::wstring::npos;
            return n;
        }
    };

    // A scripted server with its own nonce counter (its start differs from any client IV).
    struct Server
    {
        int fd = -1;
        unsigned short port = 0;
        sockaddr_in client{};
        // Taken from the client's datagrams by receive and echoed in those the server builds. It
        // must have been learned from the connect datagram before the first reply is made.
        std::uint32_t challenge = 0;
        // Written into each datagram the server builds. The client's acknowledgement echoes it, so
        // a test sets a distinctive value to recognise its own datagram.
        std::uint32_t sentTime = 5000;
        Bytes iv = Bytes(12, 0xC0);
        Gcm gcm;

        Server()
        {
            fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            // The socket was bound with port 0, which lets the system choose a free one; the
            // chosen number is read back here for the client's address.
            socklen_t len = sizeof(a);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
            // Limits a blocking receive to 200 ms, so a datagram that does not come fails the test
            // instead of hanging it.
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        ~Server() { ::close(fd); }

        // Reads one datagram and splits it into commands, opening it first if it is sealed. It
        // also notes the sender's address, which later sends go to, so the client must have been
        // heard before the server can answer.
        bool receive(ReceivedDatagram& d, bool wait = true)
        {
            unsigned char buf[2048];
            socklen_t len = sizeof(client);
            ssize_t n =
                ::recvfrom(fd, buf, sizeof(buf), wait ? 0 : MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client), &len);
            // Covers the -1 of an error or an empty queue as well as datagrams shorter than the
            // 7-byte clear header.
            if (n < 7)
                return false;
            d = ReceivedDatagram{};
            d.bytes.assign(buf, buf + n);
            d.flags = buf[2];
            Bytes body;
            if (d.flags == 0x01)
            {
                d.challenge = (std::uint32_t{buf[3]} << 24) | (std::uint32_t{buf[4]} << 16) |
                              (std::uint32_t{buf[5]} << 8) | buf[6];
                // The smallest sealed datagram has 7 clear bytes, 28 of IV and tag, and 5 sealed
                // bytes of count and sent time: 40 in all. Anything below is returned unopened.
                if (n < 7 + 28 + 5)
                    return true;
                Bytes header(buf, buf + 7);
                d.iv.assign(buf + 7, buf + 19);
                // The ciphertext runs from byte 19, behind the 7-byte header and 12-byte IV, up to
                // the last 16 bytes, which are the tag.
                Bytes cipher(buf + 19, buf + n - 16), tag(buf + n - 16, buf + n);
                if (!gcm.open(d.iv, cat({header, d.iv}), cipher, tag, body))
                    return true;
                d.opened = true;
                // Byte 0 of the opened body is the command count and bytes 1 to 4 are the sent
                // time. Erasing these five leaves the commands at the front, as in the plain
                // branch.
                d.sentTime = get32(body, 1);
                body.erase(body.begin(), body.begin() + 5);
            }
            else
            {
                d.sentTime = get32(d.bytes, 4);
                d.challenge = get32(d.bytes, 8);
                // The plain header takes 12 bytes. With flags 0xCC four more bytes stand before
                // the first command, so it begins at 16.
                body.assign(d.bytes.begin() + (d.flags == 0xCC ? 16 : 12), d.bytes.end());
            }
            // Reached only by plain datagrams and by sealed ones whose tag verified, so a datagram
            // that did not open leaves the server's challenge as it was.
            challenge = d.challenge;
            std::size_t at = 0;
            while (at + 12 <= body.size())
            {
                ReceivedCommand c{body[at], body[at + 1], body[at + 2], get32(body, at + 4), get32(body, at + 8), {}};
                // A length below 12 could not even hold the header, and 0 would keep the loop on
                // the same spot. A length past the end would read beyond the body. Either one ends
                // the walk, and the commands found so far are kept.
                if (c.length < 12 || at + c.length > body.size())
                    break;
                c.bytes.assign(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + c.length));
                d.commands.push_back(c);
                at += c.length;
            }
            return true;
        }

        // Twelve header bytes: peer ID 7, flags 0, command count, sent time and challenge. In the
        // sealed form count and sent time move into the ciphertext.
        Bytes plainDatagram(std::vector<Bytes> const& commands)
        {
            Bytes d = {0x00, 0x07, 0x00, static_cast<unsigned char>(commands.size())};
            put32(d, sentTime);
            put32(d, challenge);
            return cat({d, cat(commands)});
        }
        // peerID 7, 0x01, challenge || IV || GCM(count, sent time, commands) || tag.
        Bytes sealedDatagram(std::vector<Bytes> const& commands)
        {
            Bytes header = {0x00, 0x07, 0x01};
            put32(header, challenge);
            Bytes plain = {static_cast<unsigned char>(commands.size())};
            put32(plain, sentTime);
            plain = cat({plain, cat(commands)});
            Bytes tag;
            Bytes cipher = gcm.seal(iv, cat({header, iv}), plain, tag);
            Bytes out = cat({header, iv, cipher, tag});
            // Counts the IV up as a big-endian number: a byte that wraps from FF to 00 carries
            // into the one before it, and any other ends the loop. This happens for each datagram
            // built, sent or not, because GCM must not use a nonce twice under one key.
            for (int i = 11; i >= 0 && ++iv[static_cast<std::size_t>(i)] == 0; --i)
            {
            }
            return out;
        }
        void sendRaw(Bytes const& d)
        {
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
        }
        void sendPlain(std::vector<Bytes> const& commands) { sendRaw(plainDatagram(commands)); }
        void sendSealed(std::vector<Bytes> const& commands) { sendRaw(sealedDatagram(commands)); }
    };

    // Works out the IV that should follow a given one, with the same carry, to check that the
    // client steps its nonce by one.
    Bytes nextIV(Bytes iv)
    {
        for (int i = 11; i >= 0 && ++iv[static_cast<std::size_t>(i)] == 0; --i)
        {
        }
        return iv;
    }

    // Each test gets a fresh peer and server. The usual order is initUDPEncryption, connect, then
    // makeSecure if sealed traffic is wanted; connect takes over the numbers that the handshake
    // leaves behind.
    struct EncryptedPeer : testing::Test
    {
        Listener listener;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::ALL};
        Server server;
        RudpPeer* peer = nullptr;

        void SetUp() override
        {
            logger.setListener(listener);
            Quarnel::Common::Helpers::SharedPointer<PeerData> data(
                Quarnel::Common::MemoryManagement::allocate<PeerData>(listener, static_cast<unsigned char>(0)));
            peer = Quarnel::Common::MemoryManagement::allocate<RudpPeer>(data, logger, static_cast<unsigned char>(0));
            peer->setTimeSource(&testClock);
        }
        void TearDown() override
        {
            // The peer goes first, while the listener, logger and socket it worked with still
            // exist; then the logger is detached from the listener.
            peer->release();
            logger.setListener(nullptr);
        }

        // Services the peer and polls the socket in up to 100 rounds with 2 ms between them, so it
        // gives up after roughly 200 ms. It returns as soon as one datagram is there; further ones
        // stay queued.
        bool expectDatagram(ReceivedDatagram& d)
        {
            for (int i = 0; i < 100; ++i)
            {
                peer->service(true);
                if (server.receive(d, false))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return false;
        }
        // Lets loopback datagrams from the server arrive and be handled.
        void settle()
        {
            for (int i = 0; i < 5; ++i)
            {
                // Sleeping comes before servicing so that a datagram just sent has time to reach
                // the peer's socket. What the peer sends meanwhile, such as acknowledgements,
                // waits in the server's queue until it is read or drained.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                peer->service(true);
            }
        }
        void drain()
        {
            ReceivedDatagram d;
            while (server.receive(d, false))
            {
            }
        }

        // Plain handshake up to CONNECTED with peer ID 7, the init message acknowledged.
        void connect(Object const& customData)
        {
            JString address((L"127.0.0.1:" + std::to_wstring(server.port)).c_str());
            // With custom data the channels take the secret's offsets, provided initUDPEncryption
            // came first. A null object leaves the numbers without offsets.
            ASSERT_TRUE(peer->connect(address, JString(), customData, false));
            ReceivedDatagram d;
            ASSERT_TRUE(expectDatagram(d));
            ASSERT_EQ(d.flags, 0x00);
            ASSERT_EQ(d.commands.size(), 1u);
            ASSERT_EQ(d.commands[0].type, 2);
            // Acknowledges the connect command and assigns peer ID 7. Both use the number 1
            // without offset, since the offsets apply only once this answer has been handled.
            server.sendPlain({ack(255, 1, d.sentTime), command(3, 255, 1, 1, {0x00, 0x07})});
            ASSERT_TRUE(expectDatagram(d));
            ASSERT_EQ(peer->getConnectionState(), ConnectionState::CONNECTED);
            ASSERT_EQ(d.flags, 0x00);
            ASSERT_EQ(d.commands.size(), 2u);
            // The init message keeps the number it was given before the offsets.
            ASSERT_EQ(d.commands[1].type, 6);
            ASSERT_EQ(d.commands[1].seq, 1u);
            server.sendPlain({ack(0, 1, d.sentTime)});
            // Handles the acknowledgement and empties the server's queue, so the next datagram a
            // test receives was caused by the test itself.
            settle();
            drain();
        }
        // A sealed ping from the server makes the connection secure.
        void makeSecure()
        {
            // The control channel expects 143 + 1 = 144 here. This relies on a connect with custom
            // data after initUDPEncryption; without offsets the next number would be 1.
            server.sendSealed({command(5, 255, 1, 1 + offset(CONTROL_INDEX))});
            settle();
            ASSERT_TRUE(peer->getIsConnectionSecure());
            drain();
        }
        // The non-acknowledgement commands of the next datagrams, until count have come.
        std::vector<ReceivedDatagram> collect(std::size_t count)
        {
            std::vector<ReceivedDatagram> got;
            std::size_t commands = 0;
            ReceivedDatagram d;
            while (commands < count && expectDatagram(d))
            {
                got.push_back(d);
                // Whole datagrams are returned, acknowledgements included, but only commands of
                // other types count. If the peer falls silent first, the result is shorter and the
                // caller's size checks report it.
                for (auto const& c : d.commands)
                    commands += c.type != 1;
            }
            return got;
        }
    };
} // namespace

TEST_F(EncryptedPeer, VerifyConnectAddsTheSecretToEveryChannelsReliableNumbers)
{
    peer->initUDPEncryption(vec(SECRET));
    connect(ValueObject<int>(1));
    for (std::size_t i = 0; i <= CONTROL_INDEX; ++i)
    {
        SCOPED_TRACE(i);
        // Index 20 is asked for as channel 255, while its expected offset still comes from
        // position 20.
        RudpChannel* channel = peer->getChannel(i == CONTROL_INDEX ? 255 : static_cast<unsigned char>(i));
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->incomingReliableSequenceNumber, static_cast<int>(offset(i)));
        // Channel 0 already numbered the init message, the control channel the connect.
        bool usedOne = i == 0 || i == CONTROL_INDEX;
        // Channel 0 stands at 3 + 1 = 4 and the control channel at 143 + 1 = 144, while channel 3,
        // unused so far, stands at exactly 24.
        EXPECT_EQ(channel->outgoingReliableSequenceNumber, static_cast<int>(offset(i) + (usedOne ? 1 : 0)));
    }

    // On the wire: the next numbers follow the offsets.
    unsigned char message[] = {0xF3, 0x02, 0x01, 0x00, 0x00};
    // Both messages are queued before the peer is serviced, so they share one datagram. They carry
    // 2 + 3 = 5 on channel 0 and 1 + 24 = 25 on channel 3.
    peer->send(6, message, sizeof(message), 0);
    peer->send(6, message, sizeof(message), 3);
    std::vector<ReceivedDatagram> got = collect(2);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].commands.size(), 2u);
    EXPECT_EQ(got[0].commands[0].bytes, reliable(0, 2 + offset(0), Bytes(message, message + 5)));
    EXPECT_EQ(got[0].commands[1].bytes, reliable(3, 1 + offset(3), Bytes(message, message + 5)));

    // The server's numbers on a channel start after the offset too: 1 is old, offset + 1 is next.
    server.sendPlain({reliable(0, 1, raw({1}))});
    settle();
    EXPECT_TRUE(listener.raws.empty());
    server.sendPlain({reliable(0, 1 + offset(0), raw({2}))});
    settle();
    EXPECT_EQ(listener.raws, std::vector<Bytes>{{2}});
}

TEST_F(EncryptedPeer, ConnectWithoutCustomDataHasNoOffsets)
{
    peer->initUDPEncryption(vec(SECRET));
    // The null custom data decides here: although a secret was given, incoming numbers stay at 0
    // and the outgoing 1 is just the init message. The peer data holds no secret either.
    connect(Object());
    EXPECT_EQ(peer->getChannel(0)->incomingReliableSequenceNumber, 0);
    EXPECT_EQ(peer->getChannel(0)->outgoingReliableSequenceNumber, 1);
    EXPECT_EQ(peer->getChannel(255)->incomingReliableSequenceNumber, 0);
    EXPECT_TRUE(peer->getPeerData().getDatagramEncryptionSecret().getSize() == 0);
}

TEST_F(EncryptedPeer, ExchangesSealedDatagramsBothWays)
{
    peer->initUDPEncryption(vec(SECRET));
    connect(ValueObject<int>(1));
    EXPECT_FALSE(peer->getIsConnectionSecure());

    // Differs from the 5000 used in the handshake, so the time echoed below can only belong to
    // this datagram.
    server.sentTime = 6000;
    server.sendSealed({reliable(0, 1 + offset(0), raw({0x11, 0x22}))});
    settle();
    EXPECT_EQ(listener.raws, (std::vector<Bytes>{{0x11, 0x22}}));
    EXPECT_TRUE(peer->getIsConnectionSecure());

    // The acknowledgement comes back sealed: 00 07 01 challenge, IV, sealed count/time/ack, tag.
    ReceivedDatagram d;
    ASSERT_TRUE(expectDatagram(d));
    ASSERT_EQ(d.flags, 0x01);
    ASSERT_TRUE(d.opened);
    // The acknowledgement makes 60 bytes: 7 clear, 12 of IV, 5 for count and time, 20 for the
    // command and 16 of tag.
    EXPECT_EQ(d.bytes.size(), 7u + 12u + 5u + 20u + 16u);
    EXPECT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + 3), (Bytes{0x00, 0x07, 0x01}));
    EXPECT_EQ(d.challenge, server.challenge);
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].bytes, ack(0, 1 + offset(0), 6000));

    // A message from the client, sealed under the next nonce.
    Bytes message = {0xF3, 0x02, 0x07, 0x00, 0x00};
    peer->send(6, message.data(), static_cast<unsigned int>(message.size()), 0);
    ReceivedDatagram e;
    ASSERT_TRUE(expectDatagram(e));
    ASSERT_TRUE(e.opened);
    EXPECT_EQ(e.iv, nextIV(d.iv));
    ASSERT_EQ(e.commands.size(), 1u);
    EXPECT_EQ(e.commands[0].bytes, reliable(0, 2 + offset(0), message));
    // The command is a 12-byte header plus a 5-byte message, which brings the datagram to 57
    // bytes.
    EXPECT_EQ(e.bytes.size(), 7u + 12u + 5u + 17u + 16u);
    EXPECT_EQ(peer->getPacketLossByCRC(), 0);
}

TEST_F(EncryptedPeer, SizesFollowTheEncryptorOnceSecure)
{
    peer->initUDPEncryption(vec(SECRET));
    connect(ValueObject<int>(1));
    // Plain limits until the first sealed datagram.
    EXPECT_EQ(peer->getMaxUnfragmentedLength(6), 1176);
    EXPECT_EQ(peer->getFragmentLength(), 1156);
    makeSecure();
    // A datagram holds 1200 bytes. Sealing takes 40 of them, then the command header takes 12 for
    // type 6, 16 for type 7 or 32 for a fragment, leaving 1148, 1144 and 1128. The plain values
    // above lose only 12 bytes to the datagram header.
    EXPECT_EQ(peer->getMaxUnfragmentedLength(6), 1148);
    EXPECT_EQ(peer->getMaxUnfragmentedLength(7), 1144);
    EXPECT_EQ(peer->getFragmentLength(), 1128);
    // The size passed in counts the 12 bytes of a plain header, and sealing adds 28 for IV and
    // tag.
    EXPECT_EQ(peer->calculateEncryptedSize(12), 40);

    // Each type is sent once at its limit and once a byte above it. Type 6 with 1149 bytes no
    // longer fits, so it splits into 1128 + 21, each piece behind a 32-byte fragment header; type
    // 7 with 1145 gives 1128 + 17.
    struct Case
    {
        unsigned char type;
        unsigned int size;
        std::vector<std::uint32_t> commandLengths; // in order
        std::vector<std::size_t> datagramSizes;
    } cases[] = {
        {6, 1148, {12 + 1148}, {1200}},
        {6, 1149, {32 + 1128, 32 + 21}, {1200, 40 + 32 + 21}},
        {7, 1144, {16 + 1144}, {1200}},
        {7, 1145, {32 + 1128, 32 + 17}, {1200, 40 + 32 + 17}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << int{c.type} << " " << c.size);
        Bytes message(c.size, 0x42);
        message[0] = 0xF3;
        peer->send(c.type, message.data(), c.size, 1);
        std::vector<ReceivedDatagram> got = collect(c.commandLengths.size());
        std::vector<std::uint32_t> lengths;
        std::vector<std::size_t> sizes;
        for (auto const& d : got)
        {
            EXPECT_TRUE(d.opened);
            sizes.push_back(d.bytes.size());
            for (auto const& cmd : d.commands)
                if (cmd.type != 1)
                    lengths.push_back(cmd.length);
        }
        EXPECT_EQ(lengths, c.commandLengths);
        EXPECT_EQ(sizes, c.datagramSizes);
        // Fragments of an unreliable message travel reliably too.
        for (auto const& d : got)
            for (auto const& cmd : d.commands)
                if (cmd.type == 8)
                {
                    EXPECT_EQ(cmd.flags, 1);
                }
    }

    // Packing counts the sealing overhead: 117-byte commands, ten would fit a plain datagram
    // (1182 bytes) but only nine fit once 28 bytes of IV and tag are added.
    Bytes small(105, 0x10);
    small[0] = 0xF3;
    for (int i = 0; i < 20; ++i)
        peer->send(6, small.data(), 105, 2);
    std::vector<ReceivedDatagram> got = collect(20);
    // Nine commands make 12 + 1053 + 28 = 1093 bytes, and a tenth would make 1210, over the limit
    // of 1200. Twenty messages therefore need at least three datagrams.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].commands.size(), 9u);
    EXPECT_EQ(got[0].bytes.size(), 12u + 9u * 117u + 28u);
    for (auto const& d : got)
        EXPECT_LE(d.bytes.size(), 1200u);
}

TEST_F(EncryptedPeer, DamagedSealedDatagramIsLostAndDropped)
{
    peer->initUDPEncryption(vec(SECRET));
    connect(ValueObject<int>(1));
    makeSecure();
    // Sealed once and copied for each case, so the cases differ from the good datagram in a single
    // bit.
    Bytes good = server.sealedDatagram({reliable(0, 1 + offset(0), raw({5}))});
    struct Case
    {
        char const* name;
        // Positions in the sealed layout: header 0 to 6 with the challenge from 3, IV 7 to 18,
        // ciphertext from 19, and the tag at the end. Peer ID and challenge travel in clear, but
        // the tag covers them too.
        std::size_t at;
    } cases[] = {{"peer ID", 1}, {"challenge", 4}, {"IV", 10}, {"ciphertext", 20}, {"tag", good.size() - 1}};
    int loss = peer->getPacketLossByCRC();
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        listener.lines.clear();
        Bytes bad = good;
        bad[c.at] ^= 0x01;
        server.sendRaw(bad);
        settle();
        EXPECT_EQ(peer->getPacketLossByCRC(), ++loss);
        EXPECT_EQ(listener.count(L"decrypt: Ignored package due to verify failed"), 1);
        EXPECT_TRUE(listener.raws.empty());
    }
    // Nothing of a dropped datagram ran: no acknowledgement went out.
    ReceivedDatagram d;
    EXPECT_FALSE(server.receive(d, false));
    EXPECT_EQ(peer->getConnectionState(), ConnectionState::CONNECTED);

    // The undamaged datagram still goes through with the same IV and sequence number, which shows
    // that the failed attempts used up neither. The loss count stays where it was.
    server.sendRaw(good);
    settle();
    EXPECT_EQ(listener.raws, std::vector<Bytes>{{5}});
    EXPECT_EQ(peer->getPacketLossByCRC(), loss);
}

TEST_F(EncryptedPeer, WarnsAboutEncryptedAndPlainDatagramsItCannotTake)
{
    // No encryptor yet: a sealed datagram is refused and the connection stays plain.
    connect(Object());
    server.sendSealed({reliable(0, 1, raw({1}))});
    settle();
    EXPECT_EQ(listener.count(L"Received an encrypted UDP packet, but UDP encryption has not yet been initialized yet "
                             L"- call initUDPEncryption."),
              1);
    EXPECT_FALSE(peer->getIsConnectionSecure());
    EXPECT_TRUE(listener.raws.empty());

    // The encryptor can also be added to a running connection. The numbers stay without offsets,
    // because the connect carried no custom data.
    peer->initUDPEncryption(vec(SECRET));
    // Shorter than a sealed empty datagram (7 + 28 + 5): dropped, but not counted as lost.
    Bytes sealed = server.sealedDatagram({reliable(0, 1, raw({1}))});
    // 39 bytes is one below the smallest sealed datagram, so the length check rejects it before
    // any decryption.
    server.sendRaw(Bytes(sealed.begin(), sealed.begin() + 39));
    settle();
    EXPECT_EQ(listener.count(L"Ignored encrypted package due to invalid length: 39"), 1);
    EXPECT_EQ(peer->getPacketLossByCRC(), 0);
    EXPECT_FALSE(peer->getIsConnectionSecure());

    // A plain datagram is still fine; once a sealed one was taken, plain ones are refused.
    server.sendPlain({reliable(0, 1, raw({1}))});
    settle();
    EXPECT_EQ(listener.raws, std::vector<Bytes>{{1}});
    server.sendSealed({reliable(0, 2, raw({2}))});
    settle();
    EXPECT_TRUE(peer->getIsConnectionSecure());
    // Removes the acknowledgement of message 2, so that the later check for silence speaks only of
    // the refused message 3.
    drain();
    server.sendPlain({reliable(0, 3, raw({3}))});
    settle();
    EXPECT_EQ(listener.count(L"Received an unencrypted UDP packet, but expected only encrypted UDP packets. Packet "
                             L"ignored"),
              1);
    EXPECT_EQ(listener.raws, (std::vector<Bytes>{{1}, {2}}));
    ReceivedDatagram d;
    EXPECT_FALSE(server.receive(d, false)); // not acknowledged
    // The same number 3, now sealed, is delivered once: the plain attempt did not advance the
    // channel.
    server.sendSealed({reliable(0, 3, raw({3}))});
    settle();
    EXPECT_EQ(listener.raws, (std::vector<Bytes>{{1}, {2}, {3}}));
}

TEST(EncryptedFacade, InitUDPEncryptionTakesOnlyAnAes256Key)
{
    Listener listener;
    TarvexPeer facade(listener, 0, 1);
    EXPECT_FALSE(facade.getIsEncryptionAvailable());
    // A key of the wrong length is reported to the listener and leaves encryption unavailable; a
    // correct one can still be given afterwards.
    facade.initUDPEncryption(vec(Bytes(16, 1)));
    EXPECT_FALSE(facade.getIsEncryptionAvailable());
    EXPECT_EQ(listener.count(L"the secret must be 32 bytes, not 16"), 1);
    facade.initUDPEncryption(vec(SECRET));
    EXPECT_TRUE(facade.getIsEncryptionAvailable());
}
