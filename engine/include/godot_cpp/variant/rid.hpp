// An opaque handle of a server resource (a physics body, a canvas item); 0 is no resource.
#pragma once

#include <cstdint>

namespace godot
{
class RID
{
public:
    RID() = default;
    int64_t get_id() const { return id; }
    bool is_valid() const { return id != 0; }
    bool operator==(const RID &p_other) const { return id == p_other.id; }
    bool operator!=(const RID &p_other) const { return id != p_other.id; }

    // Stand-in: the servers hand out handles by number.
    static RID _standin_from_id(int64_t p_id)
    {
        RID rid;
        rid.id = p_id;
        return rid;
    }

private:
    int64_t id = 0;
};
} // namespace godot
