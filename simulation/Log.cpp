/*
 * Hands log lines to the registered sinks and escapes outside text for them. LogMessage does not
 * test the level mask, which Log does before it builds a line.
 */
#include "simulation/Log.h"

namespace KestroCore {

Logger& Logger::Global() {
    static Logger logger;
    return logger;
}

int Logger::AddSink(LogSink sink) {
    // Handles start at 1, so 0 marks a refused empty sink.
    if (!sink) return 0;
    int h = next_++;
    sinks_.emplace_back(h, std::move(sink));
    return h;
}

void Logger::RemoveSink(int handle) {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
        if (it->first == handle) {
            sinks_.erase(it);
            return;
        }
}

void Logger::LogMessage(LogLevel l, std::string_view text) {
    try {
        // A sink may add or remove sinks; write to the ones present when the line started.
        auto sinks = sinks_;
        // A sink that throws ends the line for the sinks after it.
        for (auto& [h, sink] : sinks) sink(l, text);
    } catch (...) {
        ReportLogFailure();
    }
}

void Logger::ReportLogFailure() {
    // Only the first failure is printed; later ones are just counted.
    if (failures_++ == 0) std::fputs("KestroCore: building or writing a log line failed; line dropped\n", stderr);
}

std::string EscapeRemoteText(std::string_view text, std::size_t cap) {
    std::string out;
    // The cap counts input bytes; escaping can make the result up to four times longer.
    std::size_t n = text.size() < cap ? text.size() : cap;
    out.reserve(n + 8);
    static char const hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // A newline, 0x0A, gives the digits 0 and A.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);  // UTF-8 sequences stay as they are
        }
    }
    if (text.size() > cap) out += "...";
    return out;
}

}  // namespace KestroCore
