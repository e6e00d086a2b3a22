/*
 * Runs a simulation client on top of a room session: it configures itself from room properties,
 * turns room events into calls on a connection, and sends queued state at a fixed rate. Incoming
 * events are copied into a queue when the session is serviced and handled later, in
 * UpdateFrameBegin; UpdateFrameEnd then writes and sends if enough time has built up. Start has to
 * succeed before a connection exists, and the frame methods work as a pair, begin before end.
 * Handlers may stop, restart or destroy the client in the middle of a call, so code that raises
 * events holds a LiveScope and returns once it has ended. For the same reason replaced connections
 * are parked and freed only when no such call is running.
 */
#include "simulation/Client.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>

#include "simulation/Log.h"

namespace KestroCore {

namespace {
Logger& Log() { return GlobalLogger(); }

// Only values of a configuration that passed the depth bound are dumped: the dump recurses.
std::string Dump(nlohmann::json const& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Configuration texts are written by the room's creator; long or odd ones are cut and escaped.
constexpr std::size_t kRemoteTextCap = 1024;

// The deepest nesting of arrays and objects in a text, counted outside strings; stops counting
// once past `limit`. Malformed text is measured as far as it goes (the parser refuses it later).
std::size_t NestingDepth(std::string_view text, std::size_t limit) {
    // One pass with a small string state machine, so brackets inside quoted text do not count and
    // an escaped quote does not end the string. For example [{"a":"]]"}] measures 2.
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The assignment inside the condition records the new maximum before comparing it, so
            // on an early exit the result is limit + 1. With limit 2, the text [[[[ returns 3,
            // which is what the caller's "greater than" test looks for.
            if (++depth > deepest && (deepest = depth) > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only with depth above 0: a stray closing bracket would otherwise wrap the
            // unsigned counter to a huge value.
            --depth;
        }
    }
    return deepest;
}
}  // namespace

// Writes the five numbers in order, least significant byte first, by shifting, so the result does
// not depend on the machine's byte order. A major of 258 becomes 2, 1, 0, 0. The cast to unsigned
// gives negative values their two's complement bytes.
std::array<std::uint8_t, 20> SdkVersion::Bytes() const {
    std::array<std::uint8_t, 20> out{};
    std::int32_t v[5] = {major, minor, patch, build, protocol};
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b)
            out[i * 4 + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v[i]) >> (8 * b));
    return out;
}

// The payload is text, a zero byte, then one reason byte. Without a zero byte the default result
// is returned and the text is not used. The bytes 'H', 'i', 0, 7 give text "Hi" and reason 7.
ForcedDisconnect ParseForcedDisconnectPayload(std::uint8_t const* data, std::size_t length) {
    ForcedDisconnect r;
    if (!data || !length) return r;
    auto nul = std::find(data, data + length, std::uint8_t{0});
    if (nul == data + length) return r;
    r.text.assign(reinterpret_cast<char const*>(data), static_cast<std::size_t>(nul - data));
    // A payload that ends at the zero byte keeps its text and leaves the reason at its default.
    if (nul + 1 < data + length) r.reason = nul[1];
    return r;
}

// Collects 6 bits per character and emits a byte whenever 8 or more are held. Characters outside
// the alphabet, such as line breaks, are skipped, and the first '=' ends the input. "TWE=" runs as
// 19, 22, 4: after two characters 12 bits give 77 and leave 4 bits, after the third 10 bits give
// 97. Bits left over at the end are dropped.
std::vector<std::uint8_t> DecodeBase64Lenient(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps just the bits not yet emitted, so the next shift by 6 cannot push old bits out
            // of the accumulator or into a later byte.
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

// The output length is a multiple of 4: full groups of three bytes give four characters, and a
// shorter last group is padded with '='. Empty input gives an empty string.
std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would wrap for inputs shorter than
    // two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int k = 3; k >= 0; --k) out += alphabet[(v >> (6 * k)) & 63];
    }
    // One or two bytes remain, placed at the top of the 24-bit group. The single byte 77 gives the
    // indexes 19 and 16, so "TQ==".
    if (std::size_t rest = bytes.size() - i) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An identifier is three varints: a zigzag-coded origin, the map cut to 16 bits, and the counter.
// Reading stops at the first incomplete or none identifier; those before it are still returned, so
// a damaged tail does not discard the list.
std::vector<ObjectId> ReadObjectIdList(ByteView payload) {
    std::vector<ObjectId> ids;
    ReadBuffer r(payload);
    while (!r.AtEnd()) {
        ObjectId id;
        id.origin = static_cast<PlayerId>(ZigZagDecode(r.ULongVar()));
        id.map = static_cast<std::uint16_t>(r.ULongVar());
        id.counter = r.ULongVar();
        if (r.Failed() || id.IsNone()) break;  // a half-read identifier is not applied
        ids.push_back(id);
    }
    return ids;
}

// ---- the adapter

bool TarvexNotifyPlatform::Stopped() { return !client_ || !client_->connection_ || client_->passive_; }

// Datagrams go out unreliably and are dropped silently outside a room. The transport learns their
// fate by its own acknowledgements and reports it through Lost and Delivered.
void TarvexNotifyPlatform::Send(Notify::Connection&, ByteView datagram) {
    if (!client_ || !client_->session_.IsInRoom()) return;
    client_->SendRoomEvent(RoomEvents::Datagram, {datagram.data, datagram.length}, false);
}

// Same as Send, but header and payload are passed on as two pieces, so they need not be joined
// into one buffer here first.
void TarvexNotifyPlatform::SendParts(Notify::Connection&, ByteView header, ByteView payload) {
    if (!client_ || !client_->session_.IsInRoom()) return;
    EventOptions o;
    o.reliable = false;
    client_->session_.SendEventParts(RoomEvents::Datagram, {header.data, header.length},
                                     {payload.data, payload.length}, o);
}

void TarvexNotifyPlatform::Recv(Notify::Connection& c, Notify::Channel& ch, ByteView message) {
    // A handler may have restarted the client inside this delivery: what the retired connection
    // still holds belongs to the old session.
    if (!client_ || &c != client_->connection_.get()) return;
    // Channel 1 carries state packets; messages of the other channels are treated as RPCs.
    if (ch.Id() == 1)
        client_->StatePacketReceived(message);
    else
        client_->RpcPacketReceived(message);
}

// The storage of RPC groups and state packets, and the envelopes of state packets, the transport has
// finished with go back to the client for reuse.
void TarvexNotifyPlatform::RecyclePayload(Notify::Connection& c, Notify::Channel& ch, ByteBuffer payload) {
    // Uses client_ without a test, so callers must have checked it, as Lost and Delivered do. The
    // two kinds of storage go to separate pools.
    if (&ch != &c.StateChannel())
        client_->RecycleRpcGroup(std::move(payload));
    else
        client_->RecycleStatePacket(std::move(payload));
}

// For a lost packet the storage is reclaimed and the envelope is not reported to StateDelivered.
// With the client gone, both are freed when the parameters go out of scope.
void TarvexNotifyPlatform::Lost(Notify::Connection& c, Notify::Channel& ch,
                                std::unique_ptr<ObjectPacketEnvelope> envelope, ByteBuffer payload) {
    if (!client_) return;
    RecyclePayload(c, ch, std::move(payload));
    client_->RecycleEnvelope(std::move(envelope));
}

void TarvexNotifyPlatform::Delivered(Notify::Connection& c, Notify::Channel& ch,
                                     std::unique_ptr<ObjectPacketEnvelope> envelope, ByteBuffer payload) {
    if (!client_) return;
    RecyclePayload(c, ch, std::move(payload));
    if (!envelope) return;
    // Must come before the envelope is recycled, because recycling clears its entries.
    client_->StateDelivered(*envelope);
    client_->RecycleEnvelope(std::move(envelope));
}

void Client::RecycleEnvelope(std::unique_ptr<ObjectPacketEnvelope> envelope) {
    constexpr std::size_t kept = 8;  // a few packets in flight; more are freed
    // An envelope that is not kept is freed on return, since the parameter owns it.
    if (!envelope || spareEnvelopes_.size() >= kept) return;
    envelope->entries.clear();
    spareEnvelopes_.push_back(std::move(envelope));
}

// ---- creation and destruction

SessionError Client::CreateError() {
    return {58, "KestroCore::Client must be created before the SorvicClient is in a room"};
}

// Returns either the error or a client owned by the caller. The check comes before construction
// because the constructor already subscribes to the session's events.
Client::CreateResult Client::Create(SessionSlice& session) {
    if (session.IsInRoom()) return CreateError();
    return std::unique_ptr<Client>(new Client(session));
}

// Both the platform and the event callback hold this client's address, so the object must stay
// where it is until the destructor has cut both ties.
Client::Client(SessionSlice& session)
    : session_(session), platform_(std::make_unique<TarvexNotifyPlatform>(this)) {
    SubscribeToSorvicCallbacks();
}

// The life block is marked dead first, so that scopes still open further up the stack can see it
// once control returns to them. The reference is taken up front because the block is used through
// to the end.
Client::~Client() {
    ClientLife& life = *life_;
    life.alive = false;
    // The event callback captures this client, so it must be gone before the queues it writes to
    // are torn down.
    subscriptions_.UnsubscribeAll();
    FreeDeferredEvents();
    DropParkedRpcs();
    mapTable_.clear();
    // The objects go while the rest of the client stands (a root freed inside its input run hands its
    // input to the client).
    Roots.clear();
    Objects.clear();
    // No event-raising call is running, so connections can be freed at once. They go before the
    // platform, which they were built with a reference to.
    if (life.depth == 0) {
        connection_.reset();
        while (!retired_.empty()) retired_.pop_back();
        return;
    }
    // Destroyed by a handler: a connection may still be delivering beneath it.
    platform_->Detach();
    // The connections and the platform they refer to move into the life block, because frames of a
    // running delivery may still return through them.
    life.connections = std::move(retired_);
    if (connection_) life.connections.push_back(std::move(connection_));
    life.platform = std::move(platform_);
    // The block now holds a reference to itself, which keeps it and the connections in it alive
    // after the client's own reference is gone.
    life.self = life_;
}

bool Client::SendRoomEvent(std::uint8_t code, std::span<const std::uint8_t> bytes, bool reliable) {
    EventOptions o;
    o.reliable = reliable;
    return session_.SendEvent(code, bytes, o);
}

// ---- start and stop

bool Client::Start() {
    // The required properties are checked before anything is changed, so a refusal up to the map
    // text leaves a running connection untouched. After that the old connection is replaced, the
    // configuration is judged, maps are loaded, and only then are the start events raised.
    std::optional<RoomSnapshot> room = session_.GetCurrentRoom();
    if (!room) {
        Log().Log(LogLevel::Error, "Client::Start() called outside a room \xE2\x80\x94 refusing to start");
        return false;
    }
    PropertyMap const& props = room->GetCustomProperties();
    SessionValue const* config = props.Find("kestro_config");
    if (!config) {
        Log().Log(LogLevel::Error, "Client::Start(): room property 'kestro_config' missing");
        return false;
    }
    auto const* configText = std::get_if<std::string>(config);
    if (!configText) {
        Log().Log(LogLevel::Error, "Client::Start(): room property 'kestro_config' has unexpected type");
        return false;
    }
    SessionValue const* mapData = props.Find("kestro_map_data");
    if (!mapData) {
        Log().Log(LogLevel::Error, "Client::Start(): room property 'kestro_map_data' missing");
        return false;
    }
    auto const* mapText = std::get_if<std::string>(mapData);
    if (!mapText) {
        Log().Log(LogLevel::Error,
                  "Client::Start(): room property 'kestro_map_data' has unexpected type (expected base64 string)");
        return false;
    }
    std::vector<std::uint8_t> maps = DecodeBase64Lenient(*mapText);

    // Reset first, so a missing property or one of another type means no features instead of those
    // of the previous room.
    pluginFeatures_ = 0;
    if (SessionValue const* f = props.Find("kestro_plugin_features")) {
        // The property may arrive as any of three integer widths. The 16-bit case is widened as
        // signed, so -1 sets all 32 bits.
        if (auto const* u8 = std::get_if<std::uint8_t>(f)) pluginFeatures_ = *u8;
        else if (auto const* i16 = std::get_if<std::int16_t>(f)) pluginFeatures_ = static_cast<std::uint32_t>(static_cast<std::int32_t>(*i16));
        else if (auto const* i32 = std::get_if<std::int32_t>(f)) pluginFeatures_ = static_cast<std::uint32_t>(*i32);
    }

    // The old connection is retired, not destroyed, since Start may be called from a handler it is
    // delivering to.
    RetireConnection();
    connection_ = std::make_unique<Notify::Connection>(*platform_);

    // Any player may write the room's properties: a text past the bounds is refused before parsing
    // and the client starts passive, as with a text that is not JSON.
    std::string_view text = *configText;
    // A refused text is marked as discarded, so it takes the same path below as one the parser
    // rejected.
    nlohmann::json parsed;
    if (text.size() > Config::MaxTextBytes) {
        Log().Log(LogLevel::Error, "Kestro config refused: ", text.size(), " bytes exceed the limit of ",
                  Config::MaxTextBytes, " bytes: ", EscapeRemoteText(text, kRemoteTextCap));
        parsed = nlohmann::json::value_t::discarded;
    } else if (NestingDepth(text, Config::MaxDepth) > Config::MaxDepth) {
        Log().Log(LogLevel::Error, "Kestro config refused: nested deeper than ", Config::MaxDepth,
                  " levels: ", EscapeRemoteText(text, kRemoteTextCap));
        parsed = nlohmann::json::value_t::discarded;
    } else {
        // Exceptions are switched off, so bad input comes back as a discarded value; comments in
        // the text count as errors.
        parsed = nlohmann::json::parse(text, nullptr, false, false);
        if (parsed.is_discarded() || !parsed.is_object())
            Log().Log(LogLevel::Error, "Failed to parse kestro config: ", EscapeRemoteText(text, kRemoteTextCap));
    }
    if (parsed.is_discarded() || !parsed.is_object()) {
        // Passive means that received datagrams and inputs are ignored and no state is written,
        // although the connection exists. ReadConfig is skipped here, so the rates keep the values
        // they had.
        passive_ = true;
    } else {
        // An empty object also starts passive, but unlike a refused text it still applies the
        // defaults.
        passive_ = parsed.empty();
        ReadConfig(parsed, text);
        double effective = authorityMode_ ? authoritySendRate_ : clientSendRate_;
        // The sign tests come first, so the division never sees a zero. The ratio is larger over
        // smaller and works in both directions: with a limit of 8, rates of 30 and 240 pass at
        // exactly 8, while 30 and 250 fail.
        bool accepted = roomSendRate_ > 0 && effective > 0 && maxSendRateRatio_ >= 1 &&
                        std::max(roomSendRate_, effective) / std::min(roomSendRate_, effective) <=
                            static_cast<double>(maxSendRateRatio_);
        if (!accepted) {
            if (!(roomSendRate_ > 0) || !(effective > 0))
                Log().Log(LogLevel::Error, "Kestro config rejected: send rates must be > 0 (RoomSendRate=",
                          roomSendRate_, ", ClientSendRate=", clientSendRate_, ", AuthoritySendRate=",
                          authoritySendRate_, ", SimulationMode=", EscapeRemoteText(modeText_), ")");
            else
                Log().Log(LogLevel::Error, "Kestro config rejected: RoomSendRate ", roomSendRate_,
                          " Hz and the effective client send rate ", effective,
                          " Hz (SimulationMode=", EscapeRemoteText(modeText_),
                          ") differ by more than MaxSendRateRatio=", maxSendRateRatio_, "x. The ", 64,
                          "-bit ack mask cannot cover ", 4,
                          " packets per tick at that ratio, so reliable data would be spuriously detected as lost");
            // Retires the connection made above, so a rejected start leaves the client without
            // one.
            Stop();
            return false;
        }
    }

    if (!maps.empty()) MapChangeDeserialize({maps.data(), maps.size()});
    RefreshRoomCache();
    if (IsMasterClient() && mapSequence_ == 5 && mapTable_.count(5)) mapSequenceStarted_ = true;
    // From here on handlers run. Once the scope has ended, members must not be touched; the result
    // is still true because the start itself had succeeded.
    LiveScope live(*life_);
    OnStarted.Dispatch();
    if (live.Ended()) return true;
    OnMapsChanged.Dispatch(mapTable_, true);
    if (live.Ended()) return true;
    ApplyPendingDestroyedMapActors();
    if (live.Ended()) return true;
    auto version = GetSdkVersion().Bytes();
    SendRoomEvent(RoomEvents::SdkVersion, version, true);
    return true;
}

// A missing value or one of the wrong type takes its default, so one bad entry does not refuse the
// configuration. The three send rates are not range-checked here; Start does that afterwards.
void Client::ReadConfig(nlohmann::json const& j, std::string_view text) {
    // A missing key is silent, whereas a value of the wrong type is logged before the default is
    // used.
    auto number = [&](char const* key, double def) {
        auto it = j.find(key);
        if (it == j.end()) return def;
        if (it->is_number()) return it->get<double>();
        Log().Log(LogLevel::Error, "Kestro config: '", key, "' is not a number (",
                  EscapeRemoteText(Dump(*it), kRemoteTextCap), "), using default ", def);
        return def;
    };
    clientSendRate_ = number("ClientSendRate", 30);
    authoritySendRate_ = number("AuthoritySendRate", 30);
    roomSendRate_ = number("RoomSendRate", 30);
    inputRate_ = number("InputRate", 60);

    modeText_ = "Shared";
    if (auto it = j.find("SimulationMode"); it != j.end()) {
        if (it->is_string())
            modeText_ = it->get<std::string>();
        else
            Log().Log(LogLevel::Error, "Kestro config: 'SimulationMode' is not a string (",
                      EscapeRemoteText(Dump(*it), kRemoteTextCap), "), using default Shared");
    }
    // An exact, case-sensitive match: any other text, "authority" included, selects the shared
    // behaviour.
    authorityMode_ = modeText_ == "Authority";

    // Fractions are cut when stored, so 8.9 becomes 8. The negated test also turns away a NaN.
    double ratio = number("MaxSendRateRatio", 8);
    if (!(ratio >= 1)) {
        Log().Log(LogLevel::Error, "Kestro config: MaxSendRateRatio must be >= 1 (got ", ratio, "), using default ", 8);
        maxSendRateRatio_ = 8;
    } else {
        // Beyond the 32-bit range the conversion would be undefined; the largest ratio is as good.
        maxSendRateRatio_ = ratio >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(ratio);
    }
    if (!(inputRate_ > 0)) {
        Log().Log(LogLevel::Error, "Kestro config: InputRate must be > 0 (got ", inputRate_, "), using default ", 60.0);
        inputRate_ = 60;
    }
    // The text as received, not a second print of the parsed tree.
    Log().Log(LogLevel::Info, "Kestro config applied: ", EscapeRemoteText(text, kRemoteTextCap));
}

// Does nothing without a connection. Otherwise ownership moves to the retired list, which
// CollectRetiredConnections empties later.
void Client::RetireConnection() {
    if (connection_) retired_.push_back(std::move(connection_));
}

void Client::CollectRetiredConnections() {
    // Not inside a call that raises events: a retired connection may be delivering beneath it.
    if (life_->depth > 0) return;
    while (!retired_.empty()) retired_.pop_back();
}

// Can be called from a handler, because the connection is only set aside. The room itself is not
// left.
void Client::Stop() {
    RetireConnection();
    DropParkedRpcs();
}

// Drops queued and predicted state before stopping; the event subscription stays in place until
// destruction.
void Client::Shutdown() {
    PredictedIds.clear();
    InterestKeySets.clear();
    pendingMapSequences_.clear();
    InputWriteBuffer.Clear();
    FreeDeferredEvents();
    Stop();
}

// ---- frames

void Client::UpdateServiceOnly() {
    // Retired connections are collected before the scope is opened. Events received here are only
    // queued; they wait for the next UpdateFrameBegin.
    CollectRetiredConnections();
    LiveScope live(*life_);  // the session's handlers run inside
    session_.Service(false);
}

void Client::UpdateFrameEnd() {
    CollectRetiredConnections();
    // A second call without a new UpdateFrameBegin ends here, so one frame sends at most once.
    if (!frameOpen_) return;
    LiveScope live(*life_);
    frameOpen_ = false;
    if (!connection_ || !session_.IsInRoom()) return;
    double& acc = authorityMode_ ? authorityAccumulator_ : sharedAccumulator_;
    double rate = authorityMode_ ? authoritySendRate_ : clientSendRate_;
    double interval = 1.0 / rate;
    if (!(acc >= interval)) return;
    // Keeps the remainder instead of resetting to 0, so the average rate holds. At 30 Hz, 0.08 s
    // leaves about 0.0133 s: the two whole intervals produce one send, with no burst to catch up
    // after a slow frame.
    acc = std::fmod(acc, interval);
    // Cleared so that a value other than 0 below proves that a writer took a clock reading during
    // this tick.
    stateClockNs_ = 0;
    if (!passive_) {
        // In authority mode inputs are written and pushed out before the state packet is built.
        // Each step may run code that ends the client, hence the repeated checks.
        if (authorityMode_) {
            WriteAndFlushInputs();
            if (live.Ended()) return;
            session_.SendOutgoingCommands();
            if (live.Ended()) return;
        }
        QueueInterestKeys();
        if (live.Ended()) return;
        PacketQueue();
        if (live.Ended()) return;
    }
    if (!connection_) return;  // a writer above may have stopped the client
    connection_->SetGameUncapped(authorityMode_ && IsMasterClient());
    // The state packet was written just now: its clock reading stamps this tick's fragments too.
    if (stateClockNs_ != 0)
        connection_->Send(platform_->ElapsedSecondsAt(stateClockNs_));
    else
        connection_->Send();
}

// The order matters: clocks advance, the session fills the event queue, the queue is handled,
// parked RPCs are retried, and only then are master changes acted on.
void Client::UpdateFrameBegin(double delta) {
    CollectRetiredConnections();
    // A frame still open is not begun twice, so its delta is not added to the clocks.
    if (session_.GetState() == 0 || frameOpen_) return;
    sharedAccumulator_ += delta;
    authorityAccumulator_ += delta;
    frameOpen_ = true;
    ++tick_;
    elapsed_ += delta;
    // Adds delta times the scale, so the network clock drifts gently towards the server's: at
    // 61/60 it gains 1/60 s per second.
    networkTime_ = std::fma(delta, networkTimeScale_, networkTime_);
    LiveScope live(*life_);
    session_.Service(true);  // the session's handlers run inside
    if (live.Ended()) return;
    // Handled after the session has returned, so the handlers do not run inside its callback.
    // Parked RPCs follow, once this frame's packets have been processed.
    InvokeDeferredEvents();
    if (live.Ended()) return;
    FlushParkedRpcs();
    if (live.Ended()) return;
    // Servicing may have changed the room, the local player or the master, so the cached ids are
    // renewed before the master test.
    RefreshRoomCache();
    bool master = IsMasterClient();
    // Runs only on the frame where the role is gained; the block below does the same for losing
    // it.
    if (master && !wasMaster_) {
        OnBecameMaster();
        if (live.Ended()) return;
        FireMasterClientInterestEnter();
        if (live.Ended()) return;
        AddPredictedRootsAsMaster();
    }
    if (!master && wasMaster_) {
        pendingMapSequences_.clear();
        OnLostMaster();
        if (live.Ended()) return;
    }
    wasMaster_ = master;
    if (connection_) connection_->Update();
}

// ---- time

void Client::ServerTimeReceived(double serverTime) {
    // Samples are ignored until the hold-off set by StateUpdatesResume has passed. The first
    // sample, recognised by a network time of 0, is adopted as it is.
    if (elapsed_ < timeSyncHoldOff_) return;
    if (networkTime_ == 0) {
        networkTime_ = serverTime;
        networkTimeScale_ = 1;
        return;
    }
    lastTimeOffset_ = serverTime - networkTime_;
    double mag = std::fabs(lastTimeOffset_);
    if (mag > 0.25) {
        networkTime_ = serverTime;
        networkTimeScale_ = 1;
    } else if (mag > 0.1) {
        // Offsets above 0.1 and up to 0.25 s are closed by running 1/60 faster or slower, avoiding
        // a visible jump. An offset of 0.2 s shrinks to 0.1 in about 6 s, and the next sample then
        // restores the scale to 1. Larger offsets jump at once.
        networkTimeScale_ = lastTimeOffset_ < 0 ? 59.0 / 60.0 : 61.0 / 60.0;
    } else {
        networkTimeScale_ = 1;
    }
}

// The session is serviced and its output flushed before returning, so the pause request is handed
// on before the caller goes on to load. The connection is tested again because a handler may have
// dropped it.
void Client::StateUpdatesPause() {
    if (!session_.IsInRoom()) return;
    Log().Log(LogLevel::Info, "Server Updates: Paused (while map loading)");
    std::uint8_t zero[4] = {0, 0, 0, 0};
    SendRoomEvent(RoomEvents::PauseUpdates, zero, true);
    LiveScope live(*life_);
    session_.Service(true);  // the session's handlers run inside
    if (live.Ended()) return;
    if (session_.IsConnected()) session_.SendOutgoingCommands();
}

void Client::StateUpdatesResume() {
    if (!session_.IsInRoom()) return;
    Log().Log(LogLevel::Info, "Server Updates: Resumed");
    std::uint8_t one[4] = {1, 0, 0, 0};
    SendRoomEvent(RoomEvents::ResumeUpdates, one, true);
    session_.SendOutgoingCommands();
    // Time samples are ignored for one second of client time: resumed at 12.0, they count again
    // from 13.0.
    timeSyncHoldOff_ = static_cast<float>(elapsed_ + 1.0);
}

void Client::SetAuthoritySendRate(double rate) {
    // A rate of 0 or less would stop every send, acknowledgements included.
    if (!(rate > 0) || !std::isfinite(rate)) {
        Log().Log(LogLevel::Error, "SetAuthoritySendRate: rate must be a finite number > 0 (got ", rate,
                  "); keeping ", authoritySendRate_, " Hz");
        return;
    }
    // Takes effect with the next UpdateFrameEnd. Unlike Start, a bad ratio to the room's rate is
    // only warned about and the new rate stays.
    authoritySendRate_ = rate;
    if (!connection_ || passive_ || !authorityMode_) return;
    bool ok = roomSendRate_ > 0 && maxSendRateRatio_ >= 1 &&
              std::max(rate, roomSendRate_) / std::min(rate, roomSendRate_) <= static_cast<double>(maxSendRateRatio_);
    if (!ok)
        Log().Log(LogLevel::Warning, "AuthoritySendRate ", rate, " Hz and RoomSendRate ", roomSendRate_,
                  " Hz differ by more than MaxSendRateRatio=", maxSendRateRatio_, "x; the ", 64,
                  "-bit ack mask will spuriously detect loss");
}

// Both ids are zeroed first, so nothing from a room already left survives.
void Client::RefreshRoomCache() {
    localPlayerId_ = 0;
    masterClientId_ = 0;
    if (session_.IsConnected()) localPlayerId_ = session_.GetLocalPlayerNumber();
    if (session_.IsInRoom()) masterClientId_ = session_.GetMasterClientId();
}

std::int32_t Client::PlayerCount() const {
    if (!session_.IsInRoom()) return 0;
    auto room = session_.GetCurrentRoom();
    return room ? room->GetPlayerCount() : 0;
}

// ---- room events

void Client::SubscribeToSorvicCallbacks() {
    // The callback only checks and copies; nothing is acted on here. The copy is needed because
    // the bytes are a borrowed view and handling happens later.
    subscriptions_ += session_.SubscribeEventBytes(0, 255, [this](std::uint8_t code, std::int32_t sender,
                                                                  std::span<const std::uint8_t> bytes) {
        // Simulation events come from the room's plug-in (sender 0) only; another player could
        // otherwise forge datagrams, destroys or disconnects.
        bool simulation = code == RoomEvents::Datagram || code == RoomEvents::DestroyedMapObjects ||
                          code == RoomEvents::ForcedDisconnect || code == RoomEvents::ErrorText ||
                          code == RoomEvents::Inputs;
        if (simulation && sender != 0) {
            // Logs the first ignored event and then one in a thousand (1, 1001, 2001), so a flood
            // cannot fill the log.
            if (foreignEvents_++ % 1000 == 0)
                Log().Log(LogLevel::Warning, "KestroCore::Client: ignored room event ", code, " from player ", sender,
                          " (simulation events are taken from the room only; ", foreignEvents_, " so far)");
            return;
        }
        // A datagram that fits gets its own fixed-size storage, which the connection can take over
        // without copying. The storage is not zeroed, so only the recorded length may be read. One
        // outside these bounds is queued with the other events below.
        if (code == RoomEvents::Datagram && bytes.size() > Notify::HeaderSize &&
            bytes.size() <= Notify::Connection::DatagramStorageSize) {
            ByteBuffer storage;
            if (spareDatagrams_.empty()) {
                storage = ByteBuffer::Uninitialized(Notify::Connection::DatagramStorageSize);
            } else {
                storage = std::move(spareDatagrams_.back());
                spareDatagrams_.pop_back();
            }
            std::memcpy(storage.Data(), bytes.data(), bytes.size());
            deferred_.events.push_back({code, 0, bytes.size(), std::move(storage)});
            return;
        }
        // An offset is stored, not a pointer, because later events may make the vector move its
        // bytes.
        std::size_t at = deferred_.bytes.size();
        deferred_.bytes.insert(deferred_.bytes.end(), bytes.begin(), bytes.end());
        deferred_.events.push_back({code, at, bytes.size(), {}});
    });
}

// As OnDataEvent does for a datagram; storage the transport did not keep (or handed back) serves
// the next datagrams.
void Client::ReceiveDeferredDatagram(DeferredEvent& e) {
    // Receive may move the storage out of the event, so what is left afterwards decides whether
    // there is anything to reuse.
    LiveScope live(*life_);
    if (connection_ && !passive_) connection_->Receive(e.datagram, e.length);
    if (live.Ended()) return;
    constexpr std::size_t keptDatagrams = 16;
    // Storage that was taken has length 0 and fails the size test. Only full-size storage may
    // enter the pool, since the event callback copies into it without checking its length.
    if (e.datagram.Length() == Notify::Connection::DatagramStorageSize && spareDatagrams_.size() < keptDatagrams)
        spareDatagrams_.push_back(std::move(e.datagram));
}

void Client::InvokeDeferredEvents() {
    // Storage kept for the next batch up to this size; a burst of large events (a map table) is
    // given back.
    constexpr std::size_t keptBytes = 256 * 1024;
    LiveScope live(*life_);
    // Loops until no events are left, so those raised by handlers are also handled in this call,
    // after the batch that raised them.
    while (!deferred_.events.empty()) {
        // Events raised by the handlers go to a new batch; this one's bytes stay where they are.
        DeferredQueue batch = std::move(deferred_);
        // Two queues trade places, so their storage is reused from frame to frame. The spare is
        // cleared right after, since it has just been moved from.
        deferred_ = std::move(deferredSpare_);
        deferred_.Clear();
        for (DeferredEvent& e : batch.events) {
            if (!e.datagram.Empty())
                ReceiveDeferredDatagram(e);
            else
                OnDataEvent(e.code, e.length ? ByteView(batch.bytes.data() + e.offset, e.length) : ByteView());
            // The batch is a local variable, so leaving here is fine even when the client no
            // longer exists.
            if (live.Ended()) return;
        }
        // An oversized batch is freed at the end of this round by not becoming the spare.
        if (batch.bytes.capacity() > keptBytes) continue;
        batch.Clear();
        deferredSpare_ = std::move(batch);
    }
}

void Client::FreeDeferredEvents() { deferred_.Clear(); }

// Handles one queued event. Datagrams with their own storage bypass this and go through
// ReceiveDeferredDatagram.
void Client::OnDataEvent(std::uint8_t code, ByteView payload) {
    LiveScope live(*life_);  // a datagram's delivery runs handlers beneath the connection's frames
    switch (code) {
        case RoomEvents::Datagram:
            if (connection_ && !passive_) connection_->Receive(payload);
            break;
        case RoomEvents::DestroyedMapObjects: {
            if (payload.Empty()) break;
            // Replaces an earlier list rather than adding to it. It is kept in a member because
            // Start applies the pending identifiers too, once the maps are loaded.
            pendingDestroyedMapObjects_ = ReadObjectIdList(payload);
            // Counted before applying, so the log line tells how many were received.
            std::size_t n = pendingDestroyedMapObjects_.size();
            ApplyPendingDestroyedMapActors();
            if (live.Ended()) return;
            Log().Log(LogLevel::Info, "Received destroyed actors set, count=", n);
            break;
        }
        case RoomEvents::ForcedDisconnect: {
            ForcedDisconnect fd = ParseForcedDisconnectPayload(payload.data, payload.length);
            OnForcedDisconnect.Dispatch(fd.text, fd.reason);
            break;
        }
        case RoomEvents::ErrorText: {
            std::string_view text(reinterpret_cast<char const*>(payload.data), payload.length);
            // The text ends at the first zero byte, or at the end of the payload if there is none.
            if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
            Log().Log(LogLevel::Error, EscapeRemoteText(text));
            break;
        }
        case RoomEvents::Inputs:
            if (connection_ && !passive_) InputPacketReceived(payload);
            break;
        default:
            break;
    }
}

}  // namespace KestroCore
