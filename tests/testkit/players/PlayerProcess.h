// The test's side of one player host process (tests/testkit/players/PlayerHost.h): starts it, sends
// command lines, reads their replies and keeps every event, error and console line it streamed.
//
// Deadlines come from the player's progress: a waiting command ("await", "until", "frames") gives
// its own budget in frames, which a loaded machine stretches with everything else. The wall-clock
// limit here only ends a player that hung.
#pragma once

#include "tests/testkit/players/ChildProcess.h"

#include <string>
#include <vector>

namespace Kestro::Testkit
{
    struct PlayerReply
    {
        bool ok = false;
        std::string text;
        explicit operator bool() const { return ok; }
    };

    struct PlayerOptions
    {
        std::string executable;             // empty: playerExecutable()
        std::string name = "player";        // for messages
        std::vector<std::string> settings;  // "kestro/connection/app_id=\"app\"" (a value in the command syntax)
        std::vector<std::string> scenarios; // set-ups run before READY
        double fps = 60;                    // frame pace; 0 steps as fast as it can
        int lifetimeSeconds = 120;          // the player ends by itself after this
        std::vector<std::string> extraArgs;
    };

    class PlayerProcess
    {
    public:
        // Starts the player and waits for READY; false with error() (and its ERR line) otherwise.
        bool start(PlayerOptions const& options);
        // Sends one command and waits for its reply.
        PlayerReply command(std::string const& line);
        // "await" with the prefix quoted: the next event starting with it, within the frames.
        PlayerReply await(std::string const& prefix, int frames = 600);
        // The two halves, so several players can wait at once.
        bool send(std::string const& line);
        PlayerReply reply();
        // Asks the player to quit and reaps it; the exit status (-1 when it had to be killed).
        int stop();

        // Everything streamed so far, by kind, in arrival order.
        std::vector<std::string> const& events() const { return mEvents; }
        std::vector<std::string> takeEvents();
        std::vector<std::string> const& errors() const { return mErrors; }
        std::vector<std::string> const& warnings() const { return mWarnings; }
        std::vector<std::string> const& prints() const { return mPrints; }
        // Every line the player printed, for a failure message.
        std::string transcript(std::size_t lastLines = 60) const;

        std::string const& name() const { return mName; }
        std::string const& error() const { return mError; }
        pid_t pid() const { return mChild.pid(); }

        // Only ends a hung player; waits themselves are bounded in frames.
        int hangLimitMs = 180000;

    private:
        bool nextLine(std::string& line);
        void file(std::string const& line);

        ChildProcess mChild;
        std::string mName;
        std::string mError;
        std::vector<std::string> mEvents;
        std::vector<std::string> mErrors;
        std::vector<std::string> mWarnings;
        std::vector<std::string> mPrints;
        std::vector<std::string> mLines;
        bool mStopped = false;
    };

    // Quotes a text for a command line.
    std::string quoted(std::string const& text);

#ifdef KESTRO_BINARY_DIR
    // The player host built beside the tests.
    inline std::string playerExecutable()
    {
        return std::string(KESTRO_BINARY_DIR) + "/players/kestro-player";
    }
#endif
} // namespace Kestro::Testkit
