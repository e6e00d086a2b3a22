// Built-in AES-256-CBC and SHA-256 against libcrypto's EVP on the same buffers, in one run so the
// ratios can be read side by side. "Cipher" rows run the block cipher with the key already set;
// "Payload" rows are whole messages as the peer encrypts them (buffer, padding, cipher) against
// EVP set up per message. The software rows show the constant-time fallback.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/Encryption/Linux/Aes256Cipher.h"
#include "transport/Internal/Encryption/Linux/Sha256Context.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"

using namespace Quarnel::Tarvex::Internal::Encryption;
namespace Memory = Quarnel::Common::MemoryManagement;

namespace
{
    // One 256-bit key for all the cipher and payload rows, so the built-in code and EVP do the
    // same work.
    unsigned char const KEY[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                   0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                   0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

    // Repeatable input: byte i is (i * 31 + 7) modulo 256, so the bytes start 7, 38, 69 and byte 9
    // wraps from 286 to 30. Each run and each implementation gets the same data.
    std::vector<unsigned char> buffer(std::size_t size)
    {
        std::vector<unsigned char> b(size);
        for (std::size_t i = 0; i < size; ++i)
            b[i] = static_cast<unsigned char>(i * 31 + 7);
        return b;
    }

    // Each size must be a multiple of 16: the cipher rows pass size / 16 as a block count and use
    // no padding. 64 bytes are 4 blocks, 65536 are 4096.
    void sizes(benchmark::internal::Benchmark* b)
    {
        b->Arg(64)->Arg(1024)->Arg(65536);
    }

    // Times the block cipher alone: the key is set once before the loop, so its setup is not part
    // of an iteration.
    void cipherCbc(benchmark::State& state, bool encrypt, Aes256Cipher::Implementation implementation)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        auto in = buffer(size), out = buffer(size);
        Aes256Cipher cipher;
        cipher.setKey(KEY, implementation);
        for (auto _ : state)
        {
            // The IV is passed as a writable array, so a fresh zero one per iteration makes each
            // pass start from the same state, as the EVP rows do.
            unsigned char iv[16] = {};
            if (encrypt)
                cipher.encryptCbc(in.data(), out.data(), size / 16, iv);
            else
                cipher.decryptCbc(in.data(), out.data(), size / 16, iv);
            benchmark::DoNotOptimize(out.data());
        }
        cipher.clear();
        state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
    }

    // The EVP side of cipherCbc, with the context, cipher and key also prepared outside the loop.
    void evpCipherCbc(benchmark::State& state, bool encrypt)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        // The extra 16 bytes leave room for the one additional block that EVP allows an update to
        // write.
        auto in = buffer(size), out = buffer(size + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char const zero[16] = {};
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, KEY, zero, encrypt ? 1 : 0);
        // With padding on, a decrypting update would hold back the last block for a final call.
        // Here there is no final call, so padding is off and one update handles the whole buffer.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (auto _ : state)
        {
            int n = 0;
            // Null cipher and key arguments keep the ones already set, and -1 keeps the direction.
            // Only the chaining state returns to the zero IV, so key setup stays out of the
            // measurement.
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, zero, -1); // new IV, same key
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(size));
            benchmark::DoNotOptimize(out.data());
        }
        EVP_CIPHER_CTX_free(ctx);
        state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
    }

    void BM_CipherCbcEncrypt_Builtin(benchmark::State& s)
    {
        cipherCbc(s, true, Aes256Cipher::Implementation::AUTO);
    }
    void BM_CipherCbcEncrypt_Evp(benchmark::State& s)
    {
        evpCipherCbc(s, true);
    }
    void BM_CipherCbcEncrypt_Software(benchmark::State& s)
    {
        cipherCbc(s, true, Aes256Cipher::Implementation::SOFTWARE);
    }
    void BM_CipherCbcDecrypt_Builtin(benchmark::State& s)
    {
        cipherCbc(s, false, Aes256Cipher::Implementation::AUTO);
    }
    void BM_CipherCbcDecrypt_Evp(benchmark::State& s)
    {
        evpCipherCbc(s, false);
    }
    void BM_CipherCbcDecrypt_Software(benchmark::State& s)
    {
        cipherCbc(s, false, Aes256Cipher::Implementation::SOFTWARE);
    }

    // Whole messages: a new output buffer, PKCS#7 padding, zero IV.
    void BM_PayloadEncrypt_Builtin(benchmark::State& state)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        auto in = buffer(size);
        // Keyed once for the whole run; evpPayload below sets its key again for each message.
        PayloadEncryptor encryptor(KEY);
        for (auto _ : state)
        {
            unsigned char* out = nullptr;
            int outSize = 0;
            encryptor.encrypt(in.data(), static_cast<int>(size), &out, &outSize);
            benchmark::DoNotOptimize(out);
            // encrypt hands back a new buffer that the caller must release, so each iteration
            // includes an allocation and a free.
            Memory::deallocateArray(out);
        }
        state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
    }

    void BM_PayloadDecrypt_Builtin(benchmark::State& state)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        auto in = buffer(size);
        PayloadEncryptor encryptor(KEY);
        unsigned char* sealed = nullptr;
        int sealedSize = 0;
        // One message is sealed up front and decrypted again in each iteration; its buffer is
        // released after the loop.
        encryptor.encrypt(in.data(), static_cast<int>(size), &sealed, &sealedSize);
        for (auto _ : state)
        {
            unsigned char* out = nullptr;
            int outSize = 0;
            encryptor.decrypt(sealed, sealedSize, &out, &outSize);
            benchmark::DoNotOptimize(out);
            Memory::deallocateArray(out);
        }
        Memory::deallocateArray(sealed);
        state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
    }

    // EVP used as a message encryptor does it: one context, reset and keyed per message.
    void evpPayload(benchmark::State& state, bool encrypt)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        auto in = buffer(size);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char const zero[16] = {};
        // PKCS#7 adds between 1 and 16 bytes, and a full 16 when the input already ends on a block
        // boundary, so 64 bytes become 80.
        std::vector<unsigned char> sealed(size + 16);
        int sealedSize = 0, tail = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, KEY, zero);
        EVP_EncryptUpdate(ctx, sealed.data(), &sealedSize, in.data(), static_cast<int>(size));
        // The final call writes the padding block behind what the update wrote: for 64 bytes, 64
        // from the update and a tail of 16, which makes sealedSize 80.
        EVP_EncryptFinal_ex(ctx, sealed.data() + sealedSize, &tail);
        sealedSize += tail;
        for (auto _ : state)
        {
            // Allocated per message so that the EVP rows also pay for a new output buffer, as the
            // built-in payload rows do.
            auto* out = static_cast<unsigned char*>(Memory::QL_MALLOC(size + 16));
            int n = 0, m = 0;
            // The reset drops the cipher and key, so the next init does the full key setup again,
            // unlike the IV-only init in evpCipherCbc.
            EVP_CIPHER_CTX_reset(ctx);
            EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, KEY, zero, encrypt ? 1 : 0);
            if (encrypt)
                EVP_CipherUpdate(ctx, out, &n, in.data(), static_cast<int>(size));
            else
                EVP_CipherUpdate(ctx, out, &n, sealed.data(), sealedSize);
            // When encrypting, this emits the padding block. When decrypting, it checks and strips
            // the padding; with these sizes the last block is all padding, so m is 0.
            EVP_CipherFinal_ex(ctx, out + n, &m);
            benchmark::DoNotOptimize(out);
            Memory::QL_FREE(out);
        }
        EVP_CIPHER_CTX_free(ctx);
        state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
    }

    void BM_PayloadEncrypt_Evp(benchmark::State& s)
    {
        evpPayload(s, true);
    }
    void BM_PayloadDecrypt_Evp(benchmark::State& s)
    {
        evpPayload(s, false);
    }

    // The software switch is a static setting of Sha256Context, not of one hash. It is therefore
    // set before the loop and put back to false afterwards, or later users in this process would
    // stay on the software path.
    void sha(benchmark::State& state, bool softwareOnly)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        auto in = buffer(size);
        Sha256Context::setSoftwareOnly(softwareOnly);
        for (auto _ : state)
        {
            unsigned char digest[32];
            Sha256Context::hash(in.data(), size, digest);
            benchmark::DoNotOptimize(digest);
        }
        Sha256Context::setSoftwareOnly(false);
        state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
    }

    void BM_Sha256_Builtin(benchmark::State& s)
    {
        sha(s, false);
    }
    void BM_Sha256_Software(benchmark::State& s)
    {
        sha(s, true);
    }

    // The context is allocated once, but each iteration runs init, update and final, so it hashes
    // a complete message as Sha256Context::hash does.
    void BM_Sha256_Evp(benchmark::State& state)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        auto in = buffer(size);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        for (auto _ : state)
        {
            unsigned char digest[32];
            unsigned int n = 0;
            EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
            EVP_DigestUpdate(ctx, in.data(), size);
            EVP_DigestFinal_ex(ctx, digest, &n);
            benchmark::DoNotOptimize(digest);
        }
        EVP_MD_CTX_free(ctx);
        state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
    }

    // One iteration covers both steps: generating a key pair and building an encryptor from it.
    // The pair's own public key is passed to the constructor, so no second party is needed.
    void BM_KeyExchange_GenerateAndDerive(benchmark::State& state)
    {
        for (auto _ : state)
        {
            unsigned char *privateKey = nullptr, *publicKey = nullptr;
            int privateSize = 0, publicSize = 0;
            PayloadEncryptor::generateClientKeys(&privateKey, &privateSize, &publicKey, &publicSize);
            PayloadEncryptor encryptor(privateKey, privateSize, publicKey, publicSize);
            benchmark::DoNotOptimize(encryptor.getIsValid());
            // The key buffers come from generateClientKeys and go back through releaseKeyBuffer,
            // not through the deallocateArray used for payloads.
            PayloadEncryptor::releaseKeyBuffer(privateKey);
            PayloadEncryptor::releaseKeyBuffer(publicKey);
        }
    }
} // namespace

// Apply turns each registration into three rows, one per size, with the size as a suffix such as
// /64. A function registered this way reads it through state.range(0).
BENCHMARK(BM_CipherCbcEncrypt_Builtin)->Apply(sizes);
BENCHMARK(BM_CipherCbcEncrypt_Evp)->Apply(sizes);
BENCHMARK(BM_CipherCbcEncrypt_Software)->Apply(sizes);
BENCHMARK(BM_CipherCbcDecrypt_Builtin)->Apply(sizes);
BENCHMARK(BM_CipherCbcDecrypt_Evp)->Apply(sizes);
BENCHMARK(BM_CipherCbcDecrypt_Software)->Apply(sizes);
BENCHMARK(BM_PayloadEncrypt_Builtin)->Apply(sizes);
BENCHMARK(BM_PayloadEncrypt_Evp)->Apply(sizes);
BENCHMARK(BM_PayloadDecrypt_Builtin)->Apply(sizes);
BENCHMARK(BM_PayloadDecrypt_Evp)->Apply(sizes);
BENCHMARK(BM_Sha256_Builtin)->Apply(sizes);
BENCHMARK(BM_Sha256_Evp)->Apply(sizes);
BENCHMARK(BM_Sha256_Software)->Apply(sizes);
// Registered without sizes, since the function reads no range; its result is a time per exchange,
// not bytes per second.
BENCHMARK(BM_KeyExchange_GenerateAndDerive);

// The library's standard main: this program prints no ratio lines, so rows are compared by their
// bytes per second.
BENCHMARK_MAIN();
