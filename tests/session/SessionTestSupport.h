#pragma once

// Shared by the session tests; include it in exactly one file per test executable.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Debian's GoogleTest library is built without char8_t, so its UTF-8 string printer, declared
// by the headers, is missing from the library: give failure messages one here.
namespace testing::internal
{
    void PrintU8StringTo(std::u8string const& s, std::ostream* os)
    {
        *os << '"' << std::string(s.begin(), s.end()) << '"';
    }
} // namespace testing::internal
