/*
 * Answers each operation request from the request alone, with no state kept between calls. The
 * operation code picks the kind of reply, and the parameters supply its content. Replies go back
 * through the session on the request's own channel, reliability and encryption, except for the
 * bare disconnect, which takes no send options.
 */
#include "roomservice/DefaultBehaviour.h"

#include <algorithm>

namespace Kestro::RoomService
{
    void DefaultBehaviour::onOperation(Session& session, OperationRequest const& request, MessageInfo const& info)
    {
        SendOptions const opts{info.channel, info.reliable, info.encrypted};
        // An absent parameter, one with no decoded value and one that is no integer all give the
        // fallback, so a badly formed request still gets its reply. Callers cast the 64-bit result
        // down: event code 257 goes out as 1.
        auto number = [&request](std::uint8_t key, std::int64_t fallback)
        {
            Parameter const* p = request.params.find(key);
            if (!p || !p->value)
                return fallback;
            return asInteger(*p->value).value_or(fallback);
        };
        switch (request.code)
        {
        case OP_RAISE_EVENT:
            session.sendResponse(request.code, 0, std::nullopt, {}, opts);
            session.sendEvent(static_cast<std::uint8_t>(number(1, 1)), request.params, opts);
            return;
        case OP_DISCONNECT:
            session.disconnect(static_cast<std::uint8_t>(number(1, 0)));
            return;
        case OP_DISCONNECT_MESSAGE:
        {
            std::optional<std::string> text;
            if (Parameter const* p = request.params.find(2); p && p->value)
                if (auto const* s = std::get_if<std::string>(&*p->value))
                    text = *s;
            session.sendDisconnectMessage(static_cast<std::int16_t>(number(1, 0)), text, {}, opts);
            return;
        }
        case OP_MESSAGE:
        {
            // The raw bytes go back as they came, without being decoded and encoded again.
            Parameter const* p = request.params.find(1);
            Bytes value;
            if (p)
                value = p->raw;
            else
                writeValue(value, session.protocol(), Null{});
            session.sendMessage(value, opts);
            return;
        }
        case OP_RAW_MESSAGE:
        {
            Parameter const* p = request.params.find(1);
            Bytes const* b = p && p->value ? std::get_if<Bytes>(&*p->value) : nullptr;
            session.sendRawMessage(b ? *b : Bytes{}, opts);
            return;
        }
        case OP_LARGE_RESPONSE:
        {
            // Clamping comes before the cast to size_t, where a negative number would turn into a
            // huge length.
            std::int64_t const n = std::clamp<std::int64_t>(number(1, 0), 0, 1 << 20);
            Bytes payload(static_cast<std::size_t>(n));
            // The bytes run 3, 10, 17 and so on, repeating after 256 because 7 is odd.
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
            ParameterWriter w(session.protocol());
            w.add(1, payload);
            session.sendResponse(request.code, 0, std::nullopt, w.take(), opts);
            return;
        }
        default:
            session.sendResponse(request.code, 0, std::nullopt, request.params, opts);
            return;
        }
    }
} // namespace Kestro::RoomService
