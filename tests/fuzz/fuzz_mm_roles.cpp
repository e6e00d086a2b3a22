// The matchmaking roles of our room service fed operations from a client: the name server, the
// master server and the game server each take a sequence of operation bodies from two connections
// that connected with a valid token. Also the lobby filter on the raw text.
// Input: [protocol (1)] then records of [role and connection (1)] [flags (1)] [length (2, BE)] [body].

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "roomservice/Matchmaking/GameServer.h"
#include "roomservice/Matchmaking/LobbyFilter.h"
#include "roomservice/Matchmaking/NameServer.h"

using namespace Kestro::RoomService;

namespace
{
    // A connection without transport: disconnects and outgoing commands do nothing, and message
    // bodies only add their size to a total.
    class FuzzSession final : public Session
    {
    public:
        FuzzSession(std::uint16_t id, InitRequest init) : mID(id), mInit(std::move(init)) {}
        std::uint16_t peerID() const override { return mID; }
        Protocol protocol() const override { return mInit.protocol; }
        InitRequest const& init() const override { return mInit; }
        bool hasPayloadKey() const override { return mKey; }
        std::string remote() const override { return "127.0.0.1:1"; }
        // The assignment is also the result: the key is accepted and not kept, and hasPayloadKey()
        // answers true from then on.
        bool usePayloadKey(Crypto::Key const&) override { return mKey = true; }
        void sendMessageLayer(std::uint8_t, Bytes const& body, SendOptions) override { mSent += body.size(); }
        void disconnect(std::uint8_t) override {}
        std::uint32_t takeReliableSequence(std::uint8_t) override { return 1; }
        void sendCommands(std::vector<Wire::Command> const&) override {}
        void sendDatagramBytes(Bytes const&) override {}
        std::uint32_t challenge() const override { return 0; }

    private:
        std::uint16_t mID;
        InitRequest mInit;
        bool mKey = false;
        std::size_t mSent = 0;
    };
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    (void)Match::LobbyFilter::parse(std::string(reinterpret_cast<char const*>(data), size));
    if (size < 1)
        return 0;
    // The first byte holds three settings: bit 0 the protocol, bit 1 the user data key, the high
    // four bits the auth steps (0 to 15). 0x33 gives P18, a key and 3 steps.
    Protocol const protocol = data[0] & 1 ? Protocol::P18 : Protocol::P16;

    auto state = std::make_shared<Match::SharedState>();
    auto rooms = std::make_shared<Match::RoomDirectory>();
    Match::NameServer names(state);
    Match::NameServerScript script;
    script.regions = {{"eu", {"127.0.0.1:1", "127.0.0.1:2"}, {"127.0.0.1:3", "127.0.0.1:4"}}};
    script.customAuthSteps = data[0] >> 4;
    script.userDataKey = (data[0] & 2) != 0;
    names.setScript(script);
    Match::MasterServer master(state);
    master.setRooms(rooms, {"127.0.0.1:5", "127.0.0.1:6"});
    Match::GameServer game(state, rooms);

    Match::Account account;
    account.appID = "fuzz";
    account.userID = "user";
    // Issued from the state all three roles share, and before init is copied into the sessions
    // below, so that each of them connects with this token.
    std::string const token = state->issue(account);
    InitRequest init;
    init.protocol = protocol;
    init.textForm = true;
    writeValue(init.customData, protocol, token);
    FuzzSession sessions[6] = {{1, init}, {2, init}, {3, init}, {4, init}, {5, init}, {6, init}};
    // Two sessions per role, found by halving the index: 0 and 1 belong to the name server, 2 and
    // 3 to the master, 4 and 5 to the game server.
    OperationHandler* roles[3] = {&names, &master, &game};
    for (int i = 0; i < 6; ++i)
        roles[i / 2]->onConnected(sessions[i]);

    std::size_t pos = 1;
    while (pos + 4 <= size)
    {
        std::uint8_t const target = data[pos] % 6;
        std::uint8_t const flags = data[pos + 1];
        std::size_t const length = (std::size_t(data[pos + 2]) << 8) | data[pos + 3];
        pos += 4;
        // A length beyond the input is cut to what is left: 0x01 0x02 asks for 258 bytes, and with
        // 10 left takes 10. The loop condition keeps size - pos from wrapping.
        std::size_t const take = length < size - pos ? length : size - pos;
        Bytes const body(data + pos, data + pos + take);
        pos += take;
        OperationRequest request;
        std::string why;
        // pos is already past the body, so a body that does not parse costs only its own record.
        if (!parseOperationBody(body, protocol, request, &why))
            continue;
        MessageInfo info;
        info.messageType = MessageType::OPERATION_REQUEST;
        info.encrypted = (flags & 1) != 0;
        info.reliable = (flags & 2) != 0;
        info.channel = flags >> 4;
        roles[target / 2]->onOperation(sessions[target], request, info);
    }
    // The sessions are declared after the roles and so destroyed before them; closing here reaches
    // the roles while the session objects still exist.
    for (int i = 0; i < 6; ++i)
        roles[i / 2]->onClosed(sessions[i]);
    return 0;
}
