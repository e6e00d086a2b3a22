// The in-process simulation room behind a plain interface, for tests that also see the singleton
// (whose class name the test kit's namespace shares).
#pragma once

#include "simulation/SessionSlice.h"

#include <cstdint>
#include <memory>
#include <string>

namespace bridge_test
{
class InProcessRoom
{
public:
    explicit InProcessRoom(uint64_t p_seed = 1);
    ~InProcessRoom();
    InProcessRoom(const InProcessRoom &) = delete;
    InProcessRoom &operator=(const InProcessRoom &) = delete;

    void set_property(const std::string &p_key, const std::string &p_value);
    // A player connected to the service, not yet in the room; the first to join is the master.
    KestroCore::SessionSlice &add_player(int32_t p_number);
    void join(int32_t p_number);
    void leave(int32_t p_number);
    // Moves the room's clock and lets the plug-in work.
    void advance(double p_delta);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace bridge_test
