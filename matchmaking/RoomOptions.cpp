/*
 * Builds, copies, changes and prints the settings of a room. Each setter stores its argument and
 * returns the object, so calls can be chained. The plug-in list is the one member held by pointer:
 * constructors and assignment go through copyOf(), so each object owns a list of its own or holds
 * null. The flag word is the other special case: its setters and the main constructor put
 * FLAG_ALWAYS_SET back in, and copies take over a word that already has it. toString() reads the
 * flag word through the named getters.
 */
#include "matchmaking/RoomOptions.h"

#include "common/MemoryManagement/Allocate.h"
#include "matchmaking/Internal/Text.h"

namespace Quarnel::Brannic
{
    using namespace Internal;
    using Common::JString;
    using Common::JVector;

    namespace
    {
        // Clones a list on the heap or passes null through, so an absent list stays absent and an
        // empty one stays an empty list. The caller takes over the new object; here that is
        // mPlugins, either in an initialiser or through reset().
        JVector<JString>* copyOf(JVector<JString> const* list)
        {
            return list ? Common::MemoryManagement::allocate<JVector<JString>>(*list) : nullptr;
        }
    } // namespace

    // plugins is cloned, so the caller keeps its own list and may drop it after the call.
    // FLAG_ALWAYS_SET is added to whatever flags holds: 0 becomes 1, and 34 becomes 35.
    RoomOptions::RoomOptions(bool isVisible, bool isOpen, unsigned char maxPlayers,
                             Common::Hashtable const& customRoomProperties, JVector<JString> const& propsListedInLobby,
                             JString const& lobbyName, unsigned char lobbyType, int playerTtl, int emptyRoomTtl,
                             JVector<JString> const* plugins, unsigned char directMode, int flags)
        : mIsVisible(isVisible), mIsOpen(isOpen), mMaxPlayers(maxPlayers), mCustomRoomProperties(customRoomProperties),
          mPropsListedInLobby(propsListedInLobby), mLobbyName(lobbyName), mLobbyType(lobbyType), mPlayerTtl(playerTtl),
          mEmptyRoomTtl(emptyRoomTtl), mPlugins(copyOf(plugins)), mDirectMode(directMode), mFlags(flags | FLAG_ALWAYS_SET)
    {
    }

    // Written by hand because mPlugins owns its list: the copy gets a clone, as two owners of one
    // list would both free it. mFlags needs no extra bit here, since the source already has it.
    RoomOptions::RoomOptions(RoomOptions const& toCopy)
        : ToString(toCopy), mIsVisible(toCopy.mIsVisible), mIsOpen(toCopy.mIsOpen), mMaxPlayers(toCopy.mMaxPlayers),
          mCustomRoomProperties(toCopy.mCustomRoomProperties), mPropsListedInLobby(toCopy.mPropsListedInLobby),
          mLobbyName(toCopy.mLobbyName), mLobbyType(toCopy.mLobbyType), mPlayerTtl(toCopy.mPlayerTtl),
          mEmptyRoomTtl(toCopy.mEmptyRoomTtl), mPlugins(copyOf(toCopy.mPlugins.get())), mDirectMode(toCopy.mDirectMode),
          mFlags(toCopy.mFlags)
    {
    }

    RoomOptions& RoomOptions::operator=(RoomOptions const& toCopy)
    {
        // Self-assignment would change nothing, so leaving early saves cloning the plug-in list.
        if (this == &toCopy)
            return *this;
        mIsVisible = toCopy.mIsVisible;
        mIsOpen = toCopy.mIsOpen;
        mMaxPlayers = toCopy.mMaxPlayers;
        mCustomRoomProperties = toCopy.mCustomRoomProperties;
        mPropsListedInLobby = toCopy.mPropsListedInLobby;
        mLobbyName = toCopy.mLobbyName;
        mLobbyType = toCopy.mLobbyType;
        mPlayerTtl = toCopy.mPlayerTtl;
        mEmptyRoomTtl = toCopy.mEmptyRoomTtl;
        // Clones the source's list in place of the old one; a null source list leaves this object
        // without a list.
        setPlugins(toCopy.mPlugins.get());
        mDirectMode = toCopy.mDirectMode;
        mFlags = toCopy.mFlags;
        return *this;
    }

    RoomOptions::~RoomOptions() = default;

    RoomOptions& RoomOptions::setIsVisible(bool isVisible)
    {
        mIsVisible = isVisible;
        return *this;
    }

    RoomOptions& RoomOptions::setIsOpen(bool isOpen)
    {
        mIsOpen = isOpen;
        return *this;
    }

    RoomOptions& RoomOptions::setMaxPlayers(unsigned char maxPlayers)
    {
        mMaxPlayers = maxPlayers;
        return *this;
    }

    RoomOptions& RoomOptions::setCustomRoomProperties(Common::Hashtable const& customRoomProperties)
    {
        mCustomRoomProperties = customRoomProperties;
        return *this;
    }

    RoomOptions& RoomOptions::setPropsListedInLobby(JVector<JString> const& propsListedInLobby)
    {
        mPropsListedInLobby = propsListedInLobby;
        return *this;
    }

    RoomOptions& RoomOptions::setLobbyName(JString const& lobbyName)
    {
        mLobbyName = lobbyName;
        return *this;
    }

    RoomOptions& RoomOptions::setLobbyType(unsigned char lobbyType)
    {
        mLobbyType = lobbyType;
        return *this;
    }

    RoomOptions& RoomOptions::setPlayerTtl(int playerTtl)
    {
        mPlayerTtl = playerTtl;
        return *this;
    }

    RoomOptions& RoomOptions::setEmptyRoomTtl(int emptyRoomTtl)
    {
        mEmptyRoomTtl = emptyRoomTtl;
        return *this;
    }

    RoomOptions& RoomOptions::setPlugins(JVector<JString> const* plugins)
    {
        // The copy is made before the old list goes, so a list of these options' own is safe.
        JVector<JString>* copy = copyOf(plugins);
        // From here mPlugins owns the clone.
        mPlugins.reset(copy);
        return *this;
    }

    RoomOptions& RoomOptions::setDirectMode(unsigned char directMode)
    {
        mDirectMode = directMode;
        return *this;
    }

    RoomOptions& RoomOptions::setFlags(int flags)
    {
        // 0x7E is 126, the sum of the six named flags from 2 to 64, so higher bits and bit 0 of
        // the argument are dropped before bit 0 is put back. For example 0xFF gives 0x7F, while
        // 128 and 0 both give 1.
        mFlags = (flags & 0x7E) | FLAG_ALWAYS_SET;
        return *this;
    }

    RoomOptions& RoomOptions::setFlag(int mask, bool value)
    {
        // The OR with FLAG_ALWAYS_SET comes last, so a mask that includes bit 0 can't clear it.
        // Starting from 35, mask 8 with true gives 43; mask 3 with false gives 32 and then 33.
        mFlags = (value ? (mFlags | mask) : (mFlags & ~mask)) | FLAG_ALWAYS_SET;
        return *this;
    }

    // Appends to retStr and returns it, so text already there stays in front. withTypes reaches
    // only the custom properties and the lobby name; the two string lists are printed with false.
    JString& RoomOptions::toString(JString& retStr, bool withTypes) const
    {
        retStr += L"{isVisible=";
        Text::flag(retStr, mIsVisible);
        retStr += L", isOpen=";
        Text::flag(retStr, mIsOpen);
        retStr += L", maxPlayers=";
        Text::number(retStr, mMaxPlayers);
        retStr += L", customRoomProperties=";
        mCustomRoomProperties.toString(retStr, withTypes);
        retStr += L", propsListedInLobby=";
        mPropsListedInLobby.toString(retStr, false);
        retStr += L", lobbyName=";
        mLobbyName.toString(retStr, withTypes);
        retStr += L", lobbyType=";
        Text::number(retStr, mLobbyType);
        retStr += L", playerTtl=";
        Text::number(retStr, mPlayerTtl);
        retStr += L", emptyRoomTtl=";
        Text::number(retStr, mEmptyRoomTtl);
        retStr += L", plugins=";
        // Without a list nothing follows the equals sign.
        if (mPlugins.get())
            mPlugins->toString(retStr, false);
        retStr += L", directMode=";
        Text::number(retStr, mDirectMode);
        retStr += L", autoCleanUp=";
        // The flag word is shown as its six named bits. Bit 0 is left out, as it is the same in
        // every object.
        Text::flag(retStr, getAutoCleanUp());
        retStr += L", suppressRoomEvents=";
        Text::flag(retStr, getSuppressRoomEvents());
        retStr += L", publishUserID=";
        Text::flag(retStr, getPublishUserID());
        retStr += L", deleteNullProperties=";
        Text::flag(retStr, getDeleteNullProperties());
        retStr += L", broadcastPropertiesChangeToAll=";
        Text::flag(retStr, getBroadcastPropertiesChangeToAll());
        retStr += L", suppressPlayerInfo=";
        Text::flag(retStr, getSuppressPlayerInfo());
        return retStr += L"}";
    }
} // namespace Quarnel::Brannic
