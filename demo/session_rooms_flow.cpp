/*
 * Runs two session clients against one in-process matchmaking host and passes room events between
 * them in both directions. Both clients share the calling thread, and each wait services the two
 * together until a condition holds or its time is up. Event handlers run during those waits and
 * append text to a shared list, whose length tells the main path when to go on. The order matters:
 * both connect, the room exists before the join, and the reply is sent after the first event has
 * arrived.
 */
#include "demo/session_rooms_flow.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "roomservice/Matchmaking/Host.h"
#include "session/SorvicClient.h"

namespace Kestro::Demo
{
    namespace
    {
        using namespace SorvicCore::Matchmaking;

        std::string text(std::u8string_view s) { return std::string(s.begin(), s.end()); }

        // Services both clients until done() or the deadline.
        bool serviceUntil(SorvicClient& a, SorvicClient& b, std::function<bool()> const& done, int timeoutMs)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!done() && std::chrono::steady_clock::now() < end)
            {
                // Both clients are serviced in each pass, even when the condition concerns one of
                // them, because what one sends is received by the other on this same thread. The
                // condition is evaluated again after the loop, so it has to be repeatable.
                a.Service(true);
                b.Service(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        }

        // For results that carry a value on success: index 0 gives "ok", index 1 the error's code
        // and message. The overload below serves operations whose result is an optional error,
        // where empty means success.
        template <typename V, typename E> std::string describe(std::variant<V, SorvicCore::Common::Error<E>> const& r)
        {
            return r.index() == 0 ? std::string("ok")
                                  : "error " + std::to_string(static_cast<int>(std::get<1>(r).Code)) + ": " +
                                        text(std::get<1>(r).Message);
        }
        template <typename E> std::string describe(std::optional<SorvicCore::Common::Error<E>> const& error)
        {
            return error ? "error " + std::to_string(static_cast<int>(error->Code)) + ": " + text(error->Message)
                         : std::string("ok");
        }
    } // namespace

    int runSessionRoomsFlow()
    {
        RoomService::Match::HostConfig config;
        config.lifetimeMs = 20000;
        RoomService::Match::Host host(config);
        if (!host.start())
        {
            std::printf("  FAILED: the matchmaking roles cannot bind 127.0.0.1\n");
            return 1;
        }
        ClientConstructOptions construct;
        construct.AppId = u8"kestro-demo-application";
        construct.AppVersion = u8"1.0";
        SorvicClient first(construct);
        SorvicClient second(construct);
        std::string const address = host.nameServerAddress().udp;
        // Connects one client and waits for it while servicing both. The name doubles as the user
        // id, which gives the two clients different ids although they share the same construct
        // options.
        auto connect = [&](SorvicClient& client, std::u8string name)
        {
            ConnectOptions options;
            options.Username = name;
            options.AuthValues.UserId = name;
            options.ServerAddress = std::u8string(address.begin(), address.end());
            options.UseBackgroundSendReceiveThread = false;
            auto task = client.Connect(options);
            bool const done = serviceUntil(first, second, [&] { return task.IsReady(); }, 10000);
            // The result is read after the task is ready; on a timeout the text is "no answer",
            // which fails the comparison with "ok" below.
            std::string const result = done ? describe(task.GetResult()) : std::string("no answer");
            std::printf("  %s connected: %s\n", text(name).c_str(), result.c_str());
            return result == "ok";
        };
        if (!connect(first, u8"first-player") || !connect(second, u8"second-player"))
            return 1;

        // Filled by reference from the two handlers below and declared ahead of their
        // subscriptions, so it is destroyed after them.
        std::vector<std::string> received;
        auto atFirst = first.SubscribeEventBytes(0, 199,
                                                 [&](std::uint8_t code, int sender, std::span<std::uint8_t const> bytes)
                                                 {
                                                     // Copies the payload into the line at once, so
                                                     // nothing refers to the span after the handler
                                                     // returns. The bytes carry their own length and need
                                                     // no terminator.
                                                     received.push_back("first got event " + std::to_string(code) +
                                                                        " from player " + std::to_string(sender) + ": " +
                                                                        std::string(bytes.begin(), bytes.end()));
                                                 });
        auto atSecond = second.SubscribeEventBytes(0, 199,
                                                   [&](std::uint8_t code, int sender, std::span<std::uint8_t const> bytes)
                                                   {
                                                       received.push_back("second got event " + std::to_string(code) +
                                                                          " from player " + std::to_string(sender) +
                                                                          ": " + std::string(bytes.begin(), bytes.end()));
                                                   });
        int joins = 0;
        // Counts by name, so a join event about another player does not end the wait for the
        // second one.
        auto joined = first.OnPlayerJoined.Subscribe([&](Player const& p) {
            if (p.Name == u8"second-player")
                ++joins;
        });

        CreateRoomOptions room;
        room.MaxPlayers = 2;
        room.CustomProperties.Set(std::u8string(u8"kestro_config"), std::u8string(u8"{\"tick_rate\":30}"));
        auto create = first.CreateRoom(u8"kestro-demo-room", room);
        // The comma operator drops printf's return value, so the function returns 1 after
        // printing.
        if (!serviceUntil(first, second, [&] { return create.IsReady(); }, 10000))
            return std::printf("  FAILED: the room was not created\n"), 1;
        std::string const created = describe(create.GetResult());
        std::printf("  CreateRoom: %s; state %d\n", created.c_str(), static_cast<int>(first.GetState()));
        auto join = second.JoinRoom(u8"kestro-demo-room", JoinRoomOptions{});
        // Waits for two separate signals, the joiner's answer and the first client's notice of the
        // new player. Both are needed before the first event goes out, so that the sender already
        // knows of its receiver.
        if (!serviceUntil(first, second, [&] { return join.IsReady() && joins > 0; }, 10000))
            return std::printf("  FAILED: the room was not joined\n"), 1;
        std::string const joinedText = describe(join.GetResult());
        std::printf("  JoinRoom: %s; both in the room: %s\n", joinedText.c_str(),
                    first.IsInRoom() && second.IsInRoom() ? "yes" : "no");
        if (created != "ok" || joinedText != "ok")
            return 1;

        EventOptions reliable;
        reliable.Reliable = true;
        std::string const hello = "hello from the first player";
        std::string const reply = "hello back";
        // The span covers the characters without the terminating null: 27 bytes here, 10 for the
        // reply.
        first.SendEvent(1, std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(hello.data()), hello.size()),
                        reliable);
        // Holding the reply back until this event is in the list fixes the printed order: the line
        // from the second client comes first.
        if (!serviceUntil(first, second, [&] { return received.size() >= 1; }, 5000))
            return std::printf("  FAILED: the event did not arrive\n"), 1;
        second.SendEvent(2, std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(reply.data()), reply.size()),
                         reliable);
        if (!serviceUntil(first, second, [&] { return received.size() >= 2; }, 5000))
            return std::printf("  FAILED: the reply did not arrive\n"), 1;
        for (std::string const& line : received)
            std::printf("  %s\n", line.c_str());

        auto leave = second.LeaveRoom(false);
        if (!serviceUntil(first, second, [&] { return leave.IsReady(); }, 5000))
            return std::printf("  FAILED: the leave did not finish\n"), 1;
        std::printf("  LeaveRoom: %s; state %d\n", describe(leave.GetResult()).c_str(),
                    static_cast<int>(second.GetState()));
        // Both disconnects are started before the wait, so one deadline covers the two.
        auto byeFirst = first.Disconnect();
        auto byeSecond = second.Disconnect();
        if (!serviceUntil(first, second, [&] { return byeFirst.IsReady() && byeSecond.IsReady(); }, 5000))
            return std::printf("  FAILED: the disconnects did not finish\n"), 1;
        std::printf("  both disconnected: %s\n",
                    first.GetState() == SessionState::Disconnected && second.GetState() == SessionState::Disconnected
                        ? "yes"
                        : "no");
        // Exactly two lines are required: one event at each client. A duplicate, or an event
        // handed back to its own sender, would make the list longer and the result 1.
        return received.size() == 2 && second.GetState() == SessionState::Disconnected ? 0 : 1;
    }
} // namespace Kestro::Demo
