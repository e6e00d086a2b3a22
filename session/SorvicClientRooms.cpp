// Room operations: create, join (by name, or creating, at random), leave; the local player and
// interest groups.
#include <exception>
#include <optional>
#include <utility>

#include "common/Hashtable.h"
#include "common/Object.h"
#include "matchmaking/RoomOptions.h"
#include "matchmaking/WebFlags.h"
#include "session/SessionText.h"
#include "session/SlotCall.h"
#include "session/SorvicClientImpl.h"
#include "session/TableConversion.h"

namespace SorvicCore::Matchmaking
{
    using Quarnel::Common::Hashtable;
    using Quarnel::Common::JString;
    using Quarnel::Common::JVector;
    using SessionText::Wide;
    using SessionText::WideList;

    namespace
    {
        using CreateResult = SorvicClient::Impl::CreateResult;
        using JoinResult = SorvicClient::Impl::JoinResult;
        using LeaveResult = SorvicClient::Impl::LeaveResult;

        // The state guard of the five room-joining operations, then the slot's own.
        template <typename E, typename R>
        std::optional<Error<E>> JoinGuard(SorvicClient::Impl* impl, Common::PendingSlot<R>* slot, char8_t const* busy)
        {
            // A null impl is treated as Disconnected, so the switch returns before slot is used.
            // The callers depend on this, because they pass a null slot together with a null impl.
            SessionState const state = impl ? impl->state : SessionState::Disconnected;
            // There is no default case, so a compiler that warns about unhandled enumerators can
            // point here when SessionState gains a value.
            switch (state)
            {
            case SessionState::Disconnected:
            case SessionState::Connecting:
            case SessionState::Disconnecting: return Error<E>{E::NotConnected, u8"Not connected"};
            // Joining and leaving both block a new join, whichever of the five operations started
            // them, because the state is shared while the slots are separate.
            case SessionState::JoiningRoom:
            case SessionState::LeavingRoom:
                return Error<E>{E::OperationInProgress, u8"Another room operation is in progress"};
            case SessionState::InRoom: return Error<E>{E::AlreadyInRoom, u8"Already in a room"};
            // The only state that goes on to the slot test. StartJoin counts on this when it puts
            // the state back to Connected after a refusal.
            case SessionState::Connected: break;
            }
            if (slot->IsBusy())
                return Error<E>{E::OperationInProgress, busy};
            return std::nullopt;
        }

        // Runs prepare; a throw puts the state back to Connected before it leaves.
        template <typename F> auto Preparing(SorvicClient::Impl* impl, F&& prepare)
        {
            try
            {
                return prepare();
            }
            catch (...)
            {
                // Without this, an exception during conversion, such as a failed allocation, would
                // leave the state at JoiningRoom, and JoinGuard would refuse each later join as
                // already in progress.
                impl->state = SessionState::Connected;
                throw;
            }
        }

        // The room options of a create; custom properties already converted.
        Quarnel::Brannic::RoomOptions BuildRoomOptions(CreateRoomOptions const& o, Hashtable const* custom)
        {
            // These are starting values; the setters below replace them with the caller's. The
            // settings guarded by an if keep the value given here when the caller left them empty.
            Quarnel::Brannic::RoomOptions out(true, true, 0, Hashtable(), JVector<JString>(), JString(), 0, 0, 0,
                                              nullptr, 0, Quarnel::Brannic::RoomOptions::getDefaultFlags());
            out.setIsVisible(o.IsVisible)
                .setIsOpen(o.IsOpen)
                .setMaxPlayers(o.MaxPlayers)
                .setPlayerTtl(o.PlayerTtlMs)
                .setEmptyRoomTtl(o.EmptyRoomTtlMs)
                .setDirectMode(o.DirectMode)
                .setFlags(o.OptionFlags);
            // Both a null pointer and an empty table leave the empty Hashtable from the
            // constructor in place.
            if (custom && custom->getSize())
                out.setCustomRoomProperties(*custom);
            if (!o.LobbyProperties.empty())
                out.setPropsListedInLobby(WideList(o.LobbyProperties));
            // The lobby type counts only together with a name: with an empty LobbyName, LobbyType
            // is ignored and the constructor's value stays.
            if (!o.LobbyName.empty())
            {
                out.setLobbyName(Wide(o.LobbyName));
                out.setLobbyType(static_cast<unsigned char>(o.LobbyType));
            }
            if (!o.Plugins.empty())
            {
                JVector<JString> const plugins = WideList(o.Plugins);
                out.setPlugins(&plugins);
            }
            return out;
        }

        // A map that cannot be sent refuses the operation: sending it empty would make a room
        // without its properties, or match any room.
        std::u8string UnsendableText(char8_t const* what, std::u8string const& key)
        {
            // The prefix must end in a space, since none is added here. "Custom room property "
            // with the key "score" gives "Custom room property score cannot be converted for
            // sending".
            return std::u8string(what) + key + u8" cannot be converted for sending";
        }
    } // namespace

    namespace
    {
        // What a create, join or random join sends, converted before anything is sent.
        struct Outgoing
        {
            JString name;
            // Filled only by RoomOptionsOf, and only on success. The three creating operations
            // dereference it without a test, which holds because StartJoin has already returned an
            // error if the conversion was refused.
            std::optional<Quarnel::Brannic::RoomOptions> roomOptions;
            // Written by FilterOf for the random joins; the other operations leave it empty and do
            // not send it.
            Hashtable filter;
            JString lobby;
            JString sql;
            // Expected users. Each operation fills this itself or through FilterOf, and
            // RoomOptionsOf does not touch it.
            JVector<JString> users;
            // The channel by which the prepare step reports failure: StartJoin looks only at
            // whether this is empty, so a helper that gives up has to set it.
            std::u8string refusal; // not empty: a map that cannot be sent, named
        };

        void RoomOptionsOf(Outgoing& out, CreateRoomOptions const& options)
        {
            Hashtable custom;
            // One pass does two jobs: it fills custom with the converted entries and returns the
            // first key that cannot be converted, if there is one.
            if (auto bad = FindUnconvertibleKey(options.CustomProperties, &custom))
            {
                out.refusal = UnsendableText(u8"Custom room property ", *bad);
                return;
            }
            // Reached only when each property converted, so a value in roomOptions and an empty
            // refusal go together.
            out.roomOptions.emplace(BuildRoomOptions(options, &custom));
        }

        void FilterOf(Outgoing& out, MatchmakingOptions const& options)
        {
            // Converts straight into out.filter. On a refusal the table and the fields below are
            // not used, because StartJoin returns the error before anything is sent.
            if (auto bad = FindUnconvertibleKey(options.ExpectedProperties, &out.filter))
            {
                out.refusal = UnsendableText(u8"Expected room property ", *bad);
                return;
            }
            out.lobby = Wide(options.LobbyName);
            out.sql = Wide(options.SqlLobbyFilter);
            out.users = WideList(options.ExpectedUsers);
        }

        // The create side's users as they stand, then the join side's not listed yet.
        std::vector<std::u8string> MergedUsers(std::vector<std::u8string> merged, std::vector<std::u8string> const& join)
        {
            // For example, {a, b} merged with {b, c, c} gives {a, b, c}: b is already present, the
            // first c is appended, and the second c then finds it. Duplicates within the create
            // side's own list are kept, because only the join side is checked.
            for (std::u8string const& user : join)
            {
                bool listed = false;
                // Scans merged as it grows, which is what catches duplicates inside join. The cost
                // is the product of the two list lengths, so this suits short lists.
                for (std::u8string const& present : merged)
                    listed = listed || present == user;
                if (!listed)
                    merged.push_back(user);
            }
            return merged;
        }

        // The start every room-joining operation shares: the guards, the joining state, then what it
        // sends converted into out by prepare. An error: the operation is refused and the client is
        // back where it was.
        template <typename E, typename R, typename F>
        std::optional<Error<E>> StartJoin(SorvicClient::Impl* impl, Common::PendingSlot<R>* slot, char8_t const* busy,
                                          Outgoing& out, F&& prepare)
        {
            // Nothing has changed at this point, so a refusal here returns without touching the
            // state. It also ends the call for a null impl, which the next line would dereference.
            if (auto refused = JoinGuard<E>(impl, slot, busy))
                return refused;
            // Set before the conversion, so there are two ways back to Connected: Preparing
            // handles a throw, and the refusal branch below handles a map that cannot be sent.
            impl->state = SessionState::JoiningRoom;
            Preparing(impl, [&] { prepare(out); });
            // On success the state stays JoiningRoom, and the caller goes on to BeginSlotCall with
            // Connected as the state for a call that fails to start.
            if (out.refusal.empty())
                return std::nullopt;
            impl->state = SessionState::Connected;
            // The text is moved out, so out.refusal should not be read after this.
            return Error<E>{E::InvalidArgument, std::move(out.refusal)};
        }
    } // namespace

    // options is taken by value and so lives in the coroutine frame, but name is only a view: its
    // characters must remain valid until the prepare step has copied them.
    Common::Task<CreateResult> SorvicClient::CreateRoom(std::u8string_view name, CreateRoomOptions options)
    {
        Impl* const impl = mImpl;
        // Lives in the coroutine frame. The lambdas below hold references to it, and both the
        // preparing and the sending step work on this one object.
        Outgoing out;
        // The conditional avoids forming a member address from a null impl; JoinGuard then answers
        // NotConnected without looking at the slot.
        if (auto refused = StartJoin<CreateRoomError>(impl, impl ? &impl->createRoomSlot : nullptr,
                                                      u8"Room creation already in progress", out,
                                                      [&](Outgoing& o)
                                                      {
                                                          o.name = Wide(name);
                                                          // If the properties are refused, the users are still
                                                          // converted on the next line, but StartJoin discards
                                                          // the whole result.
                                                          RoomOptionsOf(o, options);
                                                          o.users = WideList(options.ExpectedUsers);
                                                      }))
            co_return std::move(*refused);
        // SessionState::Connected is where the client goes back to if the request cannot be
        // started, which undoes the JoiningRoom set by StartJoin. A value in done ends the
        // operation without waiting on the slot.
        if (auto done = BeginSlotCall<CreateRoomError>(impl, impl->createRoomSlot, SessionState::Connected,
                                                       u8"Failed to initiate room creation",
                                                       [&] { return impl->client.opCreateRoom(out.name, *out.roomOptions, out.users); }))
            co_return std::move(*done);
        // The slot is completed from a matchmaking client callback, and the coroutine resumes
        // inside that callback.
        co_return co_await impl->createRoomSlot.Wait();
    }

    Common::Task<JoinResult> SorvicClient::JoinRoom(std::u8string_view name, JoinRoomOptions options)
    {
        Impl* const impl = mImpl;
        Outgoing out;
        // There are no property maps to convert, so a refusal can come only from the guards.
        if (auto refused = StartJoin<JoinRoomError>(impl, impl ? &impl->joinRoomSlot : nullptr,
                                                    u8"Room join already in progress", out,
                                                    [&](Outgoing& o)
                                                    {
                                                        o.name = Wide(name);
                                                        o.users = WideList(options.ExpectedUsers);
                                                    }))
            co_return std::move(*refused);
        // Rejoining uses the same request and the same slot as a plain join; only the flag
        // differs.
        if (auto done = BeginSlotCall<JoinRoomError>(impl, impl->joinRoomSlot, SessionState::Connected,
                                                     u8"Failed to initiate room join",
                                                     [&] { return impl->client.opJoinRoom(out.name, options.Rejoin, 0, out.users); }))
            co_return std::move(*done);
        co_return co_await impl->joinRoomSlot.Wait();
    }

    Common::Task<JoinResult> SorvicClient::JoinOrCreateRoom(std::u8string_view name, CreateRoomOptions createOptions,
                                                            JoinRoomOptions joinOptions)
    {
        // Tested before the session state, so a caller who asks for a rejoin gets InvalidArgument
        // even when not connected.
        if (joinOptions.Rejoin)
            co_return Error<JoinRoomError>{JoinRoomError::InvalidArgument,
                                           u8"JoinOrCreateRoom cannot rejoin; use JoinRoom with JoinRoomOptions::Rejoin"};
        Impl* const impl = mImpl;
        Outgoing out;
        if (auto refused = StartJoin<JoinRoomError>(
                impl, impl ? &impl->joinOrCreateSlot : nullptr, u8"Room join/create already in progress", out,
                [&](Outgoing& o)
                {
                    o.name = Wide(name);
                    RoomOptionsOf(o, createOptions);
                    // One request covers both outcomes, joining and creating, so the users
                    // expected by either side are combined into a single list without repeating
                    // the join side's.
                    o.users = WideList(MergedUsers(createOptions.ExpectedUsers, joinOptions.ExpectedUsers));
                }))
            co_return std::move(*refused);
        // Uses its own slot but reports JoinRoomError, so a failed creation also reaches the
        // caller as a join error.
        if (auto done = BeginSlotCall<JoinRoomError>(
                impl, impl->joinOrCreateSlot, SessionState::Connected, u8"Failed to initiate join/create",
                [&] { return impl->client.opJoinOrCreateRoom(out.name, *out.roomOptions, 0, out.users); }))
            co_return std::move(*done);
        co_return co_await impl->joinOrCreateSlot.Wait();
    }

    Common::Task<JoinResult> SorvicClient::JoinRandomRoom(MatchmakingOptions options)
    {
        Impl* const impl = mImpl;
        Outgoing out;
        // out.roomOptions stays empty here, since a random join creates nothing, and the call
        // below does not read it.
        if (auto refused = StartJoin<JoinRoomError>(impl, impl ? &impl->joinRandomSlot : nullptr,
                                                    u8"Random room join already in progress", out,
                                                    [&](Outgoing& o) { FilterOf(o, options); }))
            co_return std::move(*refused);
        if (auto done = BeginSlotCall<JoinRoomError>(
                impl, impl->joinRandomSlot, SessionState::Connected, u8"Failed to initiate random join",
                [&]
                {
                    // The player limit, mode and lobby type are read from options directly because
                    // they need no string or table conversion; the rest comes from out as FilterOf
                    // left it.
                    return impl->client.opJoinRandomRoom(out.filter, options.MaxPlayers, options.MatchmakingMode,
                                                         out.lobby, static_cast<unsigned char>(options.LobbyType),
                                                         out.sql, out.users);
                }))
            co_return std::move(*done);
        co_return co_await impl->joinRandomSlot.Wait();
    }

    // Both option sets are taken by value, so overwriting the lobby fields of createOptions below
    // does not reach the caller's object.
    Common::Task<JoinResult> SorvicClient::JoinRandomOrCreateRoom(CreateRoomOptions createOptions,
                                                                  MatchmakingOptions options)
    {
        Impl* const impl = mImpl;
        Outgoing out;
        if (auto refused = StartJoin<JoinRoomError>(impl, impl ? &impl->joinRandomOrCreateSlot : nullptr,
                                                    u8"Random room join/create already in progress", out,
                                                    [&](Outgoing& o)
                                                    {
                                                        // A room made here lands in the lobby that was searched.
                                                        createOptions.LobbyName = options.LobbyName;
                                                        // Replaces whatever lobby the caller put in
                                                        // createOptions. It has to come before
                                                        // RoomOptionsOf, which copies the lobby fields into
                                                        // the options that are sent.
                                                        createOptions.LobbyType = options.LobbyType;
                                                        RoomOptionsOf(o, createOptions);
                                                        // Stops at the first refusal. If both maps had a bad
                                                        // key, FilterOf would otherwise replace the message
                                                        // about the custom property with its own.
                                                        if (o.refusal.empty())
                                                            FilterOf(o, options);
                                                    }))
            co_return std::move(*refused);
        if (auto done = BeginSlotCall<JoinRoomError>(
                impl, impl->joinRandomOrCreateSlot, SessionState::Connected, u8"Failed to initiate random join/create",
                [&]
                {
                    // The method takes no room name, so an empty one is sent. The request carries
                    // both the options for a new room and the filter for finding an existing one.
                    return impl->client.opJoinRandomOrCreateRoom(JString(), *out.roomOptions, out.filter,
                                                                 options.MaxPlayers, options.MatchmakingMode, out.lobby,
                                                                 static_cast<unsigned char>(options.LobbyType), out.sql,
                                                                 out.users);
                }))
            co_return std::move(*done);
        co_return co_await impl->joinRandomOrCreateSlot.Wait();
    }

    Common::Task<LeaveResult> SorvicClient::LeaveRoom(bool willComeBack)
    {
        Impl* const impl = mImpl;
        // The null test and the state test share one answer, so a disconnected client also gets
        // NotInRoom here.
        if (impl == nullptr || impl->state != SessionState::InRoom)
            co_return Error<LeaveRoomError>{LeaveRoomError::NotInRoom, u8"Not in a room"};
        if (impl->leaveRoomSlot.IsBusy())
            co_return Error<LeaveRoomError>{LeaveRoomError::OperationInProgress, u8"Leave room already in progress"};
        // While this state lasts, JoinGuard answers new joins with OperationInProgress, and the
        // InRoom checks in this file refuse property and group changes.
        impl->state = SessionState::LeavingRoom;
        // A refused leave leaves the client in its room.
        if (auto done = BeginSlotCall<LeaveRoomError>(impl, impl->leaveRoomSlot, SessionState::InRoom,
                                                      u8"Failed to initiate leave room",
                                                      [&] { return impl->client.opLeaveRoom(willComeBack, false); }))
            co_return std::move(*done);
        co_return co_await impl->leaveRoomSlot.Wait();
    }

    // Works outside a room too, unlike the property calls below: only a missing implementation
    // stops it.
    void SorvicClient::SetPlayerName(std::u8string_view name)
    {
        if (mImpl == nullptr)
            return;
        JString const wide = Wide(name);
        // Setting the name goes through CallClient so that a client destroyed during the call is
        // freed only after the call has returned.
        mImpl->CallClient([&] { return mImpl->client.getLocalPlayer().setName(wide, Quarnel::Brannic::WebFlags(0)); });
    }

    bool SorvicClient::SetPlayerProperties(SorvicMap const& properties)
    {
        if (mImpl == nullptr || mImpl->state != SessionState::InRoom)
            return false;
        // Only keys holding the variant alternative at index 6 are accepted. One other key refuses
        // the whole map before anything is converted or sent, and without a log entry. The number
        // depends on the order of alternatives in SorvicKey and must follow any change there.
        for (SorvicKey const& key : properties.Keys)
            if (key.index() != 6)
                return false;
        Hashtable table;
        // Fills table while looking for a key whose entry cannot be converted. Unlike the key
        // check above, this refusal is logged with the name of the key.
        if (auto bad = FindUnconvertibleKey(properties, &table))
        {
            Common::GlobalLogger->Log(Common::LogLevel::Error, u8"SetPlayerProperties: player property ", *bad,
                                      u8" cannot be converted for sending");
            return false;
        }
        // Kept apart from mImpl because the client may be destroyed during the call, and its
        // members are then out of reach.
        Impl* const impl = mImpl;
        auto const outcome = impl->CallClient(
            [&] { return impl->client.getLocalPlayer().mergeCustomProperties(table, Quarnel::Brannic::WebFlags(0)); });
        if (!outcome.gone && outcome.failure)
            std::rethrow_exception(outcome.failure);
        // Reached also when the client was destroyed during the call. The merge's own result is
        // not passed on, so true means the properties were handed over.
        return true;
    }

    bool SorvicClient::RemovePlayerProperties(std::vector<std::u8string> const& names)
    {
        if (mImpl == nullptr || mImpl->state != SessionState::InRoom)
            return false;
        Impl* const impl = mImpl;
        // Each name is a separate merge. An empty list makes no call and still returns true.
        for (std::u8string const& name : names)
        {
            Hashtable removal;
            // A removal is expressed as a merge that gives the name a default-constructed Object
            // as its value.
            removal.put(Wide(name), Quarnel::Common::Object());
            auto const outcome = impl->CallClient(
                [&] { return impl->client.getLocalPlayer().mergeCustomProperties(removal, Quarnel::Brannic::WebFlags(0)); });
            // The implementation may already be freed, so the loop must not go on to use impl. The
            // remaining names are not sent.
            if (outcome.gone)
                return true;
            // A throw partway through leaves the names before this one already merged; nothing is
            // rolled back.
            if (outcome.failure)
                std::rethrow_exception(outcome.failure);
        }
        return true;
    }

    bool SorvicClient::ChangeGroups(std::vector<std::uint8_t> const& groupsToRemove,
                                    std::vector<std::uint8_t> const& groupsToAdd)
    {
        if (mImpl == nullptr || mImpl->state != SessionState::InRoom)
            return false;
        // Copies in the library's vector type. The request gets their addresses, which stay valid
        // throughout because CallClient runs the lambda before it returns.
        JVector<unsigned char> remove, add;
        for (std::uint8_t g : groupsToRemove)
            remove.addElement(g);
        for (std::uint8_t g : groupsToAdd)
            add.addElement(g);
        Impl* const impl = mImpl;
        auto const outcome = impl->CallClient([&] { return impl->client.opChangeGroups(&remove, &add); });
        // As with the property calls, an exception is passed on only while the client exists. If
        // the client was destroyed, the caller gets the recorded result, which is false when the
        // call threw.
        if (outcome.failure && !outcome.gone)
            std::rethrow_exception(outcome.failure);
        return outcome.result;
    }
} // namespace SorvicCore::Matchmaking
