#pragma once
// Player and object identifiers of the simulation core, and their text form in log lines.

#include <cstdint>
#include <functional>
#include <string>

namespace KestroCore {

// A player number, or one of the special origins below.
using PlayerId = std::int32_t;

namespace PlayerIds {
constexpr PlayerId None = 0;
constexpr PlayerId MasterClient = -1;
constexpr PlayerId Plugin = -2;
constexpr PlayerId ObjectOwner = -3;
}  // namespace PlayerIds

struct ObjectId;
std::string ToString(ObjectId const& id);

struct ObjectId {
    PlayerId origin = 0;
    std::uint16_t map = 0;
    std::uint64_t counter = 0;

    bool IsNone() const { return origin == 0 && map == 0 && counter == 0; }
    friend bool operator==(ObjectId const&, ObjectId const&) = default;
    std::uint64_t Hash() const {
        return counter + static_cast<std::uint64_t>(static_cast<std::uint32_t>(origin)) * 961u +
               static_cast<std::uint64_t>(map) * 31u + 506447u;
    }
    // Its text form for a logger that takes anything convertible to UTF-8 text.
    explicit operator std::u8string() const {
        std::string t = ToString(*this);
        return std::u8string(t.begin(), t.end());
    }
};

// "None", "MasterClient", "Plugin", "ObjectOwner" for the special values, else the decimal number.
std::string PlayerIdText(PlayerId p);
// ToString: "[origin:counter]"; the map sequence is not part of the text.

}  // namespace KestroCore

template <>
struct std::hash<KestroCore::ObjectId> {
    std::size_t operator()(KestroCore::ObjectId const& id) const noexcept { return id.Hash(); }
};
