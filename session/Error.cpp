/*
 * Translates raw return codes into the session's shared error numbering and builds the texts of
 * errors and warnings. The header's MakeServerError calls MapServerErrorCode first and, when the
 * code has no translation or the error kind does not define it, adds UnmappedErrorSuffix so that
 * the raw number survives in the message. The text builders share two number helpers, and nothing
 * here keeps state between calls.
 */
#include "session/Error.h"

#include <charconv>

namespace SorvicCore::Matchmaking
{
    namespace
    {
        template <typename I> void appendNumber(std::u8string& out, I value)
        {
            // 24 characters hold any 64-bit integer with its sign (20 at most), so the conversion
            // cannot run out of room and its error code is not checked. to_chars writes no
            // terminating NUL, hence the length from result.ptr.
            char digits[24];
            auto const result = std::to_chars(digits, digits + sizeof digits, value);
            out.append(reinterpret_cast<char8_t const*>(digits), static_cast<std::size_t>(result.ptr - digits));
        }

        template <typename I> std::u8string withNumber(std::u8string_view head, I value)
        {
            std::u8string out(head);
            appendNumber(out, value);
            return out;
        }
    }

    // Several raw codes may share one result: 32746, 32749 and 32750 all become 25. Raw -1 becomes
    // 40, so a result of -1 can only mean that there is no translation.
    int MapServerErrorCode(int raw) noexcept
    {
        switch (raw)
        {
        case -3: return 30;
        case -2: return 31;
        case -1: return 40;
        case 0: return 0;
        case 32667: return 15;
        case 32742: return 26;
        case 32743: return 32;
        case 32746:
        case 32749:
        case 32750: return 25;
        case 32747: return 63;
        case 32748: return 62;
        case 32752: return 41;
        case 32753: return 12;
        case 32755: return 11;
        case 32756: return 14;
        case 32757: return 13;
        case 32758: return 22;
        case 32760: return 24;
        case 32762: return 4;
        case 32764: return 21;
        case 32765: return 20;
        case 32766: return 23;
        case 32767: return 10;
        default: return -1;
        }
    }

    // Also true for -1 and 0, which the join enumeration defines, so a true result alone does not
    // tell a translated failure.
    bool IsDefinedErrorCode(int code) noexcept { return ErrorKindTraits<JoinRoomError>::defines(code); }

    std::u8string UnmappedErrorSuffix(int raw)
    {
        std::u8string out = withNumber(u8" (Tarvex error ", raw);
        out += u8')';
        return out;
    }

    // An unknown status still gives a usable warning: 1028 yields kind -1 and "Warning (code
    // 1028)".
    Warning MakeWarning(int statusCode)
    {
        Warning warning;
        switch (statusCode)
        {
        case 1027: warning = {1, u8"Outgoing reliable queue is filling up. Send more often."}; break;
        case 1029: warning = {2, u8"Outgoing unreliable queue is filling up. Send more often."}; break;
        case 1031: warning = {3, u8"Outgoing acknowledgement queue is filling up. Send more often."}; break;
        case 1033: warning = {4, u8"Incoming reliable queue is filling up. Dispatch more often."}; break;
        case 1035: warning = {5, u8"Incoming unreliable queue is filling up. Dispatch more often."}; break;
        case 1037:
            warning = {6, u8"Sent queue is filling up. Check why the server does not acknowledge reliable commands."};
            break;
        default: warning = {-1, u8"Warning"}; break;
        }
        warning.Message += u8" (code ";
        appendNumber(warning.Message, statusCode);
        warning.Message += u8')';
        return warning;
    }

    std::u8string ConnectionErrorText(int code) { return withNumber(u8"Connection error: ", code); }
    std::u8string ClientErrorText(int code) { return withNumber(u8"Client error: ", code); }
    std::u8string ServerErrorText(int code) { return withNumber(u8"Server error: ", code); }

    std::u8string OperationFailureText(std::uint8_t operationCode, int returnCode, std::u8string_view text)
    {
        std::u8string out = withNumber(u8"Operation ", static_cast<unsigned>(operationCode));
        out += u8" failed with error ";
        appendNumber(out, returnCode);
        // The colon is written only with a text: code 5, error -2 and "busy" give "Operation 5
        // failed with error -2: busy", while an empty text ends after the number.
        if (!text.empty())
        {
            out += u8": ";
            out += text;
        }
        return out;
    }

    std::u8string EventSizeMismatchText(std::uint8_t code, int sender, std::size_t expected, std::size_t actual)
    {
        std::u8string out = withNumber(u8"Event size mismatch: code=", static_cast<unsigned>(code));
        out += u8" sender=";
        appendNumber(out, sender);
        out += u8" expected=";
        appendNumber(out, expected);
        out += u8" actual=";
        appendNumber(out, actual);
        return out;
    }
}
