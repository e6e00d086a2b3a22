// How a session reads its messages: the init, operation requests for the handler, the internal
// operations (key exchange, ping) answered here, and how its messages go out.

#include "roomservice/UdpSession.h"

namespace Kestro::RoomService
{
    // Puts a message together as F3, type byte and body, then hands it to queueMessage. The method
    // returns nothing, so a caller does not learn that an encrypted message was dropped for want
    // of a key; only the log tells.
    void SessionImpl::sendMessageLayer(std::uint8_t type, Bytes const& body, SendOptions opts)
    {
        Bytes message;
        // Room for the two header bytes, the body and up to one 16-byte block of padding when
        // encrypting.
        message.reserve(2 + body.size() + (opts.encrypt ? 16 : 0));
        message.push_back(0xF3);
        message.push_back(type);
        if (opts.encrypt)
        {
            // The key may still be waiting for its timer after a key exchange, so it is derived
            // now if needed, before mKey is tested.
            settleKey();
            if (!mKey)
            {
                mSvc.log("peer " + std::to_string(mPeerID) + ": no payload key, message type " + std::to_string(type) +
                         " not sent");
                return;
            }
            // The header stays plain and bit 7 marks the body: an encrypted type 3 goes out as
            // 0x83. deliver reads the same bit to decide whether to decrypt.
            message[1] |= 0x80;
            Bytes const cipher = mSvc.current.badPadding ? encryptBadPadding(body) : Crypto::encrypt(*mKey, body);
            message.insert(message.end(), cipher.begin(), cipher.end());
        }
        else
            message.insert(message.end(), body.begin(), body.end());
        queueMessage(std::move(message), opts.channel, opts.reliable);
    }

    // Needs mKey to be set, since it is dereferenced without a test; sendMessageLayer checks it
    // before calling.
    Bytes SessionImpl::encryptBadPadding(Bytes const& body) const
    {
        // A valid ciphertext whose last block decrypts to a zero pad byte.
        Bytes cipher = Crypto::encrypt(*mKey, body);
        Bytes plain = body;
        // Rounds up to the next block and adds a full block when the size already fits, so at
        // least one zero byte ends the text: 20 bytes become 32 with twelve zeros, and 32 become
        // 48 with sixteen.
        std::size_t const padded = (plain.size() / 16 + 1) * 16;
        plain.resize(padded, 0);
        Bytes withPad = Crypto::encrypt(*mKey, plain); // plain is a block multiple: last block is padding
        // Cutting the result back to the padded size drops the padding block that encrypt
        // appended, which leaves a block ending in our zero byte as the last one.
        withPad.resize(padded);
        return withPad.empty() ? cipher : withPad;
    }

    // False means nothing was captured or queued, so deliver can still take the full path with the
    // same message. True means the request has been both recorded, if there was room, and
    // answered.
    bool SessionImpl::echoInPlace(std::uint8_t const* body, std::size_t size, std::uint8_t ch, bool reliable)
    {
        // The default behaviour answers a plain operation with its own parameters: the response
        // body is the request's code, return code 0, a null debug message and the request's count
        // and parameter bytes as they came. The section is walked, not decoded; a body the full
        // parse would refuse goes that way and gets its log line there.
        if (size == 0)
            return false;
        std::uint8_t const code = body[0];
        // Codes in this range are not echoed; they go through the full parse to the handler's
        // onOperation.
        if (code >= DefaultBehaviour::OP_RAISE_EVENT && code <= DefaultBehaviour::OP_LARGE_RESPONSE)
            return false;
        Protocol const p = protocol();
        std::size_t const countSize = p == Protocol::P18 ? 1 : 2;
        if (size < 1 + countSize)
            return false;
        // The count takes one byte in P18 and two otherwise, so the parameters begin at body[2] or
        // body[3].
        unsigned const count = p == Protocol::P18 ? body[1] : Wire::getU16(body + 1);
        std::size_t const start = 1 + countSize;
        std::size_t pos = start;
        // Once the capture store is full the keys are not gathered, which spares the work for each
        // further request.
        bool const record = !mSvc.captureFull();
        std::vector<std::uint8_t> keys;
        bool complete = true;
        for (unsigned i = 0; i < count; ++i)
        {
            if (pos >= size)
                return false;
            std::uint8_t const key = body[pos];
            std::size_t const n = typedValueSize(body + pos + 1, size - pos - 1, p);
            if (n == 0)
            {
                complete = false; // a kind the small codec does not read: echoed as it came
                break;
            }
            if (record)
                keys.push_back(key);
            // Steps over the key byte and its value: a value of 5 bytes, type code included, moves
            // pos by 6.
            pos += 1 + n;
        }
        // Bytes left after the last counted parameter send the message to the full parse. After an
        // unreadable kind the end cannot be known, so the test applies only to a complete walk.
        if (complete && pos != size)
            return false;
        if (record)
        {
            CapturedRequest cap;
            cap.peerID = mPeerID;
            cap.messageType = MessageType::OPERATION_REQUEST;
            cap.code = code;
            cap.encrypted = false;
            cap.reliable = reliable;
            cap.channel = ch;
            cap.keys = std::move(keys);
            cap.rawParams.assign(body + start, body + size);
            mSvc.capture(std::move(cap));
        }
        Bytes message = mSvc.takeBuffer();
        message.reserve(5 + 1 + size);
        // The two zero bytes are the return code; the null written next is the debug message.
        message.insert(message.end(), {0xF3, MessageType::OPERATION_RESPONSE, code, 0x00, 0x00});
        writeValue(message, p, Null{});
        // Starts at body + 1 because the operation code has already been written into the response
        // header.
        message.insert(message.end(), body + 1, body + size);
        queueMessage(std::move(message), ch, reliable);
        return true;
    }

    // The first message must be the init. Later ones pass through the marker test, the echo
    // shortcut, decryption, the type filter, the parse and the capture before they are dispatched.
    // A bad init closes the session, while a bad later message is just dropped.
    void SessionImpl::deliver(Bytes const& message, std::uint8_t ch, bool reliable)
    {
        auto who = [this] { return "peer " + std::to_string(mPeerID) + ": "; };
        if (!mInitialized)
        {
            std::string why;
            if (!parseInit(message, mInit, &why))
            {
                mSvc.log(who() + "bad init (" + why + "), session closed");
                disconnect(0);
                return;
            }
            mInitialized = true;
            applySequenceOffsets();
            mSvc.log(who() + "init from app '" + mInit.appID + "', protocol " +
                     (mInit.protocol == Protocol::P18 ? "18" : "16") + (mInit.textForm ? ", text form" : "") +
                     ", library " + std::to_string(mInit.clientLibrary));
            // Queued before onConnected runs, so whatever the handler sends from there comes after
            // the init response.
            if (!mSvc.current.noInitResponse)
                sendMessageLayer(MessageType::INIT_RESPONSE, {}, SendOptions{ch, true, false});
            mSvc.handler->onConnected(*this);
            return;
        }
        if (message.size() < 2 || message[0] != 0xF3)
        {
            mSvc.log(who() + "message of " + std::to_string(message.size()) + " bytes without the F3 marker, dropped");
            return;
        }
        // Compares the whole type byte, so an encrypted request (0x82) does not match and takes
        // the path below, where it is decrypted.
        if (mSvc.defaultHandler && message[1] == MessageType::OPERATION_REQUEST &&
            echoInPlace(message.data() + 2, message.size() - 2, ch, reliable))
            return;
        MessageInfo info;
        // Splits the type byte: 0x86 gives type 6 with the encrypted flag set.
        info.messageType = message[1] & 0x7F;
        info.encrypted = (message[1] & 0x80) != 0;
        info.reliable = reliable;
        info.channel = ch;
        Bytes body(message.begin() + 2, message.end());
        if (info.encrypted)
        {
            // A client may encrypt as soon as it has our public key, perhaps before the timer has
            // derived ours, so the pending key is settled first.
            settleKey();
            if (!mKey)
            {
                mSvc.log(who() + "encrypted message before any key exchange, dropped");
                return;
            }
            auto plain = Crypto::decrypt(*mKey, body);
            if (!plain)
            {
                mSvc.log(who() + "encrypted message with invalid padding, dropped");
                return;
            }
            body = std::move(*plain);
        }
        if (info.messageType != MessageType::OPERATION_REQUEST &&
            info.messageType != MessageType::INTERNAL_OPERATION_REQUEST)
        {
            mSvc.log(who() + "message type " + std::to_string(info.messageType) + " is not for a server, ignored");
            return;
        }
        OperationRequest req;
        std::string why;
        if (!parseOperationBody(body, protocol(), req, &why))
        {
            mSvc.log(who() + "malformed operation (" + why + "), dropped");
            return;
        }
        // Captured before dispatch, so the request is on record before a handler or onInternal
        // answers it. Internal operations are captured too.
        if (!mSvc.captureFull())
        {
            CapturedRequest cap;
            cap.peerID = mPeerID;
            cap.messageType = info.messageType;
            cap.code = req.code;
            cap.encrypted = info.encrypted;
            cap.reliable = reliable;
            cap.channel = ch;
            for (auto const& p : req.params.list)
                cap.keys.push_back(p.key);
            cap.rawParams = req.params.raw;
            mSvc.capture(std::move(cap));
        }
        if (info.messageType == MessageType::INTERNAL_OPERATION_REQUEST)
            onInternal(req, info);
        else
            mSvc.handler->onOperation(*this, req, info);
    }

    // Answers code 0 (key exchange) and code 1 (ping) without involving the handler. Replies go
    // out on the request's channel, reliable and plain, even when the request came encrypted.
    void SessionImpl::onInternal(OperationRequest const& req, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(mPeerID) + ": ";
        SendOptions const opts{info.channel, true, false};
        if (req.code == 0)
        {
            Parameter const* p = req.params.find(1);
            // The key must have been decoded as a byte array; a missing parameter, an unread kind
            // or another type all end as a null pointer and are refused together with an empty
            // key.
            Bytes const* key = p && p->value ? std::get_if<Bytes>(&*p->value) : nullptr;
            if (!key || key->empty())
            {
                mSvc.log(who + "key exchange without a public key, refused");
                sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE,
                                 responseBody(protocol(), 0, -1, std::string("missing public key"), {}), opts);
                return;
            }
            // Only a delayed exchange sets this flag, and answerKeyExchange clears it, so one
            // delayed answer at a time is outstanding.
            if (mKeyExchangePending)
            {
                mSvc.log(who + "second key exchange while one is pending, ignored");
                return;
            }
            int const delay = mSvc.current.keyExchangeDelayMs;
            if (delay > 0)
            {
                mKeyExchangePending = true;
                // The timer outlives this call and perhaps the session, so it holds copies and the
                // peer id instead of req or this, and looks the session up again when it fires.
                std::uint16_t const id = mPeerID;
                Bytes k = *key;
                std::uint8_t const ch = info.channel;
                bool const enc = info.encrypted;
                mSvc.timers.emplace_back(mSvc.now() + static_cast<std::uint32_t>(delay),
                                         [svc = &mSvc, id, k, ch, enc]()
                                         {
                                             auto it = svc->sessions.find(id);
                                             if (it != svc->sessions.end())
                                                 it->second->answerKeyExchange(k, enc, ch);
                                         });
                return;
            }
            answerKeyExchange(*key, info.encrypted, info.channel);
            return;
        }
        if (req.code == 1)
        {
            // Ping: {2: server time, 1: the client's time echoed}.
            Parameter const* p = req.params.find(1);
            ParameterWriter w(protocol());
            w.add(2, static_cast<std::int32_t>(mSvc.now()));
            // The client's time goes back byte for byte, and is left out of the answer when it was
            // absent or not decoded.
            if (p && p->value)
                w.addRaw(1, p->raw);
            sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 1, 0, {}, w.take()),
                             opts);
            return;
        }
        mSvc.log(who + "unknown internal operation " + std::to_string(req.code) + ", ignored");
    }

    // Runs directly from onInternal or later from its delay timer. Takes the client key by value
    // so that it can be moved into mKeyToDerive.
    void SessionImpl::answerKeyExchange(Bytes clientKey, bool clientEncrypted, std::uint8_t ch)
    {
        (void)clientEncrypted;
        // Cleared before the early returns, so a refused exchange does not block the client's next
        // attempt.
        mKeyExchangePending = false;
        std::string const who = "peer " + std::to_string(mPeerID) + ": ";
        SendOptions const opts{ch, true, false};
        Faults const& f = mSvc.current;
        if (f.keyExchangeReturnCode != 0)
        {
            sendMessageLayer(
                MessageType::INTERNAL_OPERATION_RESPONSE,
                responseBody(protocol(), 0, f.keyExchangeReturnCode, std::string("key exchange refused"), {}), opts);
            return;
        }
        if (f.keyExchangeWithoutKey)
        {
            sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 0, 0, {}, {}), opts);
            return;
        }
        auto pair = mSvc.keyPairs.take();
        if (!pair || !Crypto::usablePeerPublic(clientKey))
        {
            mSvc.log(who + "key exchange with a degenerate or invalid public key, refused");
            sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE,
                             responseBody(protocol(), 0, -1, std::string("invalid public key"), {}), opts);
            return;
        }
        ParameterWriter w(protocol());
        w.add(1, pair->publicKey);
        sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 0, 0, {}, w.take()), opts);
        // The answer itself travels plain; everything after may be encrypted. The key is derived
        // once the pass has sent the answer (timers run after the send), while the client derives
        // its own.
        mKey.reset();
        // The old key was dropped above, so until settleKey runs the session has only this pair.
        // It replaces a pair left by an earlier exchange.
        mKeyToDerive.emplace(std::move(pair->privateKey), std::move(clientKey));
        std::uint16_t const id = mPeerID;
        // If an encrypted message has already forced settleKey, the call in this timer finds
        // nothing to do, and only the refill of key pairs remains.
        mSvc.timers.emplace_back(mSvc.now(),
                                 [svc = &mSvc, id]()
                                 {
                                     auto it = svc->sessions.find(id);
                                     if (it != svc->sessions.end())
                                         it->second->settleKey();
                                     svc->keyPairs.refill();
                                 });
    }

    // Turns a waiting key pair into mKey and does nothing when none waits, so it can be called
    // from the send path, the receive path and the timer in whatever order they come.
    void SessionImpl::settleKey()
    {
        if (!mKeyToDerive)
            return;
        std::optional<Crypto::Key> key = Crypto::deriveKey(mKeyToDerive->first, mKeyToDerive->second);
        // Dropped before the result is tested, so a failed derivation is not tried again; mKey
        // then stays empty and encrypted traffic is refused until a new exchange.
        mKeyToDerive.reset();
        std::string const who = "peer " + std::to_string(mPeerID) + ": ";
        if (!key)
        {
            mSvc.log(who + "payload key derivation failed");
            return;
        }
        mKey = key;
        mSvc.log(who + "payload encryption established");
    }
} // namespace Kestro::RoomService
