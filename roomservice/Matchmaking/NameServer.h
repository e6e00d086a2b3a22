#pragma once

// The name server role: the region list with a ping address per region, authentication (plain,
// authenticate-once with a token the other roles accept, custom authentication with intermediate
// steps) and the master address of the chosen region.

#include <optional>
#include <string>
#include <vector>

#include "roomservice/Matchmaking/MatchRole.h"

namespace Kestro::RoomService::Match
{
    struct NameServerRegion
    {
        std::string code;
        Endpoint ping;   // the region's ping responder
        Endpoint master; // where the region's clients go next
    };

    struct NameServerScript
    {
        std::vector<NameServerRegion> regions;
        std::int16_t regionsReturnCode = 0; // non-zero: refuse the region list with it
        bool emptyRegionList = false;
        bool unequalRegionLists = false;      // one ping address fewer than region codes
        bool regionsWithoutAddresses = false; // region codes without the ping addresses
        std::int16_t authReturnCode = 0;      // non-zero: refuse every authentication with it
        std::string authDebug = "authentication refused";
        unsigned customAuthSteps = 1; // intermediate steps before a custom authentication completes
        // When set, the last custom step must carry exactly these parameters (216).
        std::optional<std::string> customAuthParameters;
        std::string nickname;         // non-empty: set for every client (202)
        std::string cluster;          // non-empty: reported (196)
        bool userDataKey = false;     // hand out a payload key (192, mode 0) the other roles use too
        unsigned userDataKeyBytes = 32;   // fault: how many key bytes 192 carries (the key repeated)
        std::uint8_t userDataKeyMode = 0; // fault: the mode 192 names
        bool assignUserID = true;     // a client without a user ID gets one of ours (225)
    };

    class NameServer final : public Role
    {
    public:
        explicit NameServer(std::shared_ptr<SharedState> state) : Role(std::move(state), "nameserver") {}

        void setScript(NameServerScript const& s);
        NameServerScript script() const;

    protected:
        void handle(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info) override;

    private:
        void regionList(Session& session, Values const& values, MessageInfo const& info);
        void authenticate(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info);

        NameServerScript mScript;
    };
} // namespace Kestro::RoomService::Match
