#pragma once

// A record of the operations the service receives, with every parameter decoded into a value tree
// by a reader of the service's own (independent of the client's serializer), so tests can assert
// on exactly what crossed the wire: codes, keys present and absent, type letters, values and the
// reliable, channel and encrypted flags. Secret parameters are masked in every log line; the record
// itself keeps the real values for the tests.
//
// Use: wrap a handler (or none, for the default behaviour) in a RecordingHandler and give it to
// Config::handler or TcpConfig::handler.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "roomservice/Message.h"
#include "roomservice/Session.h"

namespace Kestro::RoomService
{
    struct RecordedEntry;

    // One decoded value. type is the value's letter (* o b k i l f d s c h D z); an array has dims
    // >= 1, type is its element letter and elements holds its entries (sub-arrays for dims >= 2).
    struct RecordedValue
    {
        char type = '*';
        unsigned dims = 0;
        std::uint8_t customType = 0;
        std::int64_t integer = 0; // o b k i l
        double real = 0;          // f d
        std::string text;         // s, as UTF-8
        Bytes bytes;              // c: the custom payload
        std::vector<RecordedValue> elements;
        std::vector<RecordedEntry> entries; // h and D, in wire order
        char keyType = 0;   // D: the declared key letter ('z' = any)
        char valueType = 0; // D: the declared value letter ('z' = any)

        // Hand-writable text: "*", "o:true", "b:3", "i:-1", "s:\"ann\"", "c5:0a0b",
        // "h{b:250=s[]:[], s:\"k\"=i:1}", "D<z,z>{b:211=o:true}", "i[]:[3, 7]", "z[]:[s:\"a\", *]".
        std::string toText() const;
        // The entry of a table with this byte key or string key, else null.
        RecordedValue const* get(std::uint8_t byteKey) const;
        RecordedValue const* get(std::string const& stringKey) const;
    };

    struct RecordedEntry
    {
        RecordedValue first;  // the key
        RecordedValue second; // the value
    };

    // Decodes one typed value at data[pos]; advances pos. False when the bytes are malformed or of
    // a kind the reader does not know (pos then undefined).
    bool readRecordedValue(Bytes const& data, std::size_t& pos, Protocol protocol, RecordedValue& out);

    struct RecordedOperation
    {
        std::uint16_t peerID = 0;
        std::uint8_t code = 0;
        bool reliable = true;
        std::uint8_t channel = 0;
        bool encrypted = false;
        Protocol protocol = Protocol::P18;
        // False when a parameter could not be decoded; parameters then holds those before it.
        bool decoded = true;
        std::vector<std::pair<std::uint8_t, RecordedValue>> parameters; // in wire order

        RecordedValue const* find(std::uint8_t key) const;
        std::vector<std::uint8_t> keys() const;
        // "{250=o:true, 191=i:35}"; keys in masked are written as "***".
        std::string parametersText(std::set<std::uint8_t> const& masked = {}) const;
    };

    class OperationRecord
    {
    public:
        // Parameters of the authentication requests that carry credentials: token, provider
        // parameters, provider data.
        static std::set<std::uint8_t> defaultSecretKeys() { return {214, 216, 221}; }

        // log: where one line per operation goes (secrets masked); null = nowhere.
        explicit OperationRecord(std::function<void(std::string const&)> log = {},
                                 std::set<std::uint8_t> secretKeys = defaultSecretKeys());

        void add(Session const& session, OperationRequest const& request, MessageInfo const& info);

        std::vector<RecordedOperation> operations() const;
        // The operations of one code, in arrival order.
        std::vector<RecordedOperation> operations(std::uint8_t code) const;
        // Waits until at least count operations are recorded; false on timeout.
        bool waitFor(std::size_t count, int timeoutMs) const;
        void clear();
        std::vector<std::string> logLines() const;

        static constexpr std::size_t MAX_OPERATIONS = 4096;

    private:
        std::function<void(std::string const&)> mLog;
        std::set<std::uint8_t> mSecretKeys;
        mutable std::mutex mMutex;
        mutable std::condition_variable mChanged;
        std::vector<RecordedOperation> mOperations;
        std::vector<std::string> mLogLines;
    };

    // Records every operation, then hands it to the inner handler (the default behaviour when null).
    class RecordingHandler : public OperationHandler
    {
    public:
        RecordingHandler(std::shared_ptr<OperationRecord> record, std::shared_ptr<OperationHandler> inner = {});

        void onConnected(Session& session) override { mInner->onConnected(session); }
        void onOperation(Session& session, OperationRequest const& request, MessageInfo const& info) override;
        void onClosed(Session& session) override { mInner->onClosed(session); }

        OperationRecord& record() const { return *mRecord; }

    private:
        std::shared_ptr<OperationRecord> mRecord;
        std::shared_ptr<OperationHandler> mInner;
    };
} // namespace Kestro::RoomService
