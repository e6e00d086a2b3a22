// Connecting, reconnecting, disconnecting and regions.
#include <utility>

#include "common/Dictionary.h"
#include "common/JString.h"
#include "common/TypeCode.h"
#include "common/ValueObject.h"
#include "session/Logger.h"
#include "session/SessionText.h"
#include "session/SlotCall.h"
#include "session/SorvicClientImpl.h"
#include "session/ToStringType.h"
#include "session/ValueConversion.h"

namespace SorvicCore::Matchmaking
{
    using Common::GlobalLogger;
    using Common::LogLevel;
    using Quarnel::Common::JString;
    using SessionText::Wide;
    using Quarnel::Common::Object;

    namespace
    {
        // Lets the error type be deduced from the enumerator, so the co_return lines below need
        // not spell out Error<...>.
        template <typename E> Error<E> Fail(E code, char8_t const* text) { return Error<E>{code, text}; }
    } // namespace

    // Serves both BuildConnectOptions and SendCustomAuthData. User id, type and parameters are
    // always set; the data is set in the form that matches the variant's current alternative.
    Quarnel::Brannic::AuthenticationValues SorvicClient::Impl::ConvertAuthValues(AuthenticationValues const& values)
    {
        Quarnel::Brannic::AuthenticationValues out;
        out.setUserID(Wide(values.UserId));
        out.setType(values.Type);
        out.setParameters(Wide(values.Parameters));
        // The case numbers are positions in the Data variant, so reordering its alternatives means
        // changing these cases and the std::get calls with them.
        switch (values.Data.index())
        {
        // No data was given: setData is not called, and the output keeps what its constructor gave
        // it.
        case 0: break;
        case 1:
        {
            auto const& bytes = std::get<1>(values.Data);
            Quarnel::Common::JVector<unsigned char> data;
            for (std::uint8_t b : bytes)
                data.addElement(b);
            out.setData(data);
            break;
        }
        case 2: out.setData(Wide(std::get<2>(values.Data))); break;
        case 3:
        {
            auto const& dictionary = std::get<3>(values.Data);
            Quarnel::Common::Dictionary<JString, Object> data;
            // Keys and Values are parallel lists and the loop stops at the shorter one: with 3
            // keys and 2 values, the third key is ignored.
            for (std::size_t i = 0; i < dictionary.Keys.size() && i < dictionary.Values.size(); ++i)
            {
                // Only text keys can go into this dictionary. An entry with another key type, or
                // with a value that does not convert, is left out without a message.
                auto const* key = std::get_if<std::u8string>(&dictionary.Keys[i]);
                // Declared inside the loop so that nothing left by a failed conversion carries
                // over to the next entry.
                Object value;
                if (key != nullptr && ValueToObject(dictionary.Values[i], value))
                    data.put(Wide(*key), value);
            }
            out.setData(data);
            break;
        }
        // Reached when the variant holds no value, as its index is then variant_npos, and also for
        // an alternative added without a case here.
        default: throw std::bad_variant_access();
        }
        return out;
    }

    Quarnel::Brannic::ConnectOptions SorvicClient::Impl::BuildConnectOptions() const
    {
        // The constructor supplies the starting values, with the name server as the address; the
        // setters below replace them from the stored options.
        Quarnel::Brannic::ConnectOptions out(Quarnel::Brannic::AuthenticationValues(), JString(),
                                             JString(Quarnel::Brannic::ConnectOptions::M_NAMESERVER), 0, false, true);
        out.setAuthenticationValues(ConvertAuthValues(connectOptions.AuthValues));
        if (!connectOptions.Username.empty())
            out.setUsername(Wide(connectOptions.Username));
        // An empty address means "use the default": calling the setter with it would wipe out the
        // name server address. The user name is guarded in the same way.
        if (!connectOptions.ServerAddress.empty())
            out.setServerAddress(Wide(connectOptions.ServerAddress));
        // These settings have no "unset" form, so the stored value always replaces the
        // constructor's.
        out.setServerType(connectOptions.ServerType);
        out.setUseBackgroundSendReceiveThread(connectOptions.UseBackgroundSendReceiveThread);
        out.setTryUseDatagramEncryption(connectOptions.TryUseDatagramEncryption);
        return out;
    }

    // Claims connectSlot, starts the client and then waits until a listener callback completes the
    // slot. Errors found before or during the start are returned or thrown without waiting.
    Common::Task<std::optional<Error<ConnectError>>> SorvicClient::Connect()
    {
        // The pointer is kept in the coroutine, and after CallClient it may be used only once
        // outcome.gone has been ruled out.
        Impl* const impl = mImpl;
        if (impl == nullptr)
            co_return Fail(ConnectError::ConnectionFailed, u8"Failed to initiate connection");
        // This test comes before the slot test, so a second Connect during a running one gets
        // AlreadyConnected. Reconnect tests in the opposite order and answers OperationInProgress
        // in that case.
        if (impl->state != SessionState::Disconnected)
            co_return Fail(ConnectError::AlreadyConnected, u8"Already connected or connecting");
        if (impl->connectSlot.IsBusy())
            co_return Fail(ConnectError::OperationInProgress, u8"Connection already in progress");

        // Set before the client is called, because connectReturn may run inside that call and
        // returns the state to Disconnected only from Connecting.
        impl->state = SessionState::Connecting;
        impl->regionList.clear();
        // Makes AvailableRegions wait for this connection's list instead of answering with the
        // previous one. It must happen before the client call, which may already deliver the new
        // list.
        impl->regionsKnown = false;
        // Undoes the claim on the session. It writes through impl, so it must not run once the
        // implementation is gone.
        auto restore = [impl] {
            impl->connectSlot.Reset();
            impl->reconnecting = false;
            impl->state = SessionState::Disconnected;
        };
        // An optional allows the options to be built inside the try block and still be used after
        // it.
        std::optional<Quarnel::Brannic::ConnectOptions> options;
        try
        {
            options.emplace(impl->BuildConnectOptions());
        }
        catch (...)
        {
            // The conversion can throw, for instance on a variant without a value. Without this
            // step the session would stay in Connecting and refuse each later Connect.
            restore();
            throw;
        }
        // The slot must be active before the client call: connectReturn delivers its result only
        // to a busy slot.
        impl->connectSlot.active = true;
        impl->connectSlot.result.reset();
        impl->reconnecting = false;
        auto const outcome = impl->CallClient([&] { return impl->client.connect(*options); });
        // Tested first because impl must not be touched any more; that is also why restore is not
        // called here.
        if (outcome.gone)
            co_return Fail(ConnectError::Disconnected, PendingDisconnectText);
        // CallClient hands an exception back as a value, which lets the state be put right before
        // it is thrown on.
        if (outcome.failure)
        {
            restore();
            std::rethrow_exception(outcome.failure);
        }
        if (!outcome.result)
        {
            restore();
            co_return Fail(ConnectError::ConnectionFailed, u8"Failed to initiate connection");
        }
        // The callback may have completed the slot during the call. In that case its result is
        // taken at once and the coroutine does not suspend.
        if (auto ready = impl->connectSlot.Take())
            co_return std::move(*ready);
        co_return co_await impl->connectSlot.Wait();
    }

    // Takes the options by value so that the coroutine owns them. They are stored before the plain
    // Connect makes its checks, so they stay in place for later calls even when this one is
    // refused.
    Common::Task<std::optional<Error<ConnectError>>> SorvicClient::Connect(ConnectOptions options)
    {
        if (mImpl != nullptr)
            mImpl->connectOptions = options;
        std::optional<Error<ConnectError>> result;
        {
            // The block ends the inner task before this coroutine returns; the result has been
            // moved out by then.
            auto inner = Connect();
            result = co_await inner;
        }
        co_return result;
    }

    // Follows the same slot steps as Connect but calls reconnectAndRejoin. The connect options are
    // not rebuilt and the known region list is kept.
    Common::Task<std::optional<Error<ConnectError>>> SorvicClient::Reconnect()
    {
        Impl* const impl = mImpl;
        if (impl == nullptr)
            co_return Fail(ConnectError::ConnectionFailed, u8"Failed to initiate reconnection");
        if (impl->connectSlot.IsBusy())
            co_return Fail(ConnectError::OperationInProgress, u8"Connection already in progress");
        if (impl->state != SessionState::Disconnected)
            co_return Fail(ConnectError::AlreadyConnected, u8"Must be disconnected to reconnect");

        impl->state = SessionState::Connecting;
        impl->connectSlot.active = true;
        impl->connectSlot.result.reset();
        // Must be set before the call, since FinishReconnect ignores any report while this flag is
        // false.
        impl->reconnecting = true;
        auto const outcome = impl->CallClient([&] { return impl->client.reconnectAndRejoin(); });
        if (outcome.gone)
            co_return Fail(ConnectError::Disconnected, PendingDisconnectText);
        // A thrown exception and a plain refusal need the same rollback, so it is done once before
        // the two are told apart.
        if (outcome.failure || !outcome.result)
        {
            impl->connectSlot.Reset();
            impl->reconnecting = false;
            impl->state = SessionState::Disconnected;
            if (outcome.failure)
                std::rethrow_exception(outcome.failure);
            co_return Fail(ConnectError::ConnectionFailed, u8"Failed to initiate reconnection");
        }
        if (auto ready = impl->connectSlot.Take())
            co_return std::move(*ready);
        co_return co_await impl->connectSlot.Wait();
    }

    // Returns true when the report was the answer to a pending Reconnect and has been used up
    // here, and false when none was pending, so that the caller can handle the report as its own.
    bool SorvicClient::Impl::FinishReconnect(int errorCode, JString const& errorString)
    {
        if (!reconnecting || !connectSlot.IsBusy())
            return false;
        // Cleared before Complete, so code that runs when the waiting task resumes no longer finds
        // a reconnect pending.
        reconnecting = false;
        // Success completes the slot but leaves the state alone; within this method only a refusal
        // sets it.
        if (errorCode == 0)
        {
            Complete(connectSlot, ConnectResult());
            return true;
        }
        // The rejoin was refused: the matchmaking client goes back to the master server when it
        // can, so the session is connected exactly when the matchmaking client still is.
        SetStateFromCallback(client.getIsDisconnected() ? SessionState::Disconnected : SessionState::Connected);
        // With the text "full" and code 7 this gives "Rejoin failed: full (code 7)". It is logged
        // first, because the last step moves it into the error.
        std::u8string text = Common::Logger::Format(u8"Rejoin failed: ", Quarnel::Common::ToStringType(errorString),
                                                    u8" (code ", errorCode, u8")");
        GlobalLogger->Log(LogLevel::Error, text);
        Complete(connectSlot, MakeServerError<ConnectError>(errorCode, std::move(text)));
        return true;
    }

    // Being disconnected already, or having no implementation, counts as success and gives an
    // empty result.
    Common::Task<std::optional<Error<DisconnectError>>> SorvicClient::Disconnect()
    {
        Impl* const impl = mImpl;
        if (impl == nullptr || impl->state == SessionState::Disconnected)
            co_return std::nullopt;
        if (impl->disconnectSlot.IsBusy())
            co_return Fail(DisconnectError::OperationInProgress, u8"Disconnect already in progress");

        SessionState const old = impl->state;
        // Has to be worked out from the old state, which the next line overwrites. InRoom and
        // LeavingRoom give true, Connected gives false.
        impl->wasInRoom = old == SessionState::InRoom || old == SessionState::LeavingRoom;
        impl->state = SessionState::Disconnecting;
        impl->disconnectSlot.active = true;
        impl->disconnectSlot.result.reset();
        // The substitute report is made inside the lambda so that CallClient also covers whatever
        // disconnectReturn does. The lambda always returns true, so outcome.result is not looked
        // at afterwards.
        auto outcome = impl->CallClient([&] {
            impl->client.disconnect();
            // Nothing was connected yet (or the transport was already down): no report will
            // come from below, so this is the disconnect report.
            if (!impl->orphaned && !impl->disconnectSlot.result && impl->client.getIsDisconnected())
                impl->disconnectReturn();
            return true;
        });
        // Here a vanished implementation is a success, as nothing is left to disconnect; Connect
        // reports the same case as an error.
        if (outcome.gone)
            co_return std::nullopt;
        if (outcome.failure)
        {
            // Rolls back only if no callback has moved the state on. A failed call from InRoom
            // goes back to InRoom, but a state set during the call is kept.
            if (impl->state == SessionState::Disconnecting)
                impl->state = old;
            impl->wasInRoom = false;
            impl->disconnectSlot.Reset();
            std::rethrow_exception(outcome.failure);
        }
        if (auto ready = impl->disconnectSlot.Take())
            co_return std::move(*ready);
        co_return co_await impl->disconnectSlot.Wait();
    }

    // Sends no request itself: it answers from the stored list or waits for onAvailableRegions to
    // deliver one.
    Common::Task<std::variant<std::vector<RegionInfo>, Error<RegionError>>> SorvicClient::AvailableRegions()
    {
        Impl* const impl = mImpl;
        if (impl == nullptr)
            co_return Fail(RegionError::Disconnected, PendingDisconnectText);
        // Checked before the slot and the mode, so a known list is returned whatever the mode is
        // now. The caller gets a copy and the stored list stays.
        if (impl->regionsKnown)
            co_return impl->regionList;
        if (impl->regionsSlot.IsBusy())
            co_return Fail(RegionError::OperationInProgress, u8"Region query already in progress");
        // Only a client that lets the application choose ever receives a list: in the other
        // modes the query would hold its slot until a disconnect.
        if (impl->client.getRegionSelectionMode() != static_cast<unsigned char>(RegionSelectionMode::Select))
            co_return Fail(RegionError::OperationFailed,
                           u8"Failed to request regions: the region selection mode is not Select");
        impl->regionsSlot.active = true;
        impl->regionsSlot.result.reset();
        co_return co_await impl->regionsSlot.Wait();
    }

    // Success means that the client accepted the choice, not that a connection to the region
    // exists; neither the state nor a slot is changed here.
    Common::Task<std::optional<Error<RegionSelectionError>>> SorvicClient::SelectRegion(std::u8string_view region)
    {
        Impl* const impl = mImpl;
        if (impl == nullptr)
            co_return Fail(RegionSelectionError::OperationFailed, u8"Region selection was rejected");
        // The parameter is only a view, so its text must still exist when this line runs. From
        // here on the converted copy is used.
        JString const wide = Wide(region);
        auto const outcome = impl->CallClient([&] { return impl->client.selectRegion(wide); });
        if (!outcome.gone && outcome.failure)
            std::rethrow_exception(outcome.failure);
        // A vanished implementation is reported as a rejection, and an exception from the same
        // call is then not passed on.
        if (outcome.gone || !outcome.result)
            co_return Fail(RegionSelectionError::OperationFailed, u8"Region selection was rejected");
        co_return std::nullopt;
    }

    // The result is the client's immediate answer to the send call. Nothing here waits for the
    // authentication to finish.
    bool SorvicClient::SendCustomAuthData(AuthenticationValues const& values)
    {
        Impl* const impl = mImpl;
        if (impl == nullptr)
            return false;
        // Done outside CallClient, so a conversion error reaches the caller directly and before
        // anything is sent.
        auto const converted = Impl::ConvertAuthValues(values);
        auto const outcome =
            impl->CallClient([&] { return impl->client.opCustomAuthenticationSendNextStepData(converted); });
        if (!outcome.gone && outcome.failure)
            std::rethrow_exception(outcome.failure);
        return !outcome.gone && outcome.result;
    }

    // Gives the region stored by the last successful connectReturn, not the outcome of a new
    // measurement.
    std::u8string SorvicClient::GetBestRegion() const { return mImpl ? mImpl->connectedRegion : std::u8string(); }

    // AvailableRegions waits for a list only while the client's mode is Select, so that mode has
    // to be set before asking.
    bool SorvicClient::SetRegionSelectionMode(RegionSelectionMode mode)
    {
        return mImpl != nullptr && mImpl->client.setRegionSelectionMode(static_cast<unsigned char>(mode));
    }

    RegionSelectionMode SorvicClient::GetRegionSelectionMode() const
    {
        return mImpl ? static_cast<RegionSelectionMode>(mImpl->client.getRegionSelectionMode())
                     : RegionSelectionMode::Default;
    }

    // ---- listener callbacks of the connection -------------------------------------------------

    void SorvicClient::Impl::connectReturn(int errorCode, JString const& errorString, JString const& region,
                                           JString const& cluster)
    {
        // During teardown the report is dropped whole: no state change, no log line and no
        // completed slot.
        if (destroying)
            return;
        if (errorCode != 0)
        {
            // Only a connect attempt falls back to Disconnected. In another state, such as
            // Disconnecting, the error is logged but the state is left as it is.
            if (state == SessionState::Connecting)
                state = SessionState::Disconnected;
            std::u8string text = Common::Logger::Format(
                u8"Connect failed: ", Quarnel::Common::ToStringType(errorString), u8" (code ", errorCode, u8")");
            GlobalLogger->Log(LogLevel::Error, text);
            // Without a waiting Connect or Reconnect the log line is the only trace of the error.
            if (connectSlot.IsBusy())
            {
                reconnecting = false;
                Complete(connectSlot, MakeServerError<ConnectError>(errorCode, std::move(text)));
            }
            return;
        }
        // State and region are stored before the slot is completed, so the resumed task already
        // sees the new values.
        SetStateFromCallback(SessionState::Connected);
        connectedRegion = Quarnel::Common::ToStringType(region);
        GlobalLogger->Log(LogLevel::Info, u8"Connected to region ", connectedRegion, u8" (cluster: ",
                          Quarnel::Common::ToStringType(cluster), u8")");
        if (connectSlot.IsBusy())
        {
            reconnecting = false;
            Complete(connectSlot, ConnectResult());
        }
    }

    void SorvicClient::Impl::onAvailableRegions(Quarnel::Common::JVector<JString> const& regions,
                                                Quarnel::Common::JVector<JString> const& regionServers)
    {
        if (destroying)
            return;
        std::vector<RegionInfo> list;
        list.reserve(regions.getSize());
        // Names and servers are matched by index. With 3 regions and 2 servers, the third region
        // gets an empty address instead of a read past the end.
        for (unsigned int i = 0; i < regions.getSize(); ++i)
            list.push_back(RegionInfo{Quarnel::Common::ToStringType(regions[i]),
                                      i < regionServers.getSize() ? Quarnel::Common::ToStringType(regionServers[i])
                                                                  : std::u8string()});
        // The size must be read before the next line moves the list away.
        GlobalLogger->Log(LogLevel::Info, u8"Available regions: ", list.size());
        regionList = std::move(list);
        regionsKnown = true;
        // The list is stored even when nobody is waiting, so a later AvailableRegions can answer
        // at once. The waiting query gets its own result and the stored list remains.
        if (regionsSlot.IsBusy())
            Complete(regionsSlot, RegionsResult(regionList));
    }

    void SorvicClient::Impl::onCustomAuthenticationIntermediateStep(
        Quarnel::Common::Dictionary<JString, Object> const& data)
    {
        if (destroying)
            return;
        SorvicDictionary step;
        step.KeyType = 6;
        // Every value the session values carry is passed on (numbers, texts, arrays, tables), so a
        // provider's step number or choices reach the application; one that does not convert is
        // kept as empty under its key, with a warning.
        auto const keys = data.getKeys();
        for (unsigned int i = 0; i < keys.getSize(); ++i)
        {
            // A missing value gives a null pointer here; the entry then keeps its key with an
            // empty value and no warning is logged.
            Object const* value = data.getValue(keys[i]);
            std::u8string key = Quarnel::Common::ToStringType(keys[i]);
            SorvicValue converted;
            if (value != nullptr && !ObjectToValue(*value, converted))
            {
                GlobalLogger->Log(LogLevel::Warning, u8"Custom authentication step: the value of '", key,
                                  u8"' has no session form and is passed on empty");
                // Discards anything the failed conversion may have written before it gave up.
                converted = SorvicValue();
            }
            // The key is moved only now because the warning above still needs its text.
            step.Set(SorvicKey(std::move(key)), std::move(converted));
        }
        // Fired once, after all entries are in. A step without data still reaches the application,
        // as an empty dictionary.
        Fire(&SorvicClient::OnCustomAuthenticationStep, step);
    }

    void SorvicClient::Impl::onSecretReceival(JString const& /*secret*/)
    {
        if (destroying)
            return;
        // The matchmaking client keeps the secret; it is never logged or stored here.
        GlobalLogger->Log(LogLevel::Debug, u8"Auth secret received");
    }

    // Passes no figures along; a handler that wants the current counters can read them through
    // GetStats.
    void SorvicClient::Impl::onAppStatsUpdate()
    {
        if (destroying)
            return;
        Fire(&SorvicClient::OnAppStatsUpdated);
    }
} // namespace SorvicCore::Matchmaking
