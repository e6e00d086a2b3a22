// Room options, web flags, raise-event and direct-send options: defaults, flag words, deep copies
// and text forms.
#include <gtest/gtest.h>

#include "common/ValueObject.h"
#include "matchmaking/RaiseEventOptions.h"
#include "matchmaking/RoomOptions.h"
#include "matchmaking/SendDirectOptions.h"
#include "matchmaking/WebFlags.h"
#include "tests/matchmaking/MatchmakingTestSupport.h"

using namespace Kestro::MatchmakingTest;
using Quarnel::Brannic::RaiseEventOptions;
using Quarnel::Brannic::RoomOptions;
using Quarnel::Brannic::SendDirectOptions;
using Quarnel::Brannic::WebFlags;
using Quarnel::Common::Hashtable;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using Quarnel::Common::ValueObject;

TEST(RoomOptions, DefaultsAndTheirTextForm)
{
    RoomOptions const o;
    EXPECT_TRUE(o.getIsVisible());
    EXPECT_TRUE(o.getIsOpen());
    EXPECT_EQ(o.getMaxPlayers(), 0);
    // 35 is 32 + 2 + 1: broadcasting property changes (32), automatic clean-up (2) and the bit
    // that is always set (1). The boolean getters below read the same word.
    EXPECT_EQ(o.getFlags(), 35);
    EXPECT_EQ(RoomOptions::getDefaultFlags(), 35);
    EXPECT_TRUE(o.getAutoCleanUp());
    EXPECT_TRUE(o.getBroadcastPropertiesChangeToAll());
    EXPECT_FALSE(o.getSuppressRoomEvents());
    EXPECT_FALSE(o.getPublishUserID());
    EXPECT_FALSE(o.getDeleteNullProperties());
    EXPECT_FALSE(o.getSuppressPlayerInfo());
    // No list is a null pointer, which differs from a list with no entries, so callers must test
    // the pointer before using it.
    EXPECT_EQ(o.getPlugins(), nullptr);
    // No plug-in list prints nothing between its label and the next.
    EXPECT_EQ(textOf(o), L"{isVisible=true, isOpen=true, maxPlayers=0, customRoomProperties={}, propsListedInLobby=[], "
                         L"lobbyName=\"\", lobbyType=0, playerTtl=0, emptyRoomTtl=0, plugins=, directMode=0, "
                         L"autoCleanUp=true, suppressRoomEvents=false, publishUserID=false, deleteNullProperties=false, "
                         L"broadcastPropertiesChangeToAll=true, suppressPlayerInfo=false}");
}

TEST(RoomOptions, EveryFieldInTheTextForm)
{
    Hashtable custom;
    custom.put(L"level", ValueObject<int>(3));
    JVector<JString> const plugins = strings({L"p1", L"p2"});
    // 0x7F sets all seven low bits, so each of the six flag fields prints true. The other values
    // differ from their defaults, and the -1 shows that playerTtl is signed.
    RoomOptions const o(false, false, 4, custom, strings({L"level", L"mode"}), L"L", 2, -1, 5000, &plugins, 3, 0x7F);
    EXPECT_EQ(textOf(o), L"{isVisible=false, isOpen=false, maxPlayers=4, customRoomProperties={\"level\"=3}, "
                         L"propsListedInLobby=[\"level\", \"mode\"], lobbyName=\"L\", lobbyType=2, playerTtl=-1, "
                         L"emptyRoomTtl=5000, plugins=[\"p1\", \"p2\"], directMode=3, autoCleanUp=true, "
                         L"suppressRoomEvents=true, publishUserID=true, deleteNullProperties=true, "
                         L"broadcastPropertiesChangeToAll=true, suppressPlayerInfo=true}");
}

// The cases compare the two ways to give a whole flag word. The steps after them run on one
// object, so each expected number builds on the one before.
TEST(RoomOptions, FlagWords)
{
    struct Case
    {
        int given;
        int byConstructor;
        int bySetFlags;
    };
    // The constructor keeps higher bits, setFlags drops them; both force bit 0.
    for (Case c : {Case{0, 1, 1}, Case{0x80, 0x81, 1}, Case{0xFF, 0xFF, 0x7F}, Case{34, 35, 35}})
    {
        // The constructor's result is given | 1, for example 0x80 becomes 0x81 and 34 becomes 35.
        EXPECT_EQ(RoomOptions(true, true, 0, Hashtable(), JVector<JString>(), L"", 0, 0, 0, nullptr, 0, c.given).getFlags(),
                  c.byConstructor)
            << c.given;
        // The result is (given & 0x7F) | 1, so 0x80 gives 1 and 0xFF gives 0x7F. The object starts
        // at 35, and a given 0 still ends at 1: setFlags replaces the word and does not merge into
        // it.
        EXPECT_EQ(RoomOptions().setFlags(c.given).getFlags(), c.bySetFlags) << c.given;
    }

    RoomOptions o;
    // Clean-up is the bit worth 2, so 35 drops to 33, and setting it again restores 35.
    EXPECT_EQ(o.setAutoCleanUp(false).getFlags(), 33);
    EXPECT_EQ(o.setAutoCleanUp(true).getFlags(), 35);
    // The three setters add the bits 4, 8 and 16, 28 in all: 35 + 28 = 63.
    EXPECT_EQ(o.setSuppressRoomEvents(true).setPublishUserID(true).setDeleteNullProperties(true).getFlags(), 63);
    // Suppressing player info adds 64 and turning the broadcast off removes 32: 63 + 64 - 32 = 95.
    EXPECT_EQ(o.setSuppressPlayerInfo(true).setBroadcastPropertiesChangeToAll(false).getFlags(), 95);
    // setFlag takes a mask and changes all its bits in one call: 95 - 8 - 16 = 71.
    EXPECT_EQ(o.setFlag(8 | 16, false).getFlags(), 71);
    // The always-set bit survives a mask that names it.
    EXPECT_EQ(o.setFlag(1, false).getFlags(), 71);
    // Clearing the full mask leaves just bit 0.
    EXPECT_EQ(o.setFlag(0xFF, false).getFlags(), 1);
}

// The options hold the list behind a pointer, so copying, assigning, replacing and clearing must
// each leave exactly one owner per list.
TEST(RoomOptions, PluginListsAreOwnedAndCopiedDeeply)
{
    RoomOptions o;
    JVector<JString> empty;
    o.setPlugins(&empty);
    // A pointer to an empty list is stored as an empty list, and only a null pointer means no
    // list.
    ASSERT_NE(o.getPlugins(), nullptr);
    EXPECT_EQ(o.getPlugins()->getSize(), 0u);
    o.setPlugins(nullptr);
    EXPECT_EQ(o.getPlugins(), nullptr);

    JVector<JString> list = strings({L"a"});
    o.setPlugins(&list);
    list.addElement(L"b"); // the options hold their own copy
    RoomOptions copy(o);
    JVector<JString> other = strings({L"x", L"y"});
    // Replacing the copy's list must not reach the original, which still holds its single "a".
    copy.setPlugins(&other);
    ASSERT_NE(o.getPlugins(), nullptr);
    EXPECT_EQ(o.getPlugins()->getSize(), 1u);
    EXPECT_EQ(text((*o.getPlugins())[0]), L"a");

    RoomOptions assigned;
    assigned = copy;
    // Equal addresses would mean that both objects share one list, and a change or release through
    // one would reach the other.
    EXPECT_NE(assigned.getPlugins(), copy.getPlugins());
    EXPECT_EQ(assigned.getPlugins()->getSize(), 2u);
    // Assigning from options without a list has to drop the two-entry list held so far.
    assigned = RoomOptions();
    EXPECT_EQ(assigned.getPlugins(), nullptr);
    // The argument points to the list that the call replaces. The setter has to copy it before
    // letting the old one go, or it would read released memory.
    o.setPlugins(o.getPlugins()); // its own list
    EXPECT_EQ(o.getPlugins()->getSize(), 1u);
}

// The bits are 1 for httpForward, 2 for the auth cookie, 4 for sendSync and 8 for sendState. Each
// setter touches its own bit and leaves the rest, so 15 without sendSync is 11 and 2 + 8 is 10.
TEST(WebFlags, BitsAndTextForm)
{
    EXPECT_EQ(WebFlags(15).setSendSync(false).getFlags(), 11);
    EXPECT_EQ(WebFlags(0).setHttpForward(true).getFlags(), 1);
    EXPECT_EQ(WebFlags(3).setHttpForward(false).getFlags(), 2);
    EXPECT_EQ(WebFlags(0).setSendAuthCookie(true).setSendState(true).getFlags(), 10);
    WebFlags const f(3);
    EXPECT_TRUE(f.getHttpForward());
    EXPECT_TRUE(f.getSendAuthCookie());
    EXPECT_FALSE(f.getSendSync());
    EXPECT_FALSE(f.getSendState());
    // The text gives the number first and then each bit by name. The capital S in SendAuthCookie
    // is part of the expected output.
    EXPECT_EQ(textOf(f), L"3 {httpForward: true, SendAuthCookie: true, sendSync: false, sendState: false}");
    EXPECT_EQ(textOf(WebFlags(12)), L"12 {httpForward: false, SendAuthCookie: false, sendSync: true, sendState: true}");
}

TEST(RaiseEventOptions, TargetsCopiesAndTextForm)
{
    RaiseEventOptions o;
    // Without targets the pointer is null and the count 0, and the text form prints an empty pair
    // of brackets.
    EXPECT_EQ(o.getTargetPlayers(), nullptr);
    EXPECT_EQ(o.getNumTargetPlayers(), 0);
    EXPECT_EQ(textOf(o), L"{channelID=0, eventCaching=0, targetPlayers=[], receiverGroup=0, interestGroup=0, "
                         L"webFlags=0 {httpForward: false, SendAuthCookie: false, sendSync: false, sendState: false}, "
                         L"cacheSliceIndex=0, encrypt=false}");

    int targets[] = {3, 7};
    // The targets come as a pointer and a count, here two entries, followed by receiver group 1
    // and interest group 9.
    RaiseEventOptions full(2, 4, targets, 2, 1, 9, WebFlags(1), 6, true);
    targets[0] = 100; // the pointer is not kept
    EXPECT_EQ(textOf(full), L"{channelID=2, eventCaching=4, targetPlayers=[3, 7], receiverGroup=1, interestGroup=9, "
                            L"webFlags=1 {httpForward: true, SendAuthCookie: false, sendSync: false, sendState: false}, "
                            L"cacheSliceIndex=6, encrypt=true}");

    RaiseEventOptions copy(full);
    EXPECT_TRUE(copy.getEncrypt());
    // targets[0] is 100 by now, so a count of 1 gives the copy just that number while the original
    // keeps 3 and 7.
    copy.setTargetPlayers(targets, 1);
    EXPECT_EQ(full.getNumTargetPlayers(), 2);
    EXPECT_EQ(full.getTargetPlayers()[0], 3);
    EXPECT_EQ(copy.getTargetPlayers()[0], 100);
    // The count decides: with 0 the stored pointer becomes null although the argument is a valid
    // array.
    copy.setTargetPlayers(targets, 0);
    EXPECT_EQ(copy.getTargetPlayers(), nullptr);
    // The getter returns null here, so this passes null with a count of 0, which is accepted.
    copy.setTargetPlayers(copy.getTargetPlayers(), 0);
    // Source and destination are the same array. The wanted numbers must be copied out before the
    // old array is released, which here shortens [3, 7] to [3].
    full.setTargetPlayers(full.getTargetPlayers(), 1); // its own numbers
    EXPECT_EQ(full.getNumTargetPlayers(), 1);
    EXPECT_EQ(full.getTargetPlayers()[0], 3);

    // Assigning default options must also reset the encrypt flag and drop the remaining target.
    full = RaiseEventOptions();
    EXPECT_FALSE(full.getEncrypt());
    EXPECT_EQ(full.getNumTargetPlayers(), 0);
    full.setWebFlags(WebFlags(8)).setChannelID(1).setEventCaching(10).setReceiverGroup(2).setInterestGroup(3);
    full.setCacheSliceIndex(-4).setEncrypt(true);
    EXPECT_EQ(full.getWebFlags().getFlags(), 8);
    EXPECT_EQ(full.getChannelID(), 1);
    EXPECT_EQ(full.getEventCaching(), 10);
    EXPECT_EQ(full.getReceiverGroup(), 2);
    EXPECT_EQ(full.getInterestGroup(), 3);
    // The index is signed, and a negative value is stored unchanged.
    EXPECT_EQ(full.getCacheSliceIndex(), -4);
}

TEST(SendDirectOptions, FromRaiseOptionsAndTextForm)
{
    JVector<int> targets;
    targets.addElement(4);
    SendDirectOptions o(targets, true, 2);
    EXPECT_EQ(textOf(o), L"{targetPlayers=[4], fallbackRelay=true, receiverGroup=2}");

    int const raiseTargets[] = {3, 7};
    RaiseEventOptions const raise(0, 0, raiseTargets, 2, 1);
    // Only the target players and the receiver group come from the raise options. They have no
    // fallbackRelay to offer, so the value true from the constructor stays.
    o = raise;
    EXPECT_TRUE(o.getFallbackRelay()); // assignment keeps it
    EXPECT_EQ(textOf(o), L"{targetPlayers=[3, 7], fallbackRelay=true, receiverGroup=1}");

    SendDirectOptions const made(raise);
    // A newly constructed object has no earlier value to keep, so fallbackRelay starts as false.
    EXPECT_FALSE(made.getFallbackRelay());
    EXPECT_EQ(made.getTargetPlayers().getSize(), 2u);
    // Raise options without targets hold a null pointer, which has to turn into an empty list
    // here.
    EXPECT_EQ(textOf(SendDirectOptions(RaiseEventOptions())), L"{targetPlayers=[], fallbackRelay=false, receiverGroup=0}");

    SendDirectOptions copy(o);
    // The three setters change only the copy, and the original must still have its two targets.
    copy.setTargetPlayers(JVector<int>()).setFallbackRelay(false).setReceiverGroup(0);
    EXPECT_EQ(o.getTargetPlayers().getSize(), 2u);
    EXPECT_EQ(copy.getTargetPlayers().getSize(), 0u);
}
