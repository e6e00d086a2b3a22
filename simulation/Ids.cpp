/*
 * Builds the bracketed text of an object id, such as [Plugin:7] for origin -2 and counter 7, so
 * ids that differ only in map read the same in a log.
 */
#include "simulation/Ids.h"

namespace KestroCore {

std::string PlayerIdText(PlayerId p) {
    switch (p) {
        case PlayerIds::None: return "None";
        case PlayerIds::MasterClient: return "MasterClient";
        case PlayerIds::Plugin: return "Plugin";
        case PlayerIds::ObjectOwner: return "ObjectOwner";
        default: return std::to_string(p);
    }
}

std::string ToString(ObjectId const& id) {
    std::string out;
    out.reserve(32);
    out += '[';
    out += PlayerIdText(id.origin);
    out += ':';
    out += std::to_string(id.counter);
    out += ']';
    return out;
}

}  // namespace KestroCore
