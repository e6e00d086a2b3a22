#pragma once

#include "matchmaking/Room.h"

namespace Quarnel::Brannic
{
    // The joined room. Only the part the player records rely on exists yet: the master client.
    class MutableRoom : public Room
    {
    public:
        MutableRoom() = default;
        MutableRoom(MutableRoom const& toCopy) = default;
        ~MutableRoom() override = default;

        bool getIsMutable() const override { return true; }
        // Actor number of the master client; 0 until known.
        int getMasterClientID() const { return mMasterClientID; }

    protected:
        void setMasterClientID(int id) { mMasterClientID = id; }

        int mMasterClientID = 0;
    };
} // namespace Quarnel::Brannic
