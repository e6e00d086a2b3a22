/*
 * Forwards each call to a simulated room held behind a pointer, which keeps the test kit's types
 * and its Kestro namespace out of the header that tests include beside the singleton.
 */
#include "tests/bridge/in_process_room.h"

#include "tests/testkit/sim/SimTestRoom.h"

namespace bridge_test
{
struct InProcessRoom::Impl {
    explicit Impl(uint64_t p_seed) : room(p_seed) {}
    Kestro::Testkit::SimTestRoom room;
};

InProcessRoom::InProcessRoom(uint64_t p_seed) : impl(std::make_unique<Impl>(p_seed)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
InProcessRoom::~InProcessRoom() = default;

void InProcessRoom::set_property(const std::string &p_key, const std::string &p_value) { impl->room.properties.Set(p_key, p_value); }
KestroCore::SessionSlice &InProcessRoom::add_player(int32_t p_number) { return impl->room.AddPlayer(p_number); }
// The number must have gone through add_player first, since the entry found is dereferenced at
// once.
void InProcessRoom::join(int32_t p_number) { impl->room.Join(*impl->room.Find(p_number)); }
void InProcessRoom::leave(int32_t p_number) { impl->room.Leave(*impl->room.Find(p_number)); }
void InProcessRoom::advance(double p_delta) { impl->room.Advance(p_delta); }
} // namespace bridge_test
