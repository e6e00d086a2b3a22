#pragma once

// The code-range filters between the raw room events of a session client and its subscribers.
// Each subscription is one handler of the client's raw-event broadcaster and holds its own
// filter state; a filter that finds an event it cannot hand over reports it through its sink.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Object.h"
#include "common/TypeCode.h"
#include "session/Broadcaster.h"
#include "session/Error.h"
#include "session/SorvicValue.h"

namespace SorvicCore::Matchmaking
{
    // Raw room events: code, sender's player number, content.
    using RawEventBroadcaster = Common::Broadcaster<void(std::uint8_t, int, Quarnel::Common::Object const&)>;

    using EventBytesCallback = std::function<void(std::uint8_t code, int sender, std::span<std::uint8_t const> bytes)>;
    using EventValueCallback = std::function<void(std::uint8_t code, int sender, SorvicValue const& value)>;

    // Where a filter reports: logs the text at Error and raises the client's OnError. A plain
    // function and its context, so handing events over never allocates.
    struct FilterErrorSink
    {
        void (*Report)(void* context, ClientError code, std::u8string_view text) = nullptr;
        void* Context = nullptr;

        void operator()(ClientError code, std::u8string_view text) const
        {
            if (Report)
                Report(Context, code, text);
        }
    };

    // The bytes of a one-dimensional byte array (an empty span for an empty one); false for any
    // other content. Inline: every room event passes here.
    inline bool ReadEventBytes(Quarnel::Common::Object const& content, std::uint8_t const*& data, std::size_t& size)
    {
        if (content.getType() != Quarnel::Common::TypeCode::BYTE || content.getDimensions() != 1)
            return false;
        int const* sizes = content.getSizes();
        if (!sizes || sizes[0] < 0)
            return false;
        auto const* bytes = static_cast<std::uint8_t const*>(content.getData());
        data = bytes;
        size = bytes ? static_cast<std::size_t>(sizes[0]) : 0;
        return true;
    }

    std::u8string EventTypeMismatchText(std::uint8_t code, int sender);
    std::u8string EventDecodeFailedText(std::uint8_t code, int sender);
    std::u8string EventEncodeFailedText(std::uint8_t code);

    class EventBytesFilter
    {
    public:
        EventBytesFilter(FilterErrorSink sink, std::uint8_t first, std::uint8_t last, EventBytesCallback callback)
            : mSink(sink), mFirst(first), mLast(last), mCallback(std::move(callback))
        {
        }

        // The span the callback receives is this filter's own scratch copy, valid during the call.
        // Inline: the broadcaster's call of the filter is the only hop before the callback.
        void operator()(std::uint8_t code, int sender, Quarnel::Common::Object const& content)
        {
            if (code < mFirst || code > mLast)
                return;
            std::uint8_t const* data = nullptr;
            std::size_t size = 0;
            if (!ReadEventBytes(content, data, size))
                return ReportMismatch(code, sender);
            mScratch.clear();
            if (size > 0)
                mScratch.insert(mScratch.end(), data, data + size);
            mCallback(code, sender, std::span<std::uint8_t const>(mScratch.data(), mScratch.size()));
        }

    private:
        void ReportMismatch(std::uint8_t code, int sender) const;

        FilterErrorSink mSink;
        std::uint8_t mFirst;
        std::uint8_t mLast;
        EventBytesCallback mCallback;
        std::vector<std::uint8_t> mScratch;
    };

    class EventValuesFilter
    {
    public:
        EventValuesFilter(FilterErrorSink sink, std::uint8_t first, std::uint8_t last, EventValueCallback callback)
            : mSink(sink), mFirst(first), mLast(last), mCallback(std::move(callback))
        {
        }

        void operator()(std::uint8_t code, int sender, Quarnel::Common::Object const& content);

    private:
        FilterErrorSink mSink;
        std::uint8_t mFirst;
        std::uint8_t mLast;
        EventValueCallback mCallback;
    };
} // namespace SorvicCore::Matchmaking
