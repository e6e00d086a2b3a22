#pragma once

// Server side of the payload encryption: the Diffie-Hellman agreement over the 768-bit group of
// RFC 2409 with generator 22, and AES-256-CBC with a zero IV and PKCS#7 padding. Built on OpenSSL
// only, so that the client's own AES and SHA-256 are checked against an independent body.

#include <array>
#include <optional>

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

    Key sha256(Bytes const& data);

    Bytes encrypt(Key const& key, Bytes const& plain);
    // nullopt when the length is not a positive multiple of 16 or the padding is invalid.
    std::optional<Bytes> decrypt(Key const& key, Bytes const& cipher);
} // namespace Kestro::RoomService::Crypto
