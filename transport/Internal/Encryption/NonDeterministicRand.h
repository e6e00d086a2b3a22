#pragma once

#include <cstddef>

// The operating system's random source ("/dev/urandom", opened once on first use and kept until
// exit; getrandom(2) when the device cannot be opened).

// Fills count bytes; false when the source cannot be read, in which case out holds no secret.
bool qlnonDeterministicRandBytes(unsigned char* out, std::size_t count);

// A 32-bit value of the random source. It has no way to report failure, so when no random
// bytes can be had at all it stops the process rather than return a predictable value.
int qlnonDeterministicRand();

// Tests: replaces the random source (null restores the system's). A source returns false to
// report that it cannot deliver.
using qlRandomSource = bool (*)(unsigned char* out, std::size_t count);
void qlnonDeterministicRandSetSource(qlRandomSource source);
