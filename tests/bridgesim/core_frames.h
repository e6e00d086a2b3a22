// Frames of the singleton's core and the other player's bare core in one in-process room.
#pragma once

#include "simulation/Client.h"
#include "tests/bridgesim/core_room.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <initializer_list>
#include <memory>

namespace core_frames
{
constexpr double kFrame = 1.0 / 60;

// One frame in the frame driver's order for both cores: services, p_write (the driver's writing
// step), frame ends, the room's delivery, frame begins, then the host's nodes.
template <typename Write>
void step(kestro_standin::Host &p_host, CoreRoom &p_room, KestroCore::Client &p_own, KestroCore::Client &p_other, Write p_write)
{
    const std::initializer_list<KestroCore::Client *> both = {&p_own, &p_other};
    for (KestroCore::Client *c : both) {
        c->UpdateServiceOnly();
    }
    p_write();
    for (KestroCore::Client *c : both) {
        c->UpdateFrameEnd();
    }
    p_room.advance(kFrame);
    for (KestroCore::Client *c : both) {
        c->UpdateFrameBegin(kFrame);
    }
    p_host.step(kFrame);
}

// Frames until p_done holds, at most p_frames of them; whether it held.
template <typename Frame, typename Done>
bool until(Frame p_frame, Done p_done, int p_frames)
{
    for (int i = 0; i < p_frames; ++i) {
        if (p_done()) {
            return true;
        }
        p_frame();
    }
    return p_done();
}

// The singleton leaves the room and the host stops with the singleton's client still alive; the
// client goes next, the room last, then the registered scenes.
template <typename Access, typename Singleton>
void leave(kestro_standin::Host &p_host, Singleton *p_kestro, std::unique_ptr<CoreRoom> &p_room)
{
    if (p_kestro) {
        std::unique_ptr<KestroCore::Client> own = Access::leave_room(*p_kestro);
        p_host.stop();
        own.reset();
    }
    p_room.reset();
    kestro_standin::clear_scenes();
}
} // namespace core_frames
