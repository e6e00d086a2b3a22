#pragma once

#include <cstddef>

struct evp_cipher_ctx_st;

namespace Quarnel::Tarvex::Internal::Encryption::Gcm
{
    // AES-256-GCM with a 12-byte nonce and a 16-byte tag over libcrypto's EVP interface, on a
    // cipher context that is reset first. The authenticated data is aad1 || aad2 (either may be
    // empty). Both return false on any failure of the library or, for open, of the tag check;
    // out is then wiped.
    bool seal(evp_cipher_ctx_st* ctx, unsigned char const* key, unsigned char const* iv, unsigned char const* aad1,
              std::size_t aad1Size, unsigned char const* aad2, std::size_t aad2Size, unsigned char const* in,
              std::size_t size, unsigned char* out, unsigned char* tag);
    bool open(evp_cipher_ctx_st* ctx, unsigned char const* key, unsigned char const* iv, unsigned char const* aad1,
              std::size_t aad1Size, unsigned char const* aad2, std::size_t aad2Size, unsigned char const* in,
              std::size_t size, unsigned char const* tag, unsigned char* out, bool* tagMismatch);
} // namespace Quarnel::Tarvex::Internal::Encryption::Gcm
