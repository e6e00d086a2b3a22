/*
 * Runs one player as a child process and sorts its output lines into replies, events, errors,
 * warnings and prints. start() must succeed first; then send() writes a command and reply() waits
 * for its answer, with command() joining the two. Both start() and reply() read through
 * nextLine(), which files each line before handing it on, so events that arrive during a wait are
 * kept. Lines are filed only during such reads, so the lists do not grow between calls.
 */
#include "tests/testkit/players/PlayerProcess.h"

#include <chrono>

namespace Kestro::Testkit
{
    namespace
    {
        // Matches a whole leading word: ERR does not match an ERROR line, because the character
        // after the three letters is an O and not a space or the end.
        bool starts(std::string const& line, char const* kind)
        {
            std::size_t const n = std::char_traits<char>::length(kind);
            return line.compare(0, n, kind) == 0 && (line.size() == n || line[n] == ' ');
        }
        // Expects starts() to have matched. The kind and one space are dropped, so "OK moved"
        // gives "moved" and a lone "OK" gives an empty text.
        std::string rest(std::string const& line, char const* kind)
        {
            std::size_t const n = std::char_traits<char>::length(kind);
            return line.size() > n ? line.substr(n + 1) : std::string();
        }
    } // namespace

    std::string quoted(std::string const& text)
    {
        std::string out = "\"";
        for (char const c : text)
        {
            if (c == '"' || c == '\\')
                out += '\\';
            // Written as a backslash and an n, because send() refuses a line that holds a real
            // line break.
            if (c == '\n')
                out += "\\n";
            else
                out += c;
        }
        return out + "\"";
    }

    bool PlayerProcess::start(PlayerOptions const& options)
    {
        mName = options.name;
        std::string executable = options.executable;
#ifdef KESTRO_BINARY_DIR
        if (executable.empty())
            executable = playerExecutable();
#endif
        std::vector<std::string> args{executable, "--lifetime", std::to_string(options.lifetimeSeconds), "--fps",
                                      std::to_string(options.fps)};
        for (auto const& s : options.settings)
            args.insert(args.end(), {"--setting", s});
        for (auto const& s : options.scenarios)
            args.insert(args.end(), {"--scenario", s});
        args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
        if (!mChild.start(args, true))
        {
            mError = mChild.error();
            return false;
        }
        std::string line;
        while (nextLine(line))
        {
            if (line == "READY")
                return true;
            if (starts(line, "ERR"))
            {
                mError = mName + " did not start: " + rest(line, "ERR");
                return false;
            }
        }
        mError = mName + " did not start: " + (mError.empty() ? "no READY" : mError);
        return false;
    }

    bool PlayerProcess::nextLine(std::string& line)
    {
        // The limit starts anew on each call, so a player that keeps printing is not taken for
        // hung; only a silent one is.
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangLimitMs);
        while (std::chrono::steady_clock::now() < end)
        {
            if (mChild.nextLine(line, 200))
            {
                file(line);
                return true;
            }
            // Checked only after a read brought nothing, so a line the child can still deliver is
            // handed out before the exit is reported.
            if (mChild.closed())
            {
                mError = mName + " exited";
                return false;
            }
        }
        mError = mName + " hung (no output for " + std::to_string(hangLimitMs) + " ms)";
        return false;
    }

    void PlayerProcess::file(std::string const& line)
    {
        mLines.push_back(line);
        if (starts(line, "EVENT"))
            mEvents.push_back(rest(line, "EVENT"));
        else if (starts(line, "ERROR"))
            mErrors.push_back(rest(line, "ERROR"));
        else if (starts(line, "WARNING"))
            mWarnings.push_back(rest(line, "WARNING"));
        else if (starts(line, "PRINT"))
            mPrints.push_back(rest(line, "PRINT"));
    }

    bool PlayerProcess::send(std::string const& line)
    {
        // A line break inside would make two commands with two replies, and each later reply()
        // would then return the answer to an earlier command.
        if (line.find('\n') != std::string::npos || !mChild.writeLine(line))
        {
            mError = mName + ": cannot send '" + line + "'";
            return false;
        }
        return true;
    }

    // Takes the first OK or ERR line it reads, so after several send() calls the replies must be
    // collected in the order sent.
    PlayerReply PlayerProcess::reply()
    {
        std::string line;
        while (nextLine(line))
        {
            if (starts(line, "OK"))
                return {true, rest(line, "OK")};
            if (starts(line, "ERR"))
                return {false, rest(line, "ERR")};
        }
        return {false, mError};
    }

    PlayerReply PlayerProcess::command(std::string const& line)
    {
        if (!send(line))
            return {false, mError};
        return reply();
    }

    PlayerReply PlayerProcess::await(std::string const& prefix, int frames)
    {
        return command("await " + quoted(prefix) + " " + std::to_string(frames));
    }

    std::vector<std::string> PlayerProcess::takeEvents()
    {
        std::vector<std::string> out = std::move(mEvents);
        // A moved-from vector has no promised content; clearing it makes sure that no event is
        // taken twice.
        mEvents.clear();
        return out;
    }

    std::string PlayerProcess::transcript(std::size_t lastLines) const
    {
        std::string out = "--- last lines of " + mName + " ---\n";
        // Compared before subtracting because the sizes are unsigned. With 100 lines and 60 asked
        // for, it begins at 40; with 10 lines it begins at 0.
        std::size_t const from = mLines.size() > lastLines ? mLines.size() - lastLines : 0;
        for (std::size_t i = from; i < mLines.size(); ++i)
            out += mLines[i] + "\n";
        return out;
    }

    int PlayerProcess::stop()
    {
        // A repeated stop, or one without a running child, sends nothing and gives -1.
        if (mStopped || mChild.pid() <= 0)
            return -1;
        mStopped = true;
        hangLimitMs = 20000;
        if (send("quit"))
        {
            std::string line;
            // Reads on until the child closes or stays silent for the shortened limit, so its last
            // lines are still filed for transcript().
            while (nextLine(line))
            {
            }
        }
        return mChild.stop();
    }
} // namespace Kestro::Testkit
