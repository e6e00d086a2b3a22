#pragma once

// Shared by the value and container tests: a capturing listener on the foundation logger and
// a registered custom type larger than 8 bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Base.h"
#include "common/BaseListener.h"
#include "common/CustomType.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"

namespace ValueTest
{
    using namespace Quarnel::Common;

    // Every block straight from the heap while the tests run, so the sanitizers see each
    // overflow, use after free and leak that the pools would hide.
    class DirectHeap : public ::testing::Environment
    {
    public:
        void SetUp() override { MemoryManagement::setMaxSizeForAllocatorUsage(0); }
    };
    inline ::testing::Environment* const gDirectHeap = ::testing::AddGlobalTestEnvironment(new DirectHeap);

    inline std::wstring w(JString const& s)
    {
        return std::wstring(s.cstr(), s.length());
    }

    // Records what reaches Base::mLogger while alive.
    class CapturedLog : public BaseListener
    {
    public:
        CapturedLog()
        {
            Base::mLogger.setListener(*this);
            mOldLevel = Base::mLogger.getDebugOutputLevel();
            Base::mLogger.setDebugOutputLevel(DebugLevel::WARNINGS);
        }
        ~CapturedLog() override
        {
            Base::mLogger.setListener(nullptr);
            Base::mLogger.setDebugOutputLevel(mOldLevel);
        }
        void debugReturn(int level, JString const& line) override
        {
            levels.push_back(level);
            lines.push_back(w(line));
        }
        // Lines that end with the given message text.
        int count(std::wstring const& message) const
        {
            int n = 0;
            for (auto const& l : lines)
                if (l.size() >= message.size() && l.compare(l.size() - message.size(), message.size(), message) == 0)
                    ++n;
            return n;
        }

        std::vector<int> levels;
        std::vector<std::wstring> lines;

    private:
        int mOldLevel;
    };

    // 32 bytes with its vtable: custom arrays step by the registered size, not by 8.
    class Vec3 : public CustomType<Vec3, 7>
    {
    public:
        Vec3() = default;
        Vec3(int x, int y, long long z) : x(x), y(y), z(z) {}
        Vec3(Vec3 const&) = default;
        Vec3& operator=(Vec3 const&) = default;

        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override
        {
            JString t;
            if (withTypes)
                retStr += JString(L"<v>");
            t = x;
            retStr += JString(L"(") + t;
            t = y;
            retStr += JString(L",") + t;
            t = z;
            return retStr += JString(L",") + t + JString(L")");
        }
        bool compare(CustomTypeBase const& other) const override
        {
            if (other.getTypeCode() != getTypeCode())
                return false;
            Vec3 const& o = static_cast<Vec3 const&>(other);
            return o.x == x && o.y == y && o.z == z;
        }
        void duplicate(CustomTypeBase* target) const override
        {
            if (target != this)
                *static_cast<Vec3*>(target) = *this;
        }
        void deserialize(unsigned char const* data, short length) override
        {
            if (data && length >= 4)
                x = data[0] | data[1] << 8;
        }
        short serialize(unsigned char* buffer) const override
        {
            if (buffer)
            {
                buffer[0] = static_cast<unsigned char>(x);
                buffer[1] = static_cast<unsigned char>(x >> 8);
            }
            return 2;
        }

        int x = 0;
        int y = 0;
        long long z = 0;
    };

    inline void registerVec3()
    {
        Vec3::constructClass();
    }
} // namespace ValueTest
