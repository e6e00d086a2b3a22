#pragma once

// The service side of datagram encryption: AES-256-GCM over the commands of a reliable-UDP
// datagram. On the wire: peer ID, 0x01 and challenge in clear, then IV (12) || sealed (command
// count, sent time, commands) || tag (16), the clear header and the IV authenticated with it.
// The nonce counts up from a random start as a 96-bit big-endian number. OpenSSL only, written
// apart from the client's encryptor so the two are checked against each other on the wire.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "roomservice/Wire.h"

namespace Kestro::RoomService
{
    class DatagramSeal
    {
    public:
        static constexpr std::size_t CLEAR_HEADER = 7;
        static constexpr std::size_t IV_SIZE = 12;
        static constexpr std::size_t TAG_SIZE = 16;
        // What a sealed datagram adds to a plain one (whose header is 12 bytes).
        static constexpr std::size_t OVERHEAD = CLEAR_HEADER + IV_SIZE + TAG_SIZE + 5 - Wire::DATAGRAM_HEADER;

        // The secret must be the 32 bytes of an AES-256 key; valid() is false otherwise.
        explicit DatagramSeal(Bytes const& secret);
        ~DatagramSeal();
        DatagramSeal(DatagramSeal const&) = delete;
        DatagramSeal& operator=(DatagramSeal const&) = delete;
        bool valid() const { return mValid; }

        // A plain datagram (12-byte header, then commands) in sealed form, with the next nonce.
        // Empty when the cipher fails.
        Bytes seal(Bytes const& plain);
        // A sealed datagram back in plain form (flags 0), for the ordinary parser; nullopt when it is
        // too short or its tag does not verify.
        std::optional<Bytes> open(std::uint8_t const* data, std::size_t size) const;

        static void incrementIV(std::array<std::uint8_t, IV_SIZE>& iv);

    private:
        struct Ctx;
        std::unique_ptr<Ctx> mCtx;
        std::array<std::uint8_t, 32> mKey{};
        std::array<std::uint8_t, IV_SIZE> mIV{};
        bool mValid = false;
    };
} // namespace Kestro::RoomService
