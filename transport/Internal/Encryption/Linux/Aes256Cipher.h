#pragma once

#include <cstddef>

namespace Quarnel::Tarvex::Internal::Encryption
{
    // AES-256 (FIPS-197). Uses the AES instructions when the CPU has them (checked once at run
    // time) and otherwise a constant-time software form: the S-box is a Boolean circuit over
    // bit planes and MixColumns uses masks, so no table is indexed by secret data.
    //
    // The caller owns the context (normally on the stack or inside an encryptor); it is valid
    // between setKey and clear. The round keys are expanded once in setKey so that every block
    // costs only the rounds; clear wipes the whole context.
    struct Aes256Cipher
    {
        enum class Implementation : unsigned char
        {
            AUTO,     // the AES instructions when present, else software
            SOFTWARE, // always the constant-time software form
            HARDWARE  // the AES instructions; falls back to software when absent
        };

        static constexpr std::size_t KEY_SIZE = 32;
        static constexpr std::size_t BLOCK_SIZE = 16;
        static constexpr int ROUNDS = 14;

        // Round keys 0 to 14 for encryption.
        unsigned char encryptionKeys[(ROUNDS + 1) * 16];
        // Round keys of the equivalent inverse cipher, in the order decryption uses them
        // (hardware form only).
        unsigned char decryptionKeys[(ROUNDS + 1) * 16];
        bool hardware;

        // True when this CPU has the AES instructions.
        static bool hardwareAvailable();

        // Expands the 32-byte key.
        void setKey(unsigned char const* key, Implementation implementation = Implementation::AUTO);
        void encryptBlock(unsigned char* block) const;
        void decryptBlock(unsigned char* block) const;
        void clear();

        // CBC over blocks * 16 bytes from in to out (which may be the same buffer); iv holds the
        // chaining value on entry and the last ciphertext block on return.
        void encryptCbc(unsigned char const* in, unsigned char* out, std::size_t blocks, unsigned char* iv) const;
        void decryptCbc(unsigned char const* in, unsigned char* out, std::size_t blocks, unsigned char* iv) const;

        // One forward step of the key schedule on 32 key bytes k (the next eight words), with the
        // round constant rcon, both changed in place; inverseKeyStep undoes it.
        static void nextKeyStep(unsigned char* k, unsigned char& rcon);
        static void inverseKeyStep(unsigned char* k, unsigned char& rcon);

        // Constant-time S-box and inverse S-box over count bytes in place (count <= 32).
        static void subBytes(unsigned char* bytes, std::size_t count);
        static void invSubBytes(unsigned char* bytes, std::size_t count);
    };
} // namespace Quarnel::Tarvex::Internal::Encryption
