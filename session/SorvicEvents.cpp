// Room events and direct messages.
#include <cstring>
#include <exception>

#include "session/EventFilters.h"
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    using Common::GlobalLogger;
    using Common::LogLevel;

    // The sink holds this object as an untyped raw pointer and a lambda that captures nothing, so
    // it must not be used after this Impl is gone.
    FilterErrorSink SorvicClient::Impl::EventErrorSink()
    {
        return FilterErrorSink{[](void* context, ClientError code, std::u8string_view text)
                               {
                                   // Logged before the event, so the text is on record whatever a
                                   // subscriber's handler does.
                                   GlobalLogger->Log(LogLevel::Error, text);
                                   static_cast<Impl*>(context)->Fire(&SorvicClient::OnError, code, text);
                               },
                               this};
    }

    void SorvicClient::Impl::customEventAction(int playerNr, unsigned char eventCode,
                                               Quarnel::Common::Object const& eventContent)
    {
        // Once destroying is set, the callbacks here return before they reach a subscriber.
        if (destroying)
            return;
        // A subscriber's exception stops here, so it never unwinds through the matchmaking client.
        try
        {
            // The event code goes first and the player second, the reverse of this callback's own
            // parameters.
            OnCustomEvent.Dispatch(eventCode, playerNr, eventContent);
        }
        catch (std::exception const& e)
        {
            HandlerFailed(e.what(), true);
        }
        catch (...)
        {
            HandlerFailed("unknown exception", true);
        }
    }

    void SorvicClient::Impl::onDirectConnectionEstablished(int remoteID)
    {
        if (destroying)
            return;
        GlobalLogger->Log(LogLevel::Info, u8"Direct connection established with player ", remoteID);
        Fire(&SorvicClient::OnDirectConnectionEstablished, remoteID);
    }

    void SorvicClient::Impl::onDirectConnectionFailedToEstablish(int remoteID)
    {
        if (destroying)
            return;
        GlobalLogger->Log(LogLevel::Warning, u8"Direct connection failed with player ", remoteID);
        Fire(&SorvicClient::OnDirectConnectionFailed, remoteID);
    }

    void SorvicClient::Impl::onDirectMessage(Quarnel::Common::Object const& msg, int remoteID, bool relay)
    {
        if (destroying)
            return;
        std::uint8_t const* data = nullptr;
        std::size_t size = 0;
        // Subscribers get a span over this local copy. It dies when the method returns, so a
        // handler that needs the bytes later must copy them.
        std::vector<std::uint8_t> bytes;
        // Any other shape arrives as no bytes.
        if (ReadEventBytes(msg, data, size) && size > 0 && data != nullptr)
            bytes.assign(data, data + size);
        // Fired even when nothing could be read, so a subscriber cannot tell an empty message from
        // one of an unsupported shape: both give a span of size 0.
        Fire(&SorvicClient::OnDirectMessage, remoteID, std::span<std::uint8_t const>(bytes.data(), bytes.size()), relay);
    }
} // namespace SorvicCore::Matchmaking
