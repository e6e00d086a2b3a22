#pragma once

// Whether this build runs under AddressSanitizer or ThreadSanitizer, and the ASan poisoning calls
// (no-ops elsewhere). Pooled memory is invisible to both unless the pools cooperate.

#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KESTRO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRO_TSAN 1
#endif
#endif

#if defined(KESTRO_ASAN)
#include <sanitizer/asan_interface.h>
#define KESTRO_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KESTRO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KESTRO_POISON(p, n) ((void)(p), (void)(n))
#define KESTRO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Quarnel::Common::MemoryManagement::Internal
{
#if defined(KESTRO_ASAN) || defined(KESTRO_TSAN)
    inline constexpr bool SANITIZER_BUILD = true;
#else
    inline constexpr bool SANITIZER_BUILD = false;
#endif
} // namespace Quarnel::Common::MemoryManagement::Internal
