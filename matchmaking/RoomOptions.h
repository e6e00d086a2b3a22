/*
 * Holds the settings for creating a room as values, one owned list and a word of bit flags, with a
 * default for every constructor argument. Getters of the larger members return references or
 * pointers into the object, so what they return lives no longer than the object or, for the
 * plug-in list, than the next call that replaces it. The named boolean options have no fields of
 * their own: their getters test one bit of mFlags and their setters go through setFlag().
 */
#pragma once

#include "common/Containers/JVector.h"
#include "common/Hashtable.h"
#include "common/Helpers/UniquePointer.h"
#include "common/JString.h"
#include "common/ToString.h"

namespace Quarnel::Brannic
{
    // Everything a client states about a room it creates.
    class RoomOptions : public Common::ToString
    {
    public:
        // Bits of the flag word (sent as parameter 191). Bit 0 is always set.
        static constexpr int FLAG_ALWAYS_SET = 1;
        // Each named flag is a distinct power of two, so flags combine with OR: 2 | 8 is 10. A new
        // flag above 64 would also need a wider mask in setFlags(), or it would be dropped there.
        static constexpr int FLAG_AUTO_CLEAN_UP = 2;
        static constexpr int FLAG_SUPPRESS_ROOM_EVENTS = 4;
        static constexpr int FLAG_PUBLISH_USER_ID = 8;
        static constexpr int FLAG_DELETE_NULL_PROPERTIES = 16;
        static constexpr int FLAG_BROADCAST_PROPERTIES_CHANGE_TO_ALL = 32;
        static constexpr int FLAG_SUPPRESS_PLAYER_INFO = 64;

        // Without arguments this gives a visible, open room with zeros, empty containers, no
        // plug-in list and flags 35. It isn't explicit, so a lone bool converts to RoomOptions.
        // Neighbours of the same type, such as the two ttl values, can be swapped without a
        // compile error.
        RoomOptions(bool isVisible = true, bool isOpen = true, unsigned char maxPlayers = 0,
                    Common::Hashtable const& customRoomProperties = Common::Hashtable(),
                    Common::JVector<Common::JString> const& propsListedInLobby = Common::JVector<Common::JString>(),
                    Common::JString const& lobbyName = Common::JString(), unsigned char lobbyType = 0,
                    int playerTtl = 0, int emptyRoomTtl = 0,
                    Common::JVector<Common::JString> const* plugins = nullptr, unsigned char directMode = 0,
                    int flags = getDefaultFlags());
        // Gives the copy a plug-in list of its own, so changing or destroying one object leaves
        // the other's list alone.
        RoomOptions(RoomOptions const& toCopy);
        // Replaces the plug-in list with a clone, except on self-assignment, so a pointer taken
        // earlier from getPlugins() must not be used afterwards.
        RoomOptions& operator=(RoomOptions const& toCopy);
        ~RoomOptions() override;

        bool getIsVisible() const { return mIsVisible; }
        RoomOptions& setIsVisible(bool isVisible);
        bool getIsOpen() const { return mIsOpen; }
        RoomOptions& setIsOpen(bool isOpen);
        unsigned char getMaxPlayers() const { return mMaxPlayers; }
        RoomOptions& setMaxPlayers(unsigned char maxPlayers);
        // A reference to the member, not a copy: a later setCustomRoomProperties() changes what
        // the caller sees through it.
        Common::Hashtable const& getCustomRoomProperties() const { return mCustomRoomProperties; }
        RoomOptions& setCustomRoomProperties(Common::Hashtable const& customRoomProperties);
        Common::JVector<Common::JString> const& getPropsListedInLobby() const { return mPropsListedInLobby; }
        RoomOptions& setPropsListedInLobby(Common::JVector<Common::JString> const& propsListedInLobby);
        Common::JString const& getLobbyName() const { return mLobbyName; }
        RoomOptions& setLobbyName(Common::JString const& lobbyName);
        unsigned char getLobbyType() const { return mLobbyType; }
        RoomOptions& setLobbyType(unsigned char lobbyType);
        int getPlayerTtl() const { return mPlayerTtl; }
        RoomOptions& setPlayerTtl(int playerTtl);
        int getEmptyRoomTtl() const { return mEmptyRoomTtl; }
        RoomOptions& setEmptyRoomTtl(int emptyRoomTtl);
        // The owned plug-in list, or null when none was given (absent and empty differ).
        Common::JVector<Common::JString> const* getPlugins() const { return mPlugins.get(); }
        // Stores a clone, so the caller keeps ownership of what it passes; null removes the list.
        // The pointer from getPlugins() may be passed back in.
        RoomOptions& setPlugins(Common::JVector<Common::JString> const* plugins);
        unsigned char getDirectMode() const { return mDirectMode; }
        RoomOptions& setDirectMode(unsigned char directMode);

        // The whole word including bit 0, so it isn't 0 even with every option off. The defaults
        // give 1 + 2 + 32 = 35.
        int getFlags() const { return mFlags; }
        // Keeps bits 1 to 6 and forces bit 0.
        RoomOptions& setFlags(int flags);
        // Sets or clears the bits of mask; bit 0 stays set whatever the mask.
        RoomOptions& setFlag(int mask, bool value);
        // Isolates one bit: with flags 35, 35 & 2 is 2 and so true, whereas the same test with 4
        // gives 0 and so false.
        bool getAutoCleanUp() const { return (mFlags & FLAG_AUTO_CLEAN_UP) != 0; }
        RoomOptions& setAutoCleanUp(bool value) { return setFlag(FLAG_AUTO_CLEAN_UP, value); }
        bool getSuppressRoomEvents() const { return (mFlags & FLAG_SUPPRESS_ROOM_EVENTS) != 0; }
        RoomOptions& setSuppressRoomEvents(bool value) { return setFlag(FLAG_SUPPRESS_ROOM_EVENTS, value); }
        bool getPublishUserID() const { return (mFlags & FLAG_PUBLISH_USER_ID) != 0; }
        RoomOptions& setPublishUserID(bool value) { return setFlag(FLAG_PUBLISH_USER_ID, value); }
        bool getDeleteNullProperties() const { return (mFlags & FLAG_DELETE_NULL_PROPERTIES) != 0; }
        RoomOptions& setDeleteNullProperties(bool value) { return setFlag(FLAG_DELETE_NULL_PROPERTIES, value); }
        bool getBroadcastPropertiesChangeToAll() const { return (mFlags & FLAG_BROADCAST_PROPERTIES_CHANGE_TO_ALL) != 0; }
        RoomOptions& setBroadcastPropertiesChangeToAll(bool value)
        {
            return setFlag(FLAG_BROADCAST_PROPERTIES_CHANGE_TO_ALL, value);
        }
        bool getSuppressPlayerInfo() const { return (mFlags & FLAG_SUPPRESS_PLAYER_INFO) != 0; }
        RoomOptions& setSuppressPlayerInfo(bool value) { return setFlag(FLAG_SUPPRESS_PLAYER_INFO, value); }

        // Bit 0, auto clean-up and broadcast of property changes to all.
        static int getDefaultFlags() { return FLAG_ALWAYS_SET | FLAG_AUTO_CLEAN_UP | FLAG_BROADCAST_PROPERTIES_CHANGE_TO_ALL; }

        using ToString::toString;
        // Appends to retStr rather than replacing it. The using declaration keeps overloads of the
        // base visible that this override would otherwise hide.
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        bool mIsVisible;
        bool mIsOpen;
        unsigned char mMaxPlayers;
        Common::Hashtable mCustomRoomProperties;
        Common::JVector<Common::JString> mPropsListedInLobby;
        Common::JString mLobbyName;
        unsigned char mLobbyType;
        int mPlayerTtl;
        int mEmptyRoomTtl;
        // Owned by this object alone, which is why the copy operations are written by hand.
        Common::Helpers::UniquePointer<Common::JVector<Common::JString>> mPlugins;
        unsigned char mDirectMode;
        // FLAG_ALWAYS_SET is set after construction and after each setter; change the word through
        // setFlags() or setFlag() to keep that true.
        int mFlags;
    };
} // namespace Quarnel::Brannic
