// Windows builds: 1200-byte datagrams sealed by the CNG datagram encryptor (header and IV as
// additional data, a fresh IV each, the result in a new vector) against raw BCryptEncrypt calls
// of AES-256-GCM into a buffer made once.
// Run under wine: build/mingw/wine-run.sh build/mingw/bench/bench_windows_cng.exe

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <windows.h>

#include <bcrypt.h>

#include "bench/RatioReporter.h"
#include "common/Containers/JVector.h"
#include "common/Logger.h"
#include "transport/Internal/Encryption/DatagramEncryptor.h"

using namespace Quarnel::Common;
using namespace Quarnel::Tarvex::Internal::Encryption;

namespace
{
    // Both benchmarks use this payload size and the same key, so their rates compare directly.
    constexpr int DATAGRAM = 1200;
    unsigned char const KEY[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

    void encryptor(benchmark::State& state)
    {
        Logger logger(DebugLevel::OFF);
        // Built once before the loop: setting up the key is not part of the cost per datagram,
        // just as in rawBcrypt.
        DatagramEncryptor const e(logger, JVector<unsigned char>(KEY, 32), ChainingMode::GCM, 1300);
        std::vector<unsigned char> payload(DATAGRAM, 0x5A);
        JVector<unsigned char> const data(payload.data(), DATAGRAM);
        unsigned char const headerBytes[12] = {0, 1, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9};
        JVector<unsigned char> const header(headerBytes, sizeof headerBytes);
        for (auto _ : state)
        {
            // The returned vector is created and freed within the iteration, so its allocation
            // counts towards the encryptor's time.
            JVector<unsigned char> sealed = e.encrypt(data, header);
            benchmark::DoNotOptimize(sealed.getCArray());
        }
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(state.iterations() * DATAGRAM);
    }

    void rawBcrypt(benchmark::State& state)
    {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        BCRYPT_KEY_HANDLE key = nullptr;
        BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0);
        // The mode is set on the algorithm before the key is generated, because a key takes over
        // the chaining mode its provider has at that moment. The size is in bytes and includes the
        // terminating wide null.
        BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                          sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
        DWORD objectSize = 0;
        ULONG got = 0;
        BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &got, 0);
        // CNG keeps the key's state in this caller-owned buffer, so it must stay in place until
        // BCryptDestroyKey. Its size depends on the provider and is therefore queried first.
        std::vector<unsigned char> object(objectSize);
        BCryptGenerateSymmetricKey(algorithm, &key, object.data(), objectSize, const_cast<PUCHAR>(KEY), 32, 0);
        // The 28 extra bytes are 12 for the IV and 16 for the tag: the ciphertext starts at offset
        // 12, the tag at 1212, and the whole takes 1228 bytes.
        std::vector<unsigned char> payload(DATAGRAM, 0x5A), out(DATAGRAM + 28);
        unsigned char aad[24] = {0, 1, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9};
        unsigned char iv[12] = {};
        for (auto _ : state)
        {
            ++iv[11];
            // The additional data is the 12 header bytes followed by the IV, so its second half
            // has to be refreshed whenever the IV changes.
            std::memcpy(aad + 12, iv, 12);
            BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
            // Clears the structure and fills in its size and version, which BCryptEncrypt checks;
            // it must come before the fields are set.
            BCRYPT_INIT_AUTH_MODE_INFO(info);
            info.pbNonce = iv;
            info.cbNonce = 12;
            info.pbAuthData = aad;
            info.cbAuthData = sizeof aad;
            info.pbTag = out.data() + 12 + DATAGRAM;
            info.cbTag = 16;
            ULONG written = 0;
            // GCM takes its nonce from info, so the separate IV arguments stay null and 0. Without
            // padding the ciphertext is as long as the plaintext, 1200 bytes.
            BCryptEncrypt(key, payload.data(), DATAGRAM, &info, nullptr, 0, out.data() + 12, DATAGRAM, &written, 0);
            benchmark::DoNotOptimize(out.data());
        }
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(state.iterations() * DATAGRAM);
        // The key goes before the provider it was made from, and before the object buffer leaves
        // scope.
        BCryptDestroyKey(key);
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
} // namespace

BENCHMARK(encryptor);
BENCHMARK(rawBcrypt);

// Only the name "encryptor" is given a partner to be divided by, so the raw run serves as the
// baseline and gets no ratio of its own.
int main(int argc, char** argv)
{
    KestroBench::RatioReporter reporter(
        [](std::string const& name) { return name == "encryptor" ? std::string("rawBcrypt") : std::string(); },
        "encryptor / raw BCryptEncrypt (datagrams per second; at least 0.8 wanted)", 10);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
