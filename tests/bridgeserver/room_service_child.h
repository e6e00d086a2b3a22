// Our room service as a child process on 127.0.0.1 for the bridge room suites, with the addresses
// of the roles it prints. A unit of its own: the test kit's launcher lives in a namespace named like
// the singleton's class, which these suites need by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestro_test
{
class RoomServiceChild
{
public:
    RoomServiceChild();
    ~RoomServiceChild();
    RoomServiceChild(const RoomServiceChild &) = delete;
    RoomServiceChild &operator=(const RoomServiceChild &) = delete;

    // Starts the built service with a 60 s lifetime and the arguments, and reads its start-up lines
    // up to "PORT". False (with error()) when it does not start.
    bool start(const std::vector<std::string> &p_args);
    // The UDP address of a role's line ("<ROLE> udp <address> ..."), empty when it printed none.
    std::string udp_address(const std::string &p_role) const;
    const std::string &error() const;

private:
    struct Process;
    std::unique_ptr<Process> process;
};
} // namespace kestro_test
