#pragma once

#include <cstddef>

// The operating system's random source (on Linux "/dev/urandom", opened once on first use and kept
// until exit, and getrandom(2) when the device cannot be opened; on Windows CNG's generator).

// Fills count bytes; false when the source cannot be read, in which case out holds no secret.
bool qlnonDeterministicRandBytes(unsigned char* out, std::size_t count);

// A 32-bit value of the random source. It has no way to report failure, so when no random
// bytes can be had at all it stops the process rather than return a predictable value.
int qlnonDeterministicRand();

// Tests: replaces the random source (null restores the system's). A source returns false to
// report that it cannot deliver.
using qlRandomSource = bool (*)(unsigned char* out, std::size_t count);
void qlnonDeterministicRandSetSource(qlRandomSource source);

// The platform's body (Linux/, Windows/): fills count bytes from the system's source; false when it
// cannot deliver them all. Callers use qlnonDeterministicRandBytes, which honours the test source.
bool qlnonDeterministicRandSystemBytes(unsigned char* out, std::size_t count);
