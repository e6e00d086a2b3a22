#pragma once

#include <cstdint>

#include "roomservice/Session.h"

namespace Kestro::RoomService
{
    // Answers without any server logic:
    // - any operation: a response with return code 0 and the request's parameters, on the request's
    //   channel, reliability and encryption;
    // - OP_RAISE_EVENT: a response, then event code (parameter 1, default 1) with the parameters;
    // - OP_DISCONNECT: CT_DISCONNECT with reason parameter 1 (default 0), no response;
    // - OP_DISCONNECT_MESSAGE: a disconnect message, code parameter 1, text parameter 2;
    // - OP_MESSAGE / OP_RAW_MESSAGE: a message of parameter 1's value / bytes;
    // - OP_LARGE_RESPONSE: a response carrying parameter 1 (a number, at most 1 MiB) bytes under key 1.
    class DefaultBehaviour : public OperationHandler
    {
    public:
        static constexpr std::uint8_t OP_RAISE_EVENT = 200;
        static constexpr std::uint8_t OP_DISCONNECT = 201;
        static constexpr std::uint8_t OP_DISCONNECT_MESSAGE = 202;
        static constexpr std::uint8_t OP_MESSAGE = 203;
        static constexpr std::uint8_t OP_RAW_MESSAGE = 204;
        static constexpr std::uint8_t OP_LARGE_RESPONSE = 205;

        void onOperation(Session& session, OperationRequest const& request, MessageInfo const& info) override;
    };
} // namespace Kestro::RoomService
