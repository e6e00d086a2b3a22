// Sending room events and direct messages, and the code-range subscriptions.
#include <limits>

#include "common/Containers/JVector.h"
#include "common/Object.h"
#include "common/Serializer.h"
#include "matchmaking/RaiseEventOptions.h"
#include "matchmaking/SendDirectOptions.h"
#include "session/SorvicClientImpl.h"
#include "session/ValueConversion.h"

namespace SorvicCore::Matchmaking
{
    using Common::GlobalLogger;
    using Common::LogLevel;
    using Quarnel::Common::Object;

    namespace
    {
        // Builds on the constructor's starting values and overrides them through the setters.
        // Reliable is not carried here; Raise hands it to opRaiseEvent as an argument of its own.
        Quarnel::Brannic::RaiseEventOptions RaiseOptions(EventOptions const& o)
        {
            Quarnel::Brannic::RaiseEventOptions out(0, 0, nullptr, 0, 0, 0, Quarnel::Brannic::WebFlags(), 0, false);
            out.setChannelID(o.ChannelId)
                .setEventCaching(o.EventCaching)
                .setReceiverGroup(o.ReceiverGroup)
                .setInterestGroup(o.InterestGroup)
                .setEncrypt(o.Encrypt);
            // An empty list skips this call, so the target values given to the constructor stand.
            if (!o.TargetPlayers.empty())
                out.setTargetPlayers(o.TargetPlayers.data(), static_cast<int>(o.TargetPlayers.size()));
            return out;
        }

        // The last step shared by the SendEvent overloads. Callers must already have checked that
        // impl is not null and that the session is in a room; neither is tested here.
        bool Raise(SorvicClient::Impl* impl, bool reliable, Object const& payload, std::uint8_t code,
                   EventOptions const& options)
        {
            Quarnel::Brannic::RaiseEventOptions const raise = RaiseOptions(options);
            auto const outcome = impl->CallClient([&] { return impl->client.opRaiseEvent(reliable, payload, code, raise); });
            // The call may destroy the client, and the outermost CallClient then frees impl, so
            // from here on only the outcome is read. An exception is passed on while the client
            // still exists; otherwise it is dropped and result, still false after a throw, is
            // returned.
            if (outcome.failure && !outcome.gone)
                std::rethrow_exception(outcome.failure);
            return outcome.result;
        }
    } // namespace

    bool SorvicClient::SendEvent(std::uint8_t code, std::span<std::uint8_t const> bytes, EventOptions const& options)
    {
        if (mImpl == nullptr || mImpl->state != SessionState::InRoom)
            return false;
        // The length is cast to int below. With a 32-bit int, 2147483647 bytes pass and one more
        // is refused before the cast could change the value.
        if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return false;
        Object const payload(bytes.data(), static_cast<int>(bytes.size()), true);
        return Raise(mImpl, options.Reliable, payload, code, options);
    }

    bool SorvicClient::SendEvent(std::uint8_t code, std::vector<std::uint8_t> const& bytes, EventOptions const& options)
    {
        // Forwarding to the span overload applies its state and size checks here as well.
        return SendEvent(code, std::span<std::uint8_t const>(bytes.data(), bytes.size()), options);
    }

    bool SorvicClient::SendEvent(std::uint8_t code, SorvicValue const& value, EventOptions const& options)
    {
        if (mImpl == nullptr || mImpl->state != SessionState::InRoom)
            return false;
        Object payload;
        // ValueToObject fills payload as it converts; when it fails, nothing is sent and the
        // failure goes to both the log and OnError.
        if (!ValueToObject(value, payload))
        {
            // Fire gets only a view of this string, so an OnError handler that wants to keep the
            // message must copy it.
            std::u8string const text = EventEncodeFailedText(code);
            GlobalLogger->Log(LogLevel::Error, text);
            mImpl->Fire(&SorvicClient::OnError, ClientError::EventEncodeFailed, std::u8string_view(text));
            return false;
        }
        return Raise(mImpl, options.Reliable, payload, code, options);
    }

    Common::Subscription SorvicClient::SubscribeEventBytes(std::uint8_t first, std::uint8_t last,
                                                           EventBytesCallback callback)
    {
        // An empty callback would throw inside Service for every event it is meant for.
        if (mImpl == nullptr || !callback)
            return Common::Subscription();
        // The filter is attached to the implementation's OnCustomEvent and takes over the
        // callback. Its error sink reports through the log and OnError.
        return mImpl->OnCustomEvent.Subscribe(EventBytesFilter(mImpl->EventErrorSink(), first, last, std::move(callback)));
    }

    Common::Subscription SorvicClient::SubscribeEventValues(std::uint8_t first, std::uint8_t last,
                                                            EventValueCallback callback)
    {
        // A refusal shows only as a default-constructed Subscription; nothing is logged or thrown.
        if (mImpl == nullptr || !callback)
            return Common::Subscription();
        return mImpl->OnCustomEvent.Subscribe(
            EventValuesFilter(mImpl->EventErrorSink(), first, last, std::move(callback)));
    }

    // Gives -1 when refused up front, 0 when the payload cannot be serialized, and otherwise the
    // number sendDirect returned.
    int SorvicClient::SendDirect(std::span<std::uint8_t const> bytes, DirectMessageOptions const& options)
    {
        if (mImpl == nullptr || mImpl->state != SessionState::InRoom)
            return -1;
        if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return -1;
        Quarnel::Brannic::SendDirectOptions direct(Quarnel::Common::JVector<int>(), false, 0);
        direct.setReceiverGroup(options.ReceiverGroup).setFallbackRelay(options.FallbackRelay);
        // Without listed players no target list is set, and the receiver group above is what
        // remains.
        if (!options.TargetPlayers.empty())
        {
            Quarnel::Common::JVector<int> targets;
            for (int player : options.TargetPlayers)
                targets.addElement(player);
            direct.setTargetPlayers(targets);
        }
        // sendDirect takes a vector of bytes, not an Object, so the payload is serialized here
        // with the client's own protocol and then copied out of the writer.
        Quarnel::Common::Serializer writer(mImpl->client.getSerializationProtocol());
        if (!writer.push(Object(bytes.data(), static_cast<int>(bytes.size()), true)))
            return 0;
        Quarnel::Common::JVector<unsigned char> serialized;
        unsigned char const* data = writer.getData();
        for (int i = 0; i < writer.getSize(); ++i)
            serialized.addElement(data[i]);
        // A local copy, because the call may destroy this SorvicClient, and mImpl could not be
        // read after that.
        Impl* const impl = mImpl;
        // CallClient carries back only a bool, so the count leaves the lambda through this
        // variable. It stays 0 if the call throws.
        int sent = 0;
        auto const outcome = impl->CallClient(
            [&]
            {
                sent = impl->client.sendDirect(serialized, direct);
                return true;
            });
        if (outcome.failure && !outcome.gone)
            std::rethrow_exception(outcome.failure);
        return sent;
    }
} // namespace SorvicCore::Matchmaking
