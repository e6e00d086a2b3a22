// The value-codec side of the message layer: operation bodies out, response, event, disconnect
// and message bodies in, and the text form of the init request.
#include "transport/Internal/PeerBase.h"

#include <cstring>
#include <new>
#include <string>

#include "common/MemoryManagement/Allocate.h"
#include "common/UTF8String.h"
#include "common/ValueObject.h"
#include "transport/Internal/Encryption/PayloadEncryptor.h"
#include "transport/TarvexListener.h"

#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol18.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JString;
    using Common::Object;
    using namespace Common::MemoryManagement;
    using Common::DebugLevel::ALL;
    using Common::DebugLevel::ERRORS;

    namespace
    {
        // Stops at the terminating zero and does not copy it, so this suits text only; serialized
        // bytes are added one by one by their callers.
        void appendText(Common::JVector<unsigned char>& out, char const* text)
        {
            for (; *text; ++text)
                out.addElement(static_cast<unsigned char>(*text));
        }
        void appendText(Common::JVector<unsigned char>& out, JString const& text)
        {
            Common::UTF8String utf8(text);
            appendText(out, utf8.cstr());
        }
        // Outside text in the request line and header: everything but unreserved characters of a
        // query value is percent-encoded; in the Host header only control characters are.
        void appendEncoded(Common::JVector<unsigned char>& out, JString const& text, bool query)
        {
            static char const HEX[] = "0123456789ABCDEF";
            Common::UTF8String utf8(text);
            for (char const* p = utf8.cstr(); *p; ++p)
            {
                // Made unsigned before the tests and shifts: where char is signed, a UTF-8 byte
                // such as 0xC3 would be negative and fail the c >= 0x20 test below.
                unsigned char c = static_cast<unsigned char>(*p);
                bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '_' || c == '.' || c == '~';
                // In a Host value CR and LF are encoded, so the text stays on its one header line,
                // while spaces and bytes from 0x80 up pass unchanged.
                bool keep = query ? unreserved : (c >= 0x20 && c != 0x7F);
                if (keep)
                    out.addElement(c);
                else
                {
                    // High half first, then low half: a space in a query value is 0x20 and becomes
                    // %20, and the two UTF-8 bytes C3 A9 become %C3%A9.
                    out.addElement('%');
                    out.addElement(static_cast<unsigned char>(HEX[c >> 4]));
                    out.addElement(static_cast<unsigned char>(HEX[c & 15]));
                }
            }
        }
        void appendNumber(Common::JVector<unsigned char>& out, long long value)
        {
            appendText(out, std::to_string(value).c_str());
        }
    } // namespace

    namespace
    {
        using SerializerPointer = Common::Helpers::SharedPointer<Common::Helpers::SerializerImplementation>;

        // Passed to the shared pointer as its deleter, because the object comes from allocate and
        // has to go back through deallocate, not through delete.
        void freeSerializer(Common::Helpers::SerializerImplementation* p)
        {
            deallocate(p);
        }
        void freeDeserializer(Common::Helpers::DeserializerImplementation* p)
        {
            deallocate(p);
        }

        // Protocol 1 selects the Protocol18 format and any other number Protocol16. BodyWriter,
        // BodyReader and createDeserializerImplementation make the same test, so a new protocol
        // number has to be added to all of them together.
        SerializerPointer makeSerializer(unsigned char protocol)
        {
            if (protocol == 1)
                return SerializerPointer(allocate<Common::Helpers::SerializerImplementationProtocol18>(),
                                         &freeSerializer);
            return SerializerPointer(allocate<Common::Helpers::SerializerImplementationProtocol16>(), &freeSerializer);
        }

        // The serializer of one outgoing body, on the stack rather than in the pool.
        class BodyWriter
        {
        public:
            // Builds the chosen serializer inside mStorage. mpWriter points into this same object,
            // so a BodyWriter has to stay where it was created.
            explicit BodyWriter(unsigned char protocol)
            {
                if (protocol == 1)
                    mpWriter =
                        ::new (static_cast<void*>(mStorage)) Common::Helpers::SerializerImplementationProtocol18();
                else
                    mpWriter =
                        ::new (static_cast<void*>(mStorage)) Common::Helpers::SerializerImplementationProtocol16();
            }
            // The storage is a member, so the serializer is destroyed by hand and no memory is
            // given back for the object itself.
            ~BodyWriter() { mpWriter->~SerializerImplementation(); }
            // A copy would hold a pointer into the other object's storage, and the same serializer
            // would be destroyed twice.
            BodyWriter(BodyWriter const&) = delete;
            BodyWriter& operator=(BodyWriter const&) = delete;

            Common::Helpers::SerializerImplementation* operator->() const { return mpWriter; }

        private:
            // Size and alignment are each the larger of the two classes' values, so that either
            // one can be built in mStorage.
            static constexpr std::size_t SIZE = sizeof(Common::Helpers::SerializerImplementationProtocol18) >
                                                        sizeof(Common::Helpers::SerializerImplementationProtocol16)
                                                    ? sizeof(Common::Helpers::SerializerImplementationProtocol18)
                                                    : sizeof(Common::Helpers::SerializerImplementationProtocol16);
            static constexpr std::size_t ALIGN = alignof(Common::Helpers::SerializerImplementationProtocol18) >
                                                         alignof(Common::Helpers::SerializerImplementationProtocol16)
                                                     ? alignof(Common::Helpers::SerializerImplementationProtocol18)
                                                     : alignof(Common::Helpers::SerializerImplementationProtocol16);
            alignas(ALIGN) unsigned char mStorage[SIZE];
            Common::Helpers::SerializerImplementation* mpWriter;
        };

        // Bodies larger than this grow as they are written.
        constexpr long long BODY_PRESIZE_LIMIT = 64 * 1024;

        // About the bytes a parameter value takes on the wire, so that an operation body usually
        // fits the serializer's first buffer.
        long long wireSizeEstimate(Object const& value)
        {
            // The result decides just the first buffer size, so a wrong guess costs a regrowth or
            // some spare bytes, not a wrong message.
            unsigned char type = value.getType();
            // An array of 100 elements of 4 bytes gives 100 * 4 + 8 = 408; the 8 leaves room for
            // what precedes the elements. The widening to long long comes before the
            // multiplication, so a large array does not overflow int.
            if (value.getDimensions() == 1 && Common::TypeCode::isPrimitive(type))
                return static_cast<long long>(value.getSizes()[0]) * Common::TypeCode::primitiveSize(type) + 8;
            // Three bytes are allowed for each character counted, as UTF-8 may need them: a string
            // of length 10 gives 38.
            if (value.getDimensions() == 0 && type == Common::TypeCode::STRING && value.getData())
                return static_cast<long long>(static_cast<JString const*>(value.getData())->length()) * 3 + 8;
            // Scalars, nested containers, arrays of other types and strings without data get a
            // flat guess, which can be far too low for a container.
            return 16;
        }

        // Reads the parts of a body and notices when the data ends early.
        class BodyReader
        {
        public:
            BodyReader(unsigned char const* data, int size, unsigned char protocol) : mSize(size), mProtocol(protocol)
            {
                // On the stack: one reader per message, gone with it.
                if (protocol == 1)
                    mpReader = ::new (static_cast<void*>(mStorage))
                        Common::Helpers::DeserializerImplementationProtocol18(data, static_cast<unsigned int>(size));
                else
                    mpReader = ::new (static_cast<void*>(mStorage))
                        Common::Helpers::DeserializerImplementationProtocol16(data, size);
            }
            // As in BodyWriter, the object lives in mStorage and is destroyed in place.
            ~BodyReader() { mpReader->~DeserializerImplementation(); }
            BodyReader(BodyReader const&) = delete;
            BodyReader& operator=(BodyReader const&) = delete;

            // The typed reads share one rule: a read that fails sets mOk to false, and nothing
            // sets it back. Callers can therefore chain reads with && and ask ok() once at the
            // end.
            bool byte(unsigned char& out)
            {
                // Tested before the reader is touched, so on failure out keeps its old value and
                // the read position does not move.
                if (left() < 1)
                    return mOk = false;
                out = mpReader->readByte();
                return true;
            }
            bool shortValue(short& out)
            {
                if (left() < 2)
                    return mOk = false;
                out = mpReader->readShort();
                return true;
            }
            // The number of parameters takes one byte in protocol 1 and two bytes otherwise, the
            // same widths that serializeOperation writes.
            bool count(unsigned int& out)
            {
                if (mProtocol == 1)
                {
                    unsigned char c = 0;
                    if (!byte(c))
                        return false;
                    out = c;
                    return true;
                }
                short s = 0;
                if (!shortValue(s))
                    return false;
                // Goes through unsigned short so that a count above 32767 is not sign-extended: a
                // short of -2 becomes 65534, not 4294967294.
                out = static_cast<unsigned short>(s);
                return true;
            }
            bool value(Object& out)
            {
                // The first test catches an empty rest; a value that starts but cannot be read is
                // reported by pop itself.
                if (left() < 1 || !mpReader->pop(out))
                    return mOk = false;
                return true;
            }
            // A debug message: the text of a single string, else the empty text. set is called
            // with the text only when there is a string.
            template <typename Set> bool text(Set set)
            {
                // The value is read whatever its type, so that the read position moves past it and
                // the parameters behind it can follow. A value that is not a string is no error.
                Object message;
                if (!value(message))
                    return false;
                if (message.getType() == Common::TypeCode::STRING && message.getDimensions() == 0 && message.getData())
                    set(*static_cast<JString const*>(message.getData()));
                return true;
            }
            bool text(JString& out)
            {
                // Emptied first, because the callback below is not called when the value is not a
                // string and old text would otherwise remain.
                out = JString();
                return text([&out](JString const& t) { out = t; });
            }
            // Hands each parameter's key and freshly read value to put, in the order read.
            template <typename Put> bool parameters(Put put)
            {
                unsigned int n = 0;
                if (!count(n))
                    return false;
                for (unsigned int i = 0; i < n; ++i)
                {
                    unsigned char key = 0;
                    Object v;
                    if (!byte(key) || !value(v))
                        return false;
                    put(key, static_cast<Object&&>(v));
                }
                return true;
            }
            // Each value is read into its place in out; a repeated key's later value replaces the
            // earlier one where it stands.
            bool parameters(Parameters& out)
            {
                unsigned int n = 0;
                if (!count(n))
                    return false;
                for (unsigned int i = 0; i < n; ++i)
                {
                    unsigned char key = 0;
                    // A key at the very end of the data is refused before valueSlot is asked for
                    // its place, so a missing value adds no entry.
                    if (!byte(key) || left() < 1)
                        return mOk = false;
                    Object& slot = out.valueSlot(key);
                    // When this fails, out still holds the entries read so far and perhaps a
                    // half-read one. Callers have to check ok() before they use the parameters.
                    if (!value(slot))
                        return false;
                }
                return true;
            }
            bool ok() const { return mOk; }
            // Derived from the reader's own position, so it stays right after pop has taken a
            // value of unknown length. With a size of 40 and a position of 37, 3 bytes are left.
            int left() const { return mSize - static_cast<int>(mpReader->getReadPosition()); }

        private:
            static constexpr std::size_t SIZE = sizeof(Common::Helpers::DeserializerImplementationProtocol18) >
                                                        sizeof(Common::Helpers::DeserializerImplementationProtocol16)
                                                    ? sizeof(Common::Helpers::DeserializerImplementationProtocol18)
                                                    : sizeof(Common::Helpers::DeserializerImplementationProtocol16);
            static constexpr std::size_t ALIGN = alignof(Common::Helpers::DeserializerImplementationProtocol18) >
                                                         alignof(Common::Helpers::DeserializerImplementationProtocol16)
                                                     ? alignof(Common::Helpers::DeserializerImplementationProtocol18)
                                                     : alignof(Common::Helpers::DeserializerImplementationProtocol16);
            alignas(ALIGN) unsigned char mStorage[SIZE];
            Common::Helpers::DeserializerImplementation* mpReader;
            int mSize;
            unsigned char mProtocol;
            // Starts true and can only change to false.
            bool mOk = true;
        };

        // One response per thread is refilled for message after message, so that its parameter
        // storage is allocated once. A response read while the listener still holds that one
        // (a dispatch from inside the callback) gets a response of its own.
        struct ResponseCache
        {
            OperationResponse response{0, 0};
            // Set by the ResponseLease that holds the response and cleared when that lease ends.
            bool inUse = false;
        };
        // One per thread, so that peers dispatched on different threads need no lock around it.
        thread_local ResponseCache tResponseCache;
    } // namespace

    // Lends the thread's response to one message, or a fresh one while it is lent already.
    class ResponseLease
    {
    public:
        ResponseLease(unsigned char code, short returnCode) : mCache(tResponseCache)
        {
            // Seen as true when a listener, called from an outer lease's message, dispatches again
            // on the same thread. Refilling the cached response then would change the one the
            // listener is still reading.
            if (mCache.inUse)
            {
                // Built in the lease's own storage. A non-null mpOwn is also what get() and the
                // destructor use to tell the two cases apart.
                mpOwn = ::new (static_cast<void*>(mOwnStorage)) OperationResponse(code, returnCode);
                return;
            }
            // Cleared when it was given back: only the codes change.
            mCache.inUse = true;
            mCache.response.mOperationCode = code;
            mCache.response.mReturnCode = returnCode;
        }
        ~ResponseLease()
        {
            // inUse is left alone here, since it belongs to the outer lease. Clearing it would let
            // the next message overwrite a response that is still being read.
            if (mpOwn)
            {
                mpOwn->~OperationResponse();
                return;
            }
            // The values go now, not with the next message; the storage stays.
            mCache.response.reset(0, 0);
            // The next lease on this thread sets nothing but the two codes, so the response has to
            // be empty by the time this flag is cleared.
            mCache.inUse = false;
        }
        // A copy would end the same loan twice and could free the cached response while the other
        // lease still uses it.
        ResponseLease(ResponseLease const&) = delete;
        ResponseLease& operator=(ResponseLease const&) = delete;

        OperationResponse& get() { return mpOwn ? *mpOwn : mCache.response; }
        Parameters& parameters() { return get().mParameters; }

    private:
        ResponseCache& mCache;
        OperationResponse* mpOwn = nullptr;
        alignas(OperationResponse) unsigned char mOwnStorage[sizeof(OperationResponse)];
    };

    SerializerPointer PeerBase::createSerializerImplementation() const
    {
        return makeSerializer(mPeerData->getSerializationProtocol());
    }

    Common::Helpers::SharedPointer<Common::Helpers::DeserializerImplementation>
    PeerBase::createDeserializerImplementation(unsigned char const* data, int size) const
    {
        Common::Helpers::DeserializerImplementation* reader;
        // A negative size is raised to 0 before the cast to unsigned, where -1 would become
        // 4294967295. The Protocol16 reader takes a signed size and gets it as it is.
        if (mPeerData->getSerializationProtocol() == 1)
            reader = allocate<Common::Helpers::DeserializerImplementationProtocol18>(
                data, static_cast<unsigned int>(size < 0 ? 0 : size));
        else
            reader = allocate<Common::Helpers::DeserializerImplementationProtocol16>(data, size);
        return Common::Helpers::SharedPointer<Common::Helpers::DeserializerImplementation>(reader, &freeDeserializer);
    }

    // Builds a complete message: the magic byte, the message type, then the operation code, the
    // parameter count and the key and value pairs, encrypted from the operation code on if asked
    // for. On success the buffer passes to the caller; on failure data and size are not written.
    bool PeerBase::serializeOperation(OperationRequest const* request, unsigned char** data, int* size, bool encrypt,
                                      unsigned char messageType)
    {
        QL_LOG(mLogger, ALL, L"");
        unsigned char protocol = mPeerData->getSerializationProtocol();
        BodyWriter serializer(protocol);
        Parameters const& parameters = request->getParameters();
        Common::Hashtable const& table = parameters.getHashtable();
        Common::JVector<Object> const& keys = table.getKeys();
        unsigned int const count = keys.getSize();
        // One buffer for the whole body where the estimate holds.
        long long estimate = 4;
        // Each entry adds 1 for its key byte. A single string of length 10 makes 4 + 1 + 38 = 43,
        // so 45 bytes are requested with the header. The loop stops at the limit because a larger
        // sum would be cut to it anyway.
        for (unsigned int i = 0; i < count && estimate < BODY_PRESIZE_LIMIT; ++i)
            estimate += 1 + wireSizeEstimate(table[i]);
        // The two header bytes go first, so that the buffer can usually be sent as it is.
        bool ok = serializer->extendInternalBuffer(
            static_cast<int>(2 + (estimate < BODY_PRESIZE_LIMIT ? estimate : BODY_PRESIZE_LIMIT)));
        ok = ok && serializer->push(MessageType::MAGIC, false) && serializer->push(messageType, false);
        ok = ok && serializer->push(request->getOperationCode(), false);
        // The cast cuts a count that does not fit, for example 300 to 44 in one byte. The check
        // after the loop rejects such a body before it can leave this method.
        if (protocol == 1)
            ok = ok && serializer->push(static_cast<unsigned char>(count), false);
        else
            ok = ok && serializer->push(static_cast<short>(count), false);
        // Entries in the dictionary's order. Keys are unique, so a byte key's value is the one
        // beside it; a key of another type reads as byte 0 and is looked up as such.
        for (unsigned int i = 0; ok && i < count; ++i)
        {
            Object const& key = keys.getCArray()[i];
            bool byteKey = key.getType() == Common::TypeCode::BYTE && key.getDimensions() == 0 && key.getData();
            unsigned char code = byteKey ? *static_cast<unsigned char const*>(key.getData()) : 0;
            Object const* value = byteKey ? &table[i] : parameters.getValue(code);
            // A null value, from a lookup that found nothing, ends the loop as a failed push does,
            // and the whole operation is refused.
            ok = serializer->push(code, false) && value && serializer->push(*value, true);
        }
        // ok stays false after the first failed push, so this one check covers every step since
        // the buffer was sized.
        if (!ok || (protocol == 1 && count > 255) || count > 65535)
        {
            QL_LOG(mLogger, ERRORS, L"failed due to a data type, not supported by protocol");
            return false;
        }
        // Skips the two header bytes, which stay readable on the wire; encryption covers the rest.
        unsigned char const* body = serializer->getData() + 2;
        int bodySize = serializer->getDataOffset() - 2;
        unsigned char* encrypted = nullptr;
        Encryption::PayloadEncryptor const* encryptor = mPeerData->getPayloadEncryptor();
        bool const encrypting = encrypt && encryptor;
        // A plain body that fills most of its buffer is handed over without a copy; a buffer
        // much larger than its bytes is not kept for the lifetime of the message.
        int const capacity = serializer->getCapacity();
        // For a message of 100 bytes, up to 64 + 50 = 114 unused bytes are accepted, so a buffer
        // with a capacity of 214 is still handed over and one of 215 is copied.
        if (!encrypting && capacity - (bodySize + 2) <= 64 + (bodySize + 2) / 2)
        {
            Common::Helpers::Data whole = serializer->release();
            *data = whole.getBuffer();
            *size = whole.getSize();
            // Pointer and size are taken out before this, and the buffer has to outlive the local
            // object, as the caller now holds it.
            whole.reset();
            return true;
        }
        if (encrypting)
        {
            int encryptedSize = 0;
            if (encryptor->encrypt(body, bodySize, &encrypted, &encryptedSize) != 0)
            {
                // Never send plain what was meant to go encrypted.
                deallocateArray(encrypted);
                QL_LOG(mLogger, ERRORS, L"failed: the message could not be encrypted.");
                return false;
            }
            // From here on body and bodySize describe the encrypted bytes, whose length may differ
            // from the plain ones.
            body = encrypted;
            bodySize = encryptedSize;
            // Set only once encryption has succeeded, so that the type byte agrees with the body
            // behind it.
            messageType |= MessageType::ENCRYPTED_BIT;
        }
        // Every byte is written below: no zero fill needed.
        unsigned char* out = allocateArrayStorage<unsigned char>(static_cast<std::size_t>(bodySize) + 2);
        // The header is written afresh, since body points past the serializer's copy of it and the
        // type may have gained the encrypted bit.
        out[0] = MessageType::MAGIC;
        out[1] = messageType;
        if (bodySize > 0)
            std::memcpy(out + 2, body, static_cast<std::size_t>(bodySize));
        deallocateArray(encrypted);
        *data = out;
        *size = bodySize + 2;
        return true;
    }

    // Reads one response and routes it by message type, to the listener or to the peer's own
    // handling. The values are read into a leased response, so a listener that wants to keep them
    // beyond the callback has to copy them.
    void PeerBase::deserializeOperationResponse(unsigned char* data, bool encrypted, int size,
                                                unsigned char messageType)
    {
        int bodySize = 0;
        unsigned char* owned = nullptr;
        unsigned char* body = messageBody(data, encrypted, size, bodySize, owned);
        if (!body)
            return;
        BodyReader reader(body, bodySize, mPeerData->getSerializationProtocol());
        unsigned char code = 0;
        short returnCode = 0;
        // The reads follow the order on the wire: code, return code, debug message, parameters.
        // The first one to fail skips the rest.
        reader.byte(code) && reader.shortValue(returnCode);
        // Read straight into the response: its values are not copied again.
        ResponseLease lease(code, returnCode);
        OperationResponse& response = lease.get();
        // ok() comes first because the two codes were read in an earlier statement; without it a
        // short body would be read on from the wrong place.
        reader.ok() && reader.text([&response](JString const& t) { response.setDebugMessage(t.cstr()); }) &&
            reader.parameters(lease.parameters());
        // Released after the last read, since the body may lie in this buffer, and before the
        // listener runs. What follows asks the reader for its flag, not for data.
        deallocateArray(owned);
        // A partly filled response does not reach the listener; the lease empties it on return.
        if (!reader.ok())
        {
            QL_LOG(mLogger, ERRORS, L"failed: truncated or malformed operation response (%d bytes).", bodySize);
            return;
        }
        // Taken once for the whole call. If the listener turned statistics on during the callback
        // and this were asked again, the time would be measured from a start of 0.
        bool stats = mPeerData->getTrafficStatsEnabled();
        // The clock is read only for the statistics.
        int started = stats ? now() : 0;
        if (stats)
            mpTrafficStatsGameLevel->countResult(mByteCountCurrentDispatch);
        if (messageType == MessageType::OPERATION_RESPONSE)
            listener().onOperationResponse(response);
        else if (messageType == MessageType::INTERNAL_OPERATION_RESPONSE)
        {
            // Internal responses serve the peer itself: code 0 completes the key exchange and code
            // 1 answers a ping. Neither is passed to the listener, and other internal codes are
            // ignored.
            if (code == 0)
                deriveSharedKey(&response);
            else if (code == 1)
                readPingOpResponse(&response);
        }
        else
        {
            // No handler ran for this type, so no callback time is recorded.
            QL_LOG(mLogger, ERRORS, L"msgType not expected here: %d", messageType);
            return;
        }
        if (stats)
            mpTrafficStatsGameLevel->timeForResponseCallback(code, timeDiff(now(), started));
    }

    void PeerBase::deserializeEvent(unsigned char* data, bool encrypted, int size)
    {
        int bodySize = 0;
        unsigned char* owned = nullptr;
        unsigned char* body = messageBody(data, encrypted, size, bodySize, owned);
        if (!body)
            return;
        BodyReader reader(body, bodySize, mPeerData->getSerializationProtocol());
        unsigned char code = 0;
        Parameters parameters;
        // An event has neither a return code nor a debug message: the parameters follow straight
        // after the code.
        reader.byte(code) && reader.parameters(parameters);
        deallocateArray(owned);
        if (!reader.ok())
        {
            QL_LOG(mLogger, ERRORS, L"failed: truncated or malformed event (%d bytes).", bodySize);
            return;
        }
        // The parameters are moved into the event, so the local object must not be read after
        // this.
        EventData event(code, static_cast<Parameters&&>(parameters));
        bool stats = mPeerData->getTrafficStatsEnabled();
        // The clock is read only for the statistics.
        int started = stats ? now() : 0;
        if (stats)
            mpTrafficStatsGameLevel->countEvent(mByteCountCurrentDispatch);
        listener().onEvent(event);
        if (stats)
            mpTrafficStatsGameLevel->timeForEventCallback(code, timeDiff(now(), started));
    }

    void PeerBase::deserializeDisconnectMessage(unsigned char* data, bool encrypted, int size)
    {
        int bodySize = 0;
        unsigned char* owned = nullptr;
        unsigned char* body = messageBody(data, encrypted, size, bodySize, owned);
        if (!body)
            return;
        BodyReader reader(body, bodySize, mPeerData->getSerializationProtocol());
        short code = 0;
        JString debugMessage;
        Parameters parameters;
        // The code is two bytes here, where responses and events begin with a single byte.
        reader.shortValue(code) && reader.text(debugMessage) && reader.parameters(parameters);
        deallocateArray(owned);
        if (!reader.ok())
        {
            QL_LOG(mLogger, ERRORS, L"failed: truncated or malformed disconnect message (%d bytes).", bodySize);
            return;
        }
        QL_LOG(mLogger, ERRORS, L"disconnect message: %ls", debugMessage.cstr());
        // The message object is a temporary that ends with this statement, so the listener may use
        // it during the call but not keep a reference to it.
        listener().onDisconnectMessage(DisconnectMessage(code, debugMessage, parameters));
    }

    void PeerBase::deserializeMessage(unsigned char* data, bool encrypted, int size)
    {
        int bodySize = 0;
        unsigned char* owned = nullptr;
        unsigned char* body = messageBody(data, encrypted, size, bodySize, owned);
        if (!body)
            return;
        BodyReader reader(body, bodySize, mPeerData->getSerializationProtocol());
        Object value;
        // The body is one self-describing value, without a code or a parameter table.
        reader.value(value);
        deallocateArray(owned);
        if (!reader.ok())
        {
            QL_LOG(mLogger, ERRORS, L"failed: malformed message (%d bytes).", bodySize);
            return;
        }
        listener().onMessage(value);
    }

    static bool serializeCustomData(Object const& customData, unsigned char protocol,
                                    Common::JVector<unsigned char>& out)
    {
        SerializerPointer serializer = makeSerializer(protocol);
        // out is filled only after the push has succeeded, so a failure leaves it as it was.
        if (!serializer->push(customData, true))
            return false;
        unsigned char const* bytes = serializer->getData();
        for (int i = 0; i < serializer->getDataOffset(); ++i)
            out.addElement(bytes[i]);
        return true;
    }

    // Fills mInitData in one of two forms: the fixed init block when there is no custom data, else
    // an HTTP POST request whose body is the serialized custom data.
    void PeerBase::generateInitData()
    {
        // Emptied first so that a repeated call replaces the earlier data. If the custom data
        // cannot be serialized, it stays empty.
        mInitData.removeAllElements();
        Object const* customData = mInitValues ? &mInitValues->getCustomData() : nullptr;
        // An empty Object counts as no custom data. Past this branch mInitValues is known to be
        // non-null, and the code below relies on that.
        if (!customData || *customData == Object())
        {
            unsigned char const* block = mPeerData->getInitBlock();
            for (int i = 0; i < PeerData::INIT_BLOCK_SIZE; ++i)
                mInitData.addElement(block[i]);
            return;
        }
        // Serialized before any header text is written, because Content-Length needs its size and
        // a failure must not leave half a request behind.
        Common::JVector<unsigned char> body(0, 1);
        if (!serializeCustomData(*customData, mPeerData->getSerializationProtocol(), body))
        {
            QL_LOG(mLogger, ERRORS, L"failed due to a data type, not supported by protocol");
            return;
        }
        appendText(mInitData, "POST /?init=&app=");
        // Encoded as a query value, so that a character such as & or a space in the ID cannot
        // split the request line: "a&b" is sent as a%26b.
        appendEncoded(mInitData, mInitValues->getAppID(), true);
        appendText(mInitData, "&clientversion=");
        appendText(mInitData, JString(VersionInfo::M_CLIENT_VERSION));
        appendText(mInitData, "&protocol=");
        appendText(mInitData, mPeerData->getVersionInfo().getSubProtocolName());
        appendText(mInitData, "&sid=");
        appendNumber(mInitData, mPeerData->getVersionInfo().getClientLibIdentifier());
        if (mInitValues->getUsingIPv6())
            appendText(mInitData, "&IPv6");
        appendText(mInitData, " HTTP/1.1\r\nHost: ");
        appendEncoded(mInitData, mInitValues->getIPAddr(), false);
        appendText(mInitData, "\r\nContent-Length: ");
        // Counts the body alone, not the request line or headers. The blank line written next
        // separates the two, and exactly this many bytes have to follow it.
        appendNumber(mInitData, body.getSize());
        appendText(mInitData, "\r\n\r\n");
        for (unsigned int i = 0; i < body.getSize(); ++i)
            mInitData.addElement(body[i]);
    }
} // namespace Quarnel::Tarvex::Internal
