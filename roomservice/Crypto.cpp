/*
 * Runs a Diffie-Hellman key agreement and the AES encryption that uses its result. A key pair
 * comes from generateKeyPair(), directly or through KeyPairStock; deriveKey() checks the peer's
 * value, raises it to the private key through modexp() and hashes the result into the key for
 * encrypt() and decrypt(). Numbers are passed as big-endian bytes and become OpenSSL big numbers
 * only inside a call. KeyPairStock shares mReady and mStop between its callers and its helper
 * thread under mMutex.
 */
#include "roomservice/Crypto.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace Kestro::RoomService::Crypto
{
    namespace
    {
        // Overwrites the number before freeing it, since these hold private exponents and shared
        // secrets.
        struct BnFree
        {
            void operator()(BIGNUM* b) const { BN_clear_free(b); }
        };
        struct CtxFree
        {
            void operator()(BN_CTX* c) const { BN_CTX_free(c); }
        };
        struct CipherFree
        {
            void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
        };
        using Bn = std::unique_ptr<BIGNUM, BnFree>;

        Bn prime()
        {
            // A null argument makes OpenSSL allocate a new number, which the Bn then owns; callers
            // must test for null.
            Bn p(BN_get_rfc2409_prime_768(nullptr));
            return p;
        }

        Bn fromBytes(Bytes const& b)
        {
            // Leading zero bytes don't change the value, and an empty input gives zero.
            return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
        }

        Bytes toBytes(BIGNUM const* b)
        {
            // BN_num_bytes counts no leading zeros, so the result is minimal: 256 becomes 01 00,
            // and zero becomes an empty vector.
            Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
            if (!out.empty())
                BN_bn2bin(b, out.data());
            return out;
        }

        std::optional<Bytes> modexp(BIGNUM const* base, Bytes const& exponent)
        {
            Bn p = prime();
            Bn e = fromBytes(exponent);
            Bn r(BN_new());
            std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
            // The chain stops at the first null, so BN_mod_exp runs only when every allocation
            // worked.
            if (!p || !e || !r || !ctx || !BN_mod_exp(r.get(), base, e.get(), p.get(), ctx.get()))
                return std::nullopt;
            return toBytes(r.get());
        }
    } // namespace

    Bytes oakleyPrime768()
    {
        Bn p = prime();
        return p ? toBytes(p.get()) : Bytes{};
    }

    Bytes publicKeyFor(Bytes const& privateKey)
    {
        Bn g(BN_new());
        if (!g || !BN_set_word(g.get(), 22))
            return {};
        // An empty result can only mean failure, as a power of 22 is never 0 modulo this prime.
        return modexp(g.get(), privateKey).value_or(Bytes{});
    }

    std::optional<KeyPair> generateKeyPair()
    {
        Bytes priv(20);
        if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1)
            return std::nullopt;
        // Minimal form, as the peer expects big numbers.
        std::size_t lead = 0;
        // Stops with at least one byte left. If the bytes begin 00 00 5A, lead ends at 2 and 18
        // bytes stay; twenty zero bytes leave a single 00.
        while (lead + 1 < priv.size() && priv[lead] == 0)
            ++lead;
        priv.erase(priv.begin(), priv.begin() + static_cast<std::ptrdiff_t>(lead));
        // Exponent 0 would give the public key 1, a value that usablePeerPublic() refuses.
        if (priv.size() == 1 && priv[0] == 0)
            priv[0] = 1;
        KeyPair kp;
        kp.publicKey = publicKeyFor(priv);
        if (kp.publicKey.empty())
            return std::nullopt;
        kp.privateKey = std::move(priv);
        return kp;
    }

    bool usablePeerPublic(Bytes const& peerPublic)
    {
        Bn p = prime();
        Bn y = fromBytes(peerPublic);
        Bn pm2(p ? BN_dup(p.get()) : nullptr);
        // A failed allocation also returns false, so a value that couldn't be checked counts as
        // unusable.
        if (!p || !y || !pm2 || !BN_sub_word(pm2.get(), 2))
            return false;
        Bn two(BN_new());
        if (!two || !BN_set_word(two.get(), 2))
            return false;
        // Both ends are included. The value isn't reduced first, so p and anything above it are
        // refused too.
        return BN_cmp(y.get(), two.get()) >= 0 && BN_cmp(y.get(), pm2.get()) <= 0;
    }

    std::optional<Key> deriveKey(Bytes const& privateKey, Bytes const& peerPublic)
    {
        if (!usablePeerPublic(peerPublic))
            return std::nullopt;
        Bn y = fromBytes(peerPublic);
        if (!y)
            return std::nullopt;
        auto secret = modexp(y.get(), privateKey);
        if (!secret)
            return std::nullopt;
        // modexp() drops leading zeros, so the other side must hash the same minimal form to reach
        // the same key.
        return sha256(*secret);
    }

    KeyPairStock::~KeyPairStock()
    {
        {
            // Set under the lock so the helper can't miss it between testing its condition and
            // going to sleep. The lock is released before join(), because run() needs it to see
            // mStop.
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        // Not joinable if refill() never started the helper.
        if (mThread.joinable())
            mThread.join();
    }

    std::optional<KeyPair> KeyPairStock::take()
    {
        std::optional<KeyPair> pair;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Swapping with an empty optional leaves mReady empty, so no second caller gets this
            // pair. Generating one in place happens after the lock is released.
            pair.swap(mReady);
        }
        return pair ? pair : generateKeyPair();
    }

    void KeyPairStock::refill()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mReady)
                return;
            // Tested and started under the lock, so two first calls can't both start a thread. The
            // new thread sees the empty mReady by itself and needs no wake-up.
            if (!mThread.joinable())
            {
                mThread = std::thread(&KeyPairStock::run, this);
                return;
            }
        }
        mWake.notify_all();
    }

    void KeyPairStock::run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStop)
        {
            if (mReady)
            {
                // take() empties mReady without a notify, so the helper normally sleeps until
                // refill() or the destructor wakes it.
                mWake.wait(lock, [this] { return mStop || !mReady; });
                continue;
            }
            // Generating unlocked keeps take() from waiting for it. Only this thread fills mReady,
            // so it is still empty once the lock is back.
            lock.unlock();
            std::optional<KeyPair> pair = generateKeyPair();
            lock.lock();
            if (!pair)
                return; // no entropy: take() keeps making them in place (and fails the same way)
            mReady = std::move(pair);
        }
    }

    Key sha256(Bytes const& data)
    {
        Key k{};
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), k.data(), &n, EVP_sha256(), nullptr);
        return k;
    }

    Bytes encrypt(Key const& key, Bytes const& plain)
    {
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
        std::uint8_t const iv[16] = {};
        // Padding adds 1 to 16 bytes, so 16 spare bytes are enough. An input of 20 bytes gives 16
        // from the update and 16 from the final step; an empty input gives 16, so an empty result
        // means failure.
        Bytes out(plain.size() + 16);
        int n = 0;
        int tail = 0;
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
            EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
            return {};
        out.resize(static_cast<std::size_t>(n + tail));
        return out;
    }

    std::optional<Bytes> decrypt(Key const& key, Bytes const& cipher)
    {
        if (cipher.empty() || cipher.size() % 16 != 0)
            return std::nullopt;
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
        std::uint8_t const iv[16] = {};
        Bytes out(cipher.size() + 16);
        int n = 0;
        int tail = 0;
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
            return std::nullopt;
        // The final step has checked and removed the padding, so n + tail is the plain length: 32
        // cipher bytes made from 20 shrink back to 20.
        out.resize(static_cast<std::size_t>(n + tail));
        return out;
    }
} // namespace Kestro::RoomService::Crypto
