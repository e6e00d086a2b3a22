/*
 * Builds one in-process room with two simulation clients, so that a test can hand one to the
 * singleton and drive the other directly. The constructor sets the room's configuration and
 * master, adds both players, creates a client on each session, joins the master first and then
 * starts both. A client that can't be created or started throws, so a constructed room has two
 * started clients.
 */
#include "tests/bridgesim/core_room.h"

#include "simulation/Client.h"
#include "tests/testkit/sim/SimTestRoom.h"

#include <stdexcept>
#include <variant>

using Kestro::Testkit::SimTestRoom;

struct CoreRoom::Impl {
    explicit Impl(uint64_t p_seed) : room(p_seed) {}
    SimTestRoom room;
    std::unique_ptr<KestroCore::Client> mine;
    std::unique_ptr<KestroCore::Client> other;
};

namespace
{
std::unique_ptr<KestroCore::Client> make_client(SimTestRoom::Session &p_session)
{
    auto created = KestroCore::Client::Create(p_session);
    if (!std::holds_alternative<std::unique_ptr<KestroCore::Client>>(created)) {
        throw std::runtime_error("simulation client not created");
    }
    return std::move(std::get<std::unique_ptr<KestroCore::Client>>(created));
}
} // namespace

CoreRoom::CoreRoom(const std::string &p_config, int32_t p_mine, int32_t p_master, uint64_t p_seed) : impl(std::make_unique<Impl>(p_seed))
{
    impl->room.properties.Set("kestro_config", p_config);
    impl->room.masterClient = p_master;
    SimTestRoom::Session &mine = impl->room.AddPlayer(p_mine);
    // With p_mine 1 the other player is 2; with p_mine 2 it is 1.
    SimTestRoom::Session &theirs = impl->room.AddPlayer(p_mine == 1 ? 2 : 1);
    impl->mine = make_client(mine);
    impl->other = make_client(theirs);
    impl->room.Join(p_master == p_mine ? mine : theirs);
    impl->room.Join(p_master == p_mine ? theirs : mine);
    if (!impl->mine->Start() || !impl->other->Start()) {
        throw std::runtime_error("simulation client did not start");
    }
}

CoreRoom::~CoreRoom()
{
    impl->other.reset();
    impl->mine.reset();
}

// Ownership moves out, so a second call returns null.
std::unique_ptr<KestroCore::Client> CoreRoom::take_mine() { return std::move(impl->mine); }
KestroCore::Client &CoreRoom::other() { return *impl->other; }
void CoreRoom::advance(double p_seconds) { impl->room.Advance(p_seconds); }
