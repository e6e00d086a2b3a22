#pragma once

// Starting a child process whose output the test reads from a pipe.

#include <string>
#include <sys/types.h>
#include <vector>

namespace Kestro::Testkit
{
    struct Spawned
    {
        pid_t pid = -1;
        int output = -1;         // read end of the child's stdout (and stderr, when asked)
        int error = 0;           // errno of the failed step when pid is -1
        bool pipeFailed = false; // the failed step was the pipe, not the spawn
    };

    // Starts args[0] (a path, not searched for) with args as its arguments and this environment.
    Spawned spawnPiped(std::vector<std::string> args, bool withStderr);
} // namespace Kestro::Testkit
