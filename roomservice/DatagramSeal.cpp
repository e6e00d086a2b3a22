/*
 * Seals and opens datagrams with AES-256-GCM under one key. seal() leaves the peer ID and
 * challenge readable, encrypts the rest and covers both parts with a tag; open() checks the tag
 * and rebuilds the plain layout. Both reset and reuse the one cipher context, so calls on the same
 * object must not overlap, even though open() is const. Each seal() that gets past its checks uses
 * up one value of mIV.
 */
#include "roomservice/DatagramSeal.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace Kestro::RoomService
{
    // ctx is null when the allocation failed, which the constructor tests.
    struct DatagramSeal::Ctx
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
    };

    DatagramSeal::DatagramSeal(Bytes const& secret) : mCtx(std::make_unique<Ctx>())
    {
        // The secret must be exactly as long as the key, and the IV starts at a random value. A
        // failure returns before mValid is set, and seal() and open() refuse to work without it.
        if (secret.size() != mKey.size() || !mCtx->ctx || RAND_bytes(mIV.data(), static_cast<int>(mIV.size())) != 1)
            return;
        std::memcpy(mKey.data(), secret.data(), mKey.size());
        mValid = true;
    }

    // Defined here because deleting mCtx needs the complete Ctx. OPENSSL_cleanse is used since a
    // plain memset just before destruction may be optimised away.
    DatagramSeal::~DatagramSeal()
    {
        OPENSSL_cleanse(mKey.data(), mKey.size());
    }

    // Treats the IV as a big-endian counter: the last byte goes up first, and the carry moves left
    // only when a byte wraps to 0. An ending of 00 FF becomes 01 00, and all FF wraps to all zero.
    void DatagramSeal::incrementIV(std::array<std::uint8_t, IV_SIZE>& iv)
    {
        for (std::size_t i = IV_SIZE; i-- > 0;)
            if (++iv[i] != 0)
                break;
    }

    Bytes DatagramSeal::seal(Bytes const& plain)
    {
        if (!mValid || plain.size() < Wire::DATAGRAM_HEADER)
            return {};
        // peer ID, 0x01, challenge | IV | sealed: count, sent time, commands | tag
        Bytes out;
        out.reserve(plain.size() + OVERHEAD);
        out.insert(out.end(), plain.begin(), plain.begin() + 2);
        out.push_back(Wire::FLAG_ENCRYPTED);
        out.insert(out.end(), plain.begin() + 8, plain.begin() + 12);
        out.insert(out.end(), mIV.begin(), mIV.end());
        Bytes body;
        // The body holds the count, four bytes of sent time and what follows the first 12 bytes:
        // 30 plain bytes give 1 + 4 + 18 = 23.
        body.reserve(plain.size() - 7);
        body.push_back(plain[3]);
        body.insert(body.end(), plain.begin() + 4, plain.begin() + 8);
        body.insert(body.end(), plain.begin() + 12, plain.end());
        std::size_t const at = out.size();
        out.resize(at + body.size() + TAG_SIZE);
        EVP_CIPHER_CTX* c = mCtx->ctx;
        int n = 0, tail = 0;
        // The update with a null output feeds in the clear header and IV as authenticated but
        // unencrypted data, so a change to either makes open() fail. It has to come before the
        // body, whose update then overwrites n.
        bool const ok = EVP_CIPHER_CTX_reset(c) == 1 &&
                        EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, mKey.data(), mIV.data()) == 1 &&
                        EVP_EncryptUpdate(c, nullptr, &n, out.data(), static_cast<int>(CLEAR_HEADER + IV_SIZE)) == 1 &&
                        EVP_EncryptUpdate(c, out.data() + at, &n, body.data(), static_cast<int>(body.size())) == 1 &&
                        EVP_EncryptFinal_ex(c, out.data() + at + n, &tail) == 1 &&
                        static_cast<std::size_t>(n + tail) == body.size() &&
                        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE),
                                            out.data() + at + body.size()) == 1;
        // Moves on even after a failure, so that no IV is used twice in a row under the same key;
        // GCM loses its protection when one repeats.
        incrementIV(mIV);
        return ok ? out : Bytes{};
    }

    std::optional<Bytes> DatagramSeal::open(std::uint8_t const* data, std::size_t size) const
    {
        // At least the count and sent time inside.
        if (!mValid || size < CLEAR_HEADER + IV_SIZE + 5 + TAG_SIZE)
            return std::nullopt;
        std::uint8_t const* iv = data + CLEAR_HEADER;
        std::uint8_t const* cipher = iv + IV_SIZE;
        // The size check above keeps this subtraction from wrapping and leaves at least the five
        // bytes of body that are indexed below.
        std::size_t const length = size - CLEAR_HEADER - IV_SIZE - TAG_SIZE;
        Bytes body(length);
        std::array<std::uint8_t, TAG_SIZE> tag{};
        std::memcpy(tag.data(), cipher + length, TAG_SIZE);
        EVP_CIPHER_CTX* c = mCtx->ctx;
        int n = 0, tail = 0;
        // The expected tag must be set before the final step, which compares it. Until that
        // succeeds the bytes in body are unverified, so nothing is built from them.
        bool const ok = EVP_CIPHER_CTX_reset(c) == 1 &&
                        EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, mKey.data(), iv) == 1 &&
                        EVP_DecryptUpdate(c, nullptr, &n, data, static_cast<int>(CLEAR_HEADER + IV_SIZE)) == 1 &&
                        EVP_DecryptUpdate(c, body.data(), &n, cipher, static_cast<int>(length)) == 1 &&
                        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE), tag.data()) == 1 &&
                        EVP_DecryptFinal_ex(c, body.data() + n, &tail) == 1;
        if (!ok)
            return std::nullopt;
        // peer ID, flags 0, count, sent time, challenge, commands
        Bytes plain;
        // Undoes the reordering of seal(): a length of 23 gives 23 + 7 = 30 bytes. The flag byte
        // is written anew instead of being copied.
        plain.reserve(length + 7);
        plain.insert(plain.end(), data, data + 2);
        plain.push_back(Wire::FLAG_PLAIN);
        plain.push_back(body[0]);
        plain.insert(plain.end(), body.begin() + 1, body.begin() + 5);
        plain.insert(plain.end(), data + 3, data + 7);
        plain.insert(plain.end(), body.begin() + 5, body.end());
        return plain;
    }
} // namespace Kestro::RoomService
