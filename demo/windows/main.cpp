// The Windows lane's step of the main job, run under wine: the foundation step exactly as the
// Linux demo runs it (its lines must match the native ones), then one payload through each CNG
// encryptor: a key agreed by two Diffie-Hellman key pairs, and a sealed datagram opened again.
// Exits 0 when every step worked.

#include <cstdio>
#include <cstring>

#include "common/Common.h"
#include "common/MemoryManagement/Allocate.h"
#include "demo/foundation_step.h"
#include "transport/Internal/Encryption/DatagramEncryptor.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"

using namespace Quarnel::Common;
using namespace Quarnel::Tarvex::Internal::Encryption;

namespace
{
    // Generates a key pair for each side and builds each encryptor from its own private key and
    // the other's public key. Diffie-Hellman gives both the same shared secret, so what one seals
    // the other can open.
    bool payloadRoundTrip(char const* text)
    {
        unsigned char *privA = nullptr, *pubA = nullptr, *privB = nullptr, *pubB = nullptr;
        int privASize = 0, pubASize = 0, privBSize = 0, pubBSize = 0;
        if (!PayloadEncryptor::generateClientKeys(&privA, &privASize, &pubA, &pubASize) ||
            !PayloadEncryptor::generateClientKeys(&privB, &privBSize, &pubB, &pubBSize))
            return false;
        PayloadEncryptor const client(privA, privASize, pubB, pubBSize);
        PayloadEncryptor const server(privB, privBSize, pubA, pubASize);
        // The key buffers are released before the first encryption, so this order holds only as
        // long as the encryptors keep no pointer into them.
        for (unsigned char* k : {privA, pubA, privB, pubB})
            PayloadEncryptor::releaseKeyBuffer(k);
        auto const* plain = reinterpret_cast<unsigned char const*>(text);
        int const size = static_cast<int>(std::strlen(text));
        unsigned char *sealed = nullptr, *opened = nullptr;
        int sealedSize = 0, openedSize = 0;
        // Each part relies on the one before it: decrypt needs the sealed bytes, and the size
        // comparison keeps memcmp within the opened buffer. If encrypt fails, opened stays null.
        bool ok = client.encrypt(plain, size, &sealed, &sealedSize) == 0 &&
                  server.decrypt(sealed, sealedSize, &opened, &openedSize) == 0 && openedSize == size &&
                  std::memcmp(opened, plain, static_cast<std::size_t>(size)) == 0;
        std::printf("  payload of %d bytes: %d bytes of AES-256-CBC under a key agreed over group 1, %s\n", size,
                    sealedSize, ok ? "decrypted by the other side" : "FAILED");
        // Reached on success and failure alike, as a failed round trip does not return early.
        MemoryManagement::deallocateArray(sealed);
        MemoryManagement::deallocateArray(opened);
        return ok;
    }

    bool datagramRoundTrip(char const* text)
    {
        unsigned char secret[32];
        // A fixed pattern keeps runs repeatable. The cast wraps at 256: index 28 gives 253, index
        // 29 gives 262 and so 6.
        for (int i = 0; i < 32; ++i)
            secret[i] = static_cast<unsigned char>(i * 9 + 1);
        DatagramEncryptor const sender(Base::mLogger, JVector<unsigned char>(secret, 32), ChainingMode::GCM, 1200);
        // Secret, chaining mode and MTU equal the sender's; with another secret the datagram would
        // not open.
        DatagramEncryptor const receiver(Base::mLogger, JVector<unsigned char>(secret, 32), ChainingMode::GCM, 1200);
        unsigned char const headerBytes[4] = {0, 1, 0, 2};
        JVector<unsigned char> const header(headerBytes, sizeof headerBytes);
        auto const* plain = reinterpret_cast<unsigned char const*>(text);
        unsigned int const size = static_cast<unsigned int>(std::strlen(text));
        JVector<unsigned char> const sealed = sender.encrypt(JVector<unsigned char>(plain, size), header);
        // Gets the same header that was passed to encrypt, since both calls take it separately
        // from the payload.
        JVector<unsigned char> const opened = receiver.decrypt(sealed, header);
        // The size is compared first, so memcmp never reads beyond the opened bytes.
        bool const ok = sender.getIsValid() && opened.getSize() == size &&
                        std::memcmp(opened.getCArray(), plain, size) == 0;
        std::printf("  datagram of %u bytes: %u bytes of AES-256-GCM (fragments of %d bytes at MTU 1200), %s\n", size,
                    sealed.getSize(), sender.getFragmentLength(), ok ? "opened by the receiver" : "FAILED");
        return ok;
    }
} // namespace

int main()
{
    // Has to come before the first output, as setvbuf must precede other operations on the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Kestro::Demo::ConsoleListener console;
    // Registered before the first step, because the datagram encryptors log through this same
    // shared logger.
    Base::mLogger.setListener(console);
    Base::mLogger.setDebugOutputLevel(DebugLevel::INFO);

    // Counts failed steps without stopping, so one run reports on all three; the exit code is 1
    // however many failed.
    int failures = 0;
    Kestro::Demo::heading("1. Foundation values and containers");
    if (!Kestro::Demo::foundation())
    {
        std::printf("  FAILED: a deep copy differs from its source\n");
        ++failures;
    }
    Kestro::Demo::heading("W. Payload and datagram encryption over CNG");
    // Pushes out the lines so far, so they are not lost if the process dies in the encryption
    // steps.
    std::fflush(stdout);
    if (!payloadRoundTrip("operation 230 with its parameters"))
        ++failures;
    if (!datagramRoundTrip("a reliable command and its acknowledgement"))
        ++failures;
    std::printf("\n%s\n", failures ? "kestro-demo-windows: FAILED" : "kestro-demo-windows: every step worked");
    return failures ? 1 : 0;
}
