#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <cstdint>
#include <unordered_map>

// Registered at start-up so scripts and scenes know the class; its interface grows with its own work.
class KestroInterestArea : public godot::Node
{
    GDCLASS(KestroInterestArea, godot::Node)

public:
    // What the frame driver reads each frame: the cells of the last computation (cell key to send
    // rate) and the player whose interest they feed.
    const std::unordered_map<uint64_t, uint8_t> &get_cells() const { return _cells; }
    int32_t get_interest_player_id() const;

protected:
    static void _bind_methods();

    std::unordered_map<uint64_t, uint8_t> _cells;
};
