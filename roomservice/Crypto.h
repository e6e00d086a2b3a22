#pragma once

// Server side of the payload encryption: the Diffie-Hellman agreement over the 768-bit group of
// RFC 2409 with generator 22, and AES-256-CBC with a zero IV and PKCS#7 padding. Built on OpenSSL
// only, so that the client's own AES and SHA-256 are checked against an independent body.

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "roomservice/Wire.h"

namespace Kestro::RoomService::Crypto
{
    using Key = std::array<std::uint8_t, 32>;

    struct KeyPair
    {
        Bytes privateKey; // minimal big-endian
        Bytes publicKey;  // 22^private mod p, minimal big-endian
    };

    // The group prime, 96 bytes big-endian.
    Bytes oakleyPrime768();

    // A fresh private key of 160 random bits and its public key. nullopt when no entropy is available.
    std::optional<KeyPair> generateKeyPair();

    // The public key for a given private key (tests use fixed private keys).
    Bytes publicKeyFor(Bytes const& privateKey);

    // SHA-256 of the minimal big-endian peerPublic^private mod p. The peer's value must lie in
    // [2, p - 2]; 0, 1 and p - 1 give a secret anyone can guess, so they are refused (nullopt).
    std::optional<Key> deriveKey(Bytes const& privateKey, Bytes const& peerPublic);
    // Whether a peer's public key lies in [2, p-2], as deriveKey requires.
    bool usablePeerPublic(Bytes const& peerPublic);

    // One key pair kept ready by a helper thread of its own, so a key exchange waits only for its
    // derivation. Each pair is handed out once; when none is ready take() makes one in place.
    // take() never wakes the helper (a wake-up can cost more than the lock): refill() does, once
    // the answer that used the pair is on its way.
    class KeyPairStock
    {
    public:
        KeyPairStock() = default;
        ~KeyPairStock();
        KeyPairStock(KeyPairStock const&) = delete;
        KeyPairStock& operator=(KeyPairStock const&) = delete;
        std::optional<KeyPair> take();
        // Asks for the next pair (the first call starts the helper).
        void refill();

    private:
        void run();
        std::mutex mMutex;
        std::condition_variable mWake;
        std::optional<KeyPair> mReady;
        bool mStop = false;
        std::thread mThread;
    };

    Key sha256(Bytes const& data);

    Bytes encrypt(Key const& key, Bytes const& plain);
    // nullopt when the length is not a positive multiple of 16 or the padding is invalid.
    std::optional<Bytes> decrypt(Key const& key, Bytes const& cipher);
} // namespace Kestro::RoomService::Crypto
