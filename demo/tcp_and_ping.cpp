/*
 * Runs a TCP endpoint, a region-ping responder and one client peer in a single process. The peer
 * reports to a Printer, whose last status and ping count serve as the conditions that serviceUntil
 * polls while it services the peer. Both servers have to be started before their addresses are
 * handed to the client, and the flow returns 1 as soon as binding or connecting fails.
 */
#include "demo/tcp_and_ping.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "roomservice/RegionPing.h"
#include "roomservice/TcpEndpoint.h"
#include "transport/ConnectionProtocol.h"
#include "transport/StatusCode.h"
#include "transport/TarvexPeer.h"

namespace Kestro::Demo
{
    namespace
    {
        using Quarnel::Common::JString;
        namespace StatusCode = Quarnel::Tarvex::StatusCode;

        class Printer : public Quarnel::Tarvex::TarvexListener
        {
        public:
            void debugReturn(int, JString const& line) override
            {
                std::printf("  [peer] %s\n", line.UTF8Representation().cstr());
            }
            void onOperationResponse(Quarnel::Tarvex::OperationResponse const&) override {}
            void onStatusChanged(int code) override
            {
                std::printf("  status %d\n", code);
                last = code;
            }
            void onEvent(Quarnel::Tarvex::EventData const&) override {}
            void onRawMessage(unsigned char*, int size) override { std::printf("  raw message of %d bytes\n", size); }
            void onPingResponse(JString const& address, unsigned int time, unsigned int) override
            {
                std::printf("  region ping %s: %u ms\n", address.UTF8Representation().cstr(), time);
                ++pings;
            }
            // Holds the newest status code alone, so each later status overwrites the one before
            // it.
            int last = 0;
            int pings = 0;
        };

        // Tests the condition before the clock, so one already met costs no service call. It is
        // evaluated again after the loop, so a result brought by the last service call still
        // counts.
        bool serviceUntil(Quarnel::Tarvex::TarvexPeer& peer, std::function<bool()> done, int timeoutMs)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!done() && std::chrono::steady_clock::now() < end)
            {
                peer.service();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return done();
        }
    } // namespace

    int runTcpAndPing()
    {
        std::printf("TCP connection and region ping on loopback\n");
        RoomService::TcpEndpoint endpoint;
        RoomService::RegionPingConfig regionConfig;
        regionConfig.replyDelayMs = 20;
        RoomService::RegionPingResponder region(regionConfig);
        if (!endpoint.start() || !region.start())
        {
            std::printf("  could not bind loopback sockets\n");
            return 1;
        }
        // Declared before the peer that reports to it, so it is destroyed after the peer.
        Printer printer;
        Quarnel::Tarvex::TarvexPeer peer(printer, Quarnel::Tarvex::ConnectionProtocol::TCP, 1);
        peer.setTimePingInterval(50);
        if (!peer.connect(JString(endpoint.address().c_str()), JString(L"demo")) ||
            !serviceUntil(
                peer, [&] { return printer.last == StatusCode::CONNECTED; }, 3000))
        {
            std::printf("  TCP connect failed\n");
            return 1;
        }
        endpoint.forEachSession([](RoomService::Session& s) { s.sendRawMessage({1, 2, 3, 4}, {}); });
        // The outcome is not checked: if the offset is still 0 after a second, the flow goes on
        // with the values it has.
        serviceUntil(
            peer, [&] { return peer.getServerTimeOffset() != 0; }, 1000);
        std::printf("  connected over TCP: round trip %d ms, server time %d\n", peer.getRoundTripTime(),
                    peer.getServerTime());
        // The 3 passed here is also the number of results awaited and required for success.
        peer.pingServer(JString(region.tcpAddress().c_str()), 3, Quarnel::Tarvex::ConnectionProtocol::TCP);
        serviceUntil(
            peer, [&] { return printer.pings == 3; }, 10000);
        // Nothing services the peer after this call, so DISCONNECTED must have reached the printer
        // by the time it returns for the result to be 0.
        peer.disconnect();
        std::printf("  %d region ping results\n", printer.pings);
        return printer.pings == 3 && printer.last == StatusCode::DISCONNECTED ? 0 : 1;
    }
} // namespace Kestro::Demo
