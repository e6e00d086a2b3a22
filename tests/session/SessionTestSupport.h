#pragma once

// Shared by the session tests; include it in exactly one file per test executable.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/MemoryManagement/Allocate.h"

// Debian's GoogleTest library is built without char8_t, so its UTF-8 string printer, declared
// by the headers, is missing from the library: give failure messages one here.
namespace testing::internal
{
    void PrintU8StringTo(std::u8string const& s, std::ostream* os)
    {
        *os << '"' << std::string(s.begin(), s.end()) << '"';
    }
} // namespace testing::internal

namespace SessionTest
{
    // Every pooled block straight from the heap while the tests run, so the sanitizers see each
    // overflow, use after free and leak that the pools would hide.
    class DirectHeap : public ::testing::Environment
    {
    public:
        void SetUp() override { Quarnel::Common::MemoryManagement::setMaxSizeForAllocatorUsage(0); }
    };
    inline ::testing::Environment* const gDirectHeap = ::testing::AddGlobalTestEnvironment(new DirectHeap);
} // namespace SessionTest
