#pragma once

namespace Quarnel::Tarvex::Internal::Encryption
{
    // Encrypts and decrypts the payload of single messages of the message layer with AES-256-CBC,
    // an all-zero IV and PKCS#7 padding. The key is either agreed with the server by Diffie-Hellman
    // over the 768-bit group 1 prime of RFC 2409 with generator 22 (the server dictates both), or
    // handed over whole. The exchange is unauthenticated and the cipher carries no MAC: it keeps
    // passive observers out, nothing more.
    //
    // Every buffer handed out is a count-prefixed array of the pooled allocator owned by the
    // caller; key buffers should go back through releaseKeyBuffer, which wipes them first.
    //
    // An encryptor built from an unusable key (wrong size, a server public key outside
    // [2, p-2], a failed computation) is invalid: getIsValid() is false and encrypt and decrypt
    // refuse with -1. The object is read-only after construction, so calls may run concurrently.
    class PayloadEncryptor
    {
    public:
        static constexpr int KEY_SIZE = 32;
        static constexpr int BLOCK_SIZE = 16;
        static constexpr int SHA256_SIZE = 32;
        static constexpr int PRIME_SIZE = 96;
        static constexpr int PRIVATE_KEY_SIZE = 20;
        static constexpr unsigned long GENERATOR = 22;
        static unsigned char const M_OAKLEY_PRIME_768[PRIME_SIZE];

        // key: KEY_SIZE bytes.
        explicit PayloadEncryptor(unsigned char const* key);
        // Refuses (invalid object) any keySize other than KEY_SIZE.
        PayloadEncryptor(unsigned char const* key, int keySize);
        // Derives the key from the own private key and the server's public key (both minimal
        // big-endian byte strings): SHA-256 of the minimal big-endian shared secret.
        PayloadEncryptor(unsigned char const* privateKey, int privateKeySize, unsigned char const* serverPublicKey,
                         int serverPublicKeySize);
        ~PayloadEncryptor();

        PayloadEncryptor(PayloadEncryptor const&) = delete;
        PayloadEncryptor& operator=(PayloadEncryptor const&) = delete;

        // A new key pair: a 160-bit private key from the system's random source and
        // 22^private mod p, each as a new minimal big-endian count-prefixed array. false (and
        // null buffers, sizes 0) when the random source cannot be read or the arithmetic fails.
        static bool generateClientKeys(unsigned char** privateKey, int* privateKeySize, unsigned char** publicKey,
                                       int* publicKeySize);
        // Wipes and frees a buffer from generateClientKeys (or any count-prefixed byte array).
        static void releaseKeyBuffer(unsigned char* buffer);

        // Copies the KEY_SIZE key bytes and prepares the cipher; the object becomes valid.
        void init(unsigned char const* key);
        bool getIsValid() const { return mValid; }

        // The 32-byte SHA-256 digest of size bytes of data.
        static void calculateSHA256Hash(unsigned char const* data, int size, unsigned char* digest);

        // *out gets a new array of 16 * (size / 16 + 1) bytes holding the ciphertext, *outSize its
        // length; 0. -1 with *out null and *outSize 0 for an invalid object or bad arguments.
        int encrypt(unsigned char const* data, int size, unsigned char** out, int* outSize) const;
        // *out gets a new zero-filled array of size bytes; on success it holds the plaintext,
        // *outSize its length and the result is 0. A size that is not a positive multiple of 16,
        // bad padding or an invalid object give -1 with *outSize 0 and the array left all zero,
        // so nothing of a forged or damaged message is handed on. *out is null only when size is
        // negative or an argument is null.
        int decrypt(unsigned char const* data, int size, unsigned char** out, int* outSize) const;

    private:
        struct Context;
        Context* mpContext;
        bool mValid;
    };
} // namespace Quarnel::Tarvex::Internal::Encryption
