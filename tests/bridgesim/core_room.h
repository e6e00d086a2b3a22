// An in-process room with the simulation plug-in and two players, behind a name of its own: the
// test kit's namespace shares the singleton class's name, so the two never meet in one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace KestroCore
{
class Client;
}

class CoreRoom
{
public:
    // p_mine is the player whose client the test hands to the singleton; the other is a bare core.
    CoreRoom(const std::string &p_config, int32_t p_mine, int32_t p_master, uint64_t p_seed = 7);
    ~CoreRoom();
    CoreRoom(const CoreRoom &) = delete;
    CoreRoom &operator=(const CoreRoom &) = delete;

    // Both started in the room; the first is to be destroyed before the room.
    std::unique_ptr<KestroCore::Client> take_mine();
    KestroCore::Client &other();
    void advance(double p_seconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
