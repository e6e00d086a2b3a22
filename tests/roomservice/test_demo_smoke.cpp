// The main job as a user runs it: the built demo as a child process, which itself starts the room
// service process. Checks its exit code and the lines that show each step of the flow worked.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/testkit/SpawnPiped.h"

namespace
{
    struct RunResult
    {
        int exitCode = -1; // -1: killed, crashed or timed out
        bool timedOut = false;
        std::string output; // stdout and stderr together
    };

    // Runs args[0] with its output captured; kills it (by its pid) after timeoutMs.
    RunResult run(std::vector<std::string> args, int timeoutMs = 60000)
    {
        RunResult result;
        std::string const program = args[0];
        Kestro::Testkit::Spawned const child = Kestro::Testkit::spawnPiped(std::move(args), true);
        if (child.pid < 0)
        {
            if (!child.pipeFailed)
                result.output = "cannot start " + program;
            return result;
        }
        pid_t const pid = child.pid;
        int const out = child.output;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                result.timedOut = true;
                ::kill(pid, SIGKILL);
                break;
            }
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t const n = ::read(out, buf, sizeof buf);
            if (n <= 0)
                break; // every writer closed: the demo and the service it started have ended
            result.output.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!result.timedOut && WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        return result;
    }

    bool contains(std::string const& text, std::string const& part)
    {
        return text.find(part) != std::string::npos;
    }

    // A room service that receives but never answers, started the way the demo starts the real one:
    // a script in a private temporary folder, removed again by the destructor.
    struct SilentService
    {
        SilentService()
        {
            char const* tmp = std::getenv("TMPDIR");
            std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro-demo-smoke-XXXXXX";
            if (!::mkdtemp(dir.data()))
                return;
            folder = dir;
            path = folder + "/silent-roomservice.sh";
            std::ofstream out(path, std::ios::trunc);
            out << "#!/bin/sh\nexec '" << KESTRO_ROOMSERVICE_EXECUTABLE << "' --silent \"$@\"\n";
            out.close();
            ::chmod(path.c_str(), 0700);
        }
        ~SilentService()
        {
            if (!path.empty())
                ::unlink(path.c_str());
            if (!folder.empty())
                ::rmdir(folder.c_str());
        }
        std::string folder;
        std::string path;
    };
} // namespace

TEST(DemoSmoke, RunsTheWholeFlowAgainstTheRoomServiceProcess)
{
    // No arguments, as scripts/run.sh starts it: the demo finds the service beside its own build folder.
    RunResult const r = run({KESTRO_DEMO_EXECUTABLE});
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    for (char const* line : {
             "deep copy of the grid is equal to its source",
             "room service process ",
             "status    1024 CONNECTED",
             "status    1048 ENCRYPTION_ESTABLISHED",
             "response  OperationResponse - operationCode: 10, returnCode: 0 {1=5, 2=\"grüße\"}",
             "response  OperationResponse - operationCode: 11, returnCode: 0",
             "event     EventData - code: 77",
             "incoming    TotalPacketBytes: ",
             "outgoing    TotalPacketBytes: ",
             "game level  OperationByteCount: ",
             "status codes received: 1024 CONNECTED, 1048 ENCRYPTION_ESTABLISHED, 1025 DISCONNECTED",
             "[roomservice] peer 1: payload encryption established",
             "[roomservice] peer 1 session ended: closed",
             "room service process stopped, exit code 0",
             "3 region ping results",
             "Connect: ok; state 2, region us, in the lobby: yes",
             "JoinRoom: ok; both in the room: yes",
             "second got event 1 from player 1: hello from the first player",
             "first got event 2 from player 2: hello back",
             "client 2 after ",
             "equal to what client 1 wrote; client 1 is the state authority",
             "ann: state 4, player 1, master 1, 2 players",
             "bob: state 4, player 2, master 1, 2 players",
             "over the session clients: bob sees object ",
             " with words[0..1] = 2024 -12",
             "over the session clients: ann got call 1024 \"ping\", bob got the answer \"pong\"",
             "all steps passed",
         })
        EXPECT_TRUE(contains(r.output, line)) << "missing: " << line << "\n" << r.output;
    EXPECT_FALSE(contains(r.output, "FAILED")) << r.output;
    // The simulation step: what client 1 wrote, then the same read back on client 2.
    std::string const values = "words[0..1] = 123456 -7, string \"hello, room\"";
    std::size_t const first = r.output.find(values);
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_NE(r.output.find(values, first + values.size()), std::string::npos) << r.output;
}

TEST(DemoSmoke, FailuresEndWithAClearMessageAndANonZeroExit)
{
    struct Case
    {
        std::vector<std::string> args;
        char const* message;
    };
    SilentService silent;
    ASSERT_FALSE(silent.path.empty());
    std::vector<Case> const cases = {
        {{"--roomservice", "/nonexistent/kestro-roomservice"}, "FAILED: cannot start /nonexistent/kestro-roomservice"},
        {{"--roomservice", silent.path}, "FAILED: not connected in time"},
        {{"--no-such-option"}, "usage: kestro-demo"},
    };
    for (Case const& c : cases)
    {
        std::vector<std::string> args{KESTRO_DEMO_EXECUTABLE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult const r = run(args);
        ASSERT_FALSE(r.timedOut) << r.output;
        EXPECT_GT(r.exitCode, 0) << r.output;
        EXPECT_TRUE(contains(r.output, c.message)) << "missing: " << c.message << "\n" << r.output;
        EXPECT_FALSE(contains(r.output, "all steps passed")) << r.output;
    }
}
