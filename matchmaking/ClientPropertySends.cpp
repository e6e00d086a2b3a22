// Property changes the local model takes before the server agrees (the room's open and visible flags,
// player limit, lobby-listed names and custom properties; a player's custom properties): each accepted
// send remembers what the model held for its keys,
// and a refusal answered by the server puts those values back, as far as the model still holds what was
// sent (a later change by someone else is kept). Answers come in the order of the sends.
#include "common/TypeCode.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/PropertyKeys.h"

namespace Quarnel::Brannic
{
    using Common::Hashtable;
    using Common::JString;
    using Common::Object;
    using Common::ValueObject;

    namespace
    {
        bool isString(Object const& key)
        {
            return key.getType() == Common::TypeCode::STRING && key.getDimensions() == 0;
        }

        // What the model holds for a custom property of a player; false for any other key.
        bool playerValue(Player const& player, Object const& key, Object& out)
        {
            if (!isString(key))
                return false;
            Object const* value = player.getCustomProperties().getValue(key);
            out = value ? *value : Object();
            return true;
        }

        // What the joined room's model holds for one property key; false for keys the model takes
        // only from the server (master client, expected users, ...), which are never rolled back.
        bool modelValue(MutableRoom const& room, Object const& key, Object& out)
        {
            if (key.getType() == Common::TypeCode::STRING && key.getDimensions() == 0)
            {
                Object const* value = room.getCustomProperties().getValue(key);
                out = value ? *value : Object();
                return true;
            }
            if (key.getType() != Common::TypeCode::BYTE || key.getDimensions() != 0)
                return false;
            switch (*static_cast<unsigned char const*>(key.getData()))
            {
            case RoomPropertyKey::MAX_PLAYERS: out = ValueObject<unsigned char>(room.getMaxPlayers()); return true;
            case RoomPropertyKey::IS_OPEN: out = ValueObject<bool>(room.getIsOpen()); return true;
            case RoomPropertyKey::IS_VISIBLE: out = ValueObject<bool>(room.getIsVisible()); return true;
            case RoomPropertyKey::PROPS_LISTED_IN_LOBBY:
            {
                auto const& names = room.getPropsListedInLobby();
                out = ValueObject<JString const*>(names.getCArray(), static_cast<int>(names.getSize()));
                return true;
            }
            default: return false;
            }
        }
    } // namespace

    void Client::notePropertySend(int playerNr, Hashtable const& properties, Hashtable const& expected)
    {
        PendingPropertySend entry;
        entry.playerNr = playerNr;
        Player const* player = playerNr && mpCurrentlyJoinedRoom ? mpCurrentlyJoinedRoom->getPlayerForNumber(playerNr)
                                                                  : nullptr;
        // A check-and-set send changes nothing locally.
        if (!expected.getSize() && mpCurrentlyJoinedRoom && (playerNr == 0 || player))
        {
            auto const& keys = properties.getKeys();
            for (unsigned int i = 0; i < keys.getSize(); ++i)
            {
                Object previous;
                if (player ? !playerValue(*player, keys[i], previous)
                           : !modelValue(*mpCurrentlyJoinedRoom, keys[i], previous))
                    continue;
                entry.sent.put(keys[i], properties[i]);
                entry.previous.put(keys[i], previous);
            }
        }
        mPendingPropertySends.push_back(std::move(entry));
    }

    void Client::onPropertySendAnswered(short returnCode)
    {
        if (mPendingPropertySends.empty())
            return;
        PendingPropertySend const entry = std::move(mPendingPropertySends.front());
        mPendingPropertySends.pop_front();
        if (!returnCode || !entry.sent.getSize() || !mpCurrentlyJoinedRoom)
            return;
        Player const* player =
            entry.playerNr ? mpCurrentlyJoinedRoom->getPlayerForNumber(entry.playerNr) : nullptr;
        if (entry.playerNr && !player)
            return;
        Hashtable restore;
        auto const& keys = entry.sent.getKeys();
        for (unsigned int i = 0; i < keys.getSize(); ++i)
        {
            Object now;
            Object const* sent = entry.sent.getValue(keys[i]);
            bool const held = player ? playerValue(*player, keys[i], now) : modelValue(*mpCurrentlyJoinedRoom, keys[i], now);
            // A null sent value deletes: the model then holds nothing for the key.
            if (held && sent &&
                (now == *sent || (now.getType() == Common::TypeCode::EG_NULL && sent->getType() == Common::TypeCode::EG_NULL)))
                restore.put(keys[i], *entry.previous.getValue(keys[i]));
        }
        if (!restore.getSize())
            return;
        if (player)
        {
            QL_LOG(mLogger, Common::DebugLevel::WARNINGS,
                   L"the server refused a property change of player %d: %u value(s) rolled back", entry.playerNr,
                   restore.getSize());
            Internal::PlayerPropertiesUpdateInformant::onUpdate(*mpCurrentlyJoinedRoom, entry.playerNr, restore);
            return;
        }
        QL_LOG(mLogger, Common::DebugLevel::WARNINGS, L"the server refused a room property change: %u value(s) rolled back",
               restore.getSize());
        Internal::RoomPropertiesCacher::cache(*mpCurrentlyJoinedRoom, restore);
    }
} // namespace Quarnel::Brannic
