/*
 * Keeps the test kit's launcher behind the header's private struct and finds a role's address by
 * scanning the lines the child printed, so start has to come before udp_address.
 */
#include "tests/bridgeserver/room_service_child.h"

#include "tests/testkit/RoomServiceProcess.h"

#include <sstream>

namespace kestro_test
{
struct RoomServiceChild::Process {
    Kestro::Testkit::RoomServiceProcess child;
};

RoomServiceChild::RoomServiceChild() : process(std::make_unique<Process>()) {}

// Defined here, where Process is complete, because unique_ptr cannot delete an incomplete type.
RoomServiceChild::~RoomServiceChild() = default;

bool RoomServiceChild::start(const std::vector<std::string> &p_args)
{
    return process->child.start(Kestro::Testkit::roomServiceExecutable(), 60, p_args);
}

std::string RoomServiceChild::udp_address(const std::string &p_role) const
{
    std::istringstream lines(process->child.output());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string role, protocol, address;
        if (words >> role >> protocol >> address && role == p_role && protocol == "udp") {
            return address;
        }
    }
    return std::string();
}

const std::string &RoomServiceChild::error() const
{
    return process->child.error();
}
} // namespace kestro_test
