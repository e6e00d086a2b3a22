/*
 * Holds the out-of-line half of the event filters: the texts for events that cannot be delivered
 * or encoded, and the decoding of structured events. An event outside a filter's code range is
 * dropped silently; one inside it goes either to the callback or, as an error, to the sink.
 */
#include "session/EventFilters.h"

#include <string>

#include "common/Object.h"
#include "common/TypeCode.h"
#include "session/ValueConversion.h"

namespace SorvicCore::Matchmaking
{
    namespace
    {
        // The long long parameter makes a std::uint8_t event code print as a number instead of a
        // character. The digits are ASCII, so copying them one by one gives valid UTF-8.
        void appendNumber(std::u8string& text, long long value)
        {
            std::string const digits = std::to_string(value);
            text.append(digits.begin(), digits.end());
        }

        std::u8string codeAndSender(char8_t const* head, std::uint8_t code, int sender, char8_t const* tail)
        {
            std::u8string text = head;
            appendNumber(text, code);
            text += u8" sender=";
            appendNumber(text, sender);
            text += tail;
            return text;
        }
    } // namespace

    std::u8string EventTypeMismatchText(std::uint8_t code, int sender)
    {
        return codeAndSender(u8"Event payload type mismatch: code=", code, sender,
                             u8" (byte-span subscription received a non-byte-array payload; subscribe with const "
                             u8"SorvicValue& for structured payloads)");
    }

    std::u8string EventDecodeFailedText(std::uint8_t code, int sender)
    {
        return codeAndSender(u8"Event payload decode failed: code=", code, sender,
                             u8" (unsupported payload shape, e.g. a multi-dimensional array)");
    }

    std::u8string EventEncodeFailedText(std::uint8_t code)
    {
        std::u8string text = u8"Event encode failed: code=";
        appendNumber(text, code);
        text += u8" (unencodable SorvicValue, e.g. custom code outside 1..254 or oversized custom payload)";
        return text;
    }

    // Reached from the inline call operator when ReadEventBytes refuses the content; the callback
    // is then not run for that event.
    void EventBytesFilter::ReportMismatch(std::uint8_t code, int sender) const
    {
        mSink(ClientError::EventTypeMismatch, EventTypeMismatchText(code, sender));
    }

    void EventValuesFilter::operator()(std::uint8_t code, int sender, Quarnel::Common::Object const& content)
    {
        // Both bounds are inclusive, so equal bounds select a single code. Testing before decoding
        // keeps events meant for other subscriptions from being converted or reported.
        if (code < mFirst || code > mLast)
            return;
        SorvicValue value;
        if (!ObjectToValue(content, value))
        {
            mSink(ClientError::EventDecodeFailed, EventDecodeFailedText(code, sender));
            return;
        }
        // The value is a local of this call, so a callback that needs it later must copy it.
        mCallback(code, sender, value);
    }
} // namespace SorvicCore::Matchmaking
