/*
 * Creates a pipe, starts the child with its output joined to the write end and hands the read end
 * to the caller, who then owns both that descriptor and the pid.
 */
#include "tests/testkit/SpawnPiped.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace Kestro::Testkit
{
    Spawned spawnPiped(std::vector<std::string> args, bool withStderr)
    {
        Spawned s;
        int fds[2];
        // Close-on-exec keeps both original ends out of the child; the dup2 copy does not inherit
        // the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0)
        {
            s.error = errno;
            s.pipeFailed = true;
            return s;
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (withStderr)
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        pid_t pid = -1;
        int const rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        // The parent must drop its write end, or reads would never see end of output.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0)
        {
            ::close(fds[0]);
            // posix_spawn returns its error number instead of setting errno.
            s.error = rc;
            return s;
        }
        s.pid = pid;
        s.output = fds[0];
        return s;
    }
} // namespace Kestro::Testkit
