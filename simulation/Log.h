#pragma once
// The core's logging seam: a level mask and sinks. Lines are built only when their level is on,
// and building or writing a line never throws to the caller.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "simulation/Ids.h"

namespace KestroCore {

enum class LogLevel : std::uint8_t { Trace = 1, Debug = 2, Info = 4, Warning = 8, Error = 16 };

using LogSink = std::function<void(LogLevel, std::string_view)>;

class Logger {
public:
    static Logger& Global();

    bool IsLogEnabled(LogLevel l) const { return (mask_ & static_cast<std::uint8_t>(l)) != 0; }
    void SetMask(std::uint8_t mask) { mask_ = mask; }
    std::uint8_t Mask() const { return mask_; }
    // Returns a handle for RemoveSink.
    int AddSink(LogSink sink);
    void RemoveSink(int handle);
    void LogMessage(LogLevel l, std::string_view text);
    void ReportLogFailure();
    std::uint64_t Failures() const { return failures_; }

    template <typename... Args>
    void Log(LogLevel l, Args const&... args) {
        if (!IsLogEnabled(l)) return;
        try {
            std::string line;
            (Append(line, args), ...);
            LogMessage(l, line);
        } catch (...) {
            ReportLogFailure();
        }
    }

private:
    static void Append(std::string& s, std::string_view v) { s.append(v); }
    static void Append(std::string& s, char const* v) { s.append(v ? v : ""); }
    static void Append(std::string& s, std::string const& v) { s.append(v); }
    static void Append(std::string& s, ObjectId const& id) { s.append(ToString(id)); }
    static void Append(std::string& s, bool b) { s.append(b ? "True" : "False"); }
    static void Append(std::string& s, double d) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%f", d);
        s.append(buf);
    }
    static void Append(std::string& s, float d) { Append(s, static_cast<double>(d)); }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    static void Append(std::string& s, T v) {
        if constexpr (sizeof(T) == 1)
            s.append(std::to_string(static_cast<int>(v)));
        else
            s.append(std::to_string(v));
    }

    std::uint8_t mask_ = 30;
    std::vector<std::pair<int, LogSink>> sinks_;
    int next_ = 1;
    std::uint64_t failures_ = 0;
};

inline Logger& GlobalLogger() { return Logger::Global(); }

// Text that came from the network or a room property, fit for one log line: control and
// non-printable bytes as \xNN, backslash doubled, cut at `cap` bytes with "..." appended.
std::string EscapeRemoteText(std::string_view text, std::size_t cap = 256);

}  // namespace KestroCore
