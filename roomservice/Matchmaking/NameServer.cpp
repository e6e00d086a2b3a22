/*
 * Serves the region list and authentication, and tells an authenticated client which master
 * address to use next. handle picks the method by operation code, and each method works from its
 * own copy of the script, which sets refusals and the shape of the answers. A client authenticates
 * with an earlier token or with credentials, and both paths meet at the region choice. Progress
 * through custom authentication is kept in the session's Client between requests, so the steps
 * depend on earlier requests of the same session.
 */
#include "roomservice/Matchmaking/NameServer.h"

#include <algorithm>
#include <vector>

#include <openssl/rand.h>

namespace Kestro::RoomService::Match
{

    void NameServer::setScript(NameServerScript const& s)
    {
        std::lock_guard lock(mScriptMutex);
        // A request that has already taken its copy finishes under the old script; the new one
        // counts from the next copy.
        mScript = s;
    }

    NameServerScript NameServer::script() const
    {
        std::lock_guard lock(mScriptMutex);
        // The copy is made under the lock, so a request sees one consistent script and does not
        // hold the mutex while it answers.
        return mScript;
    }

    void NameServer::handle(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info)
    {
        switch (code)
        {
        case Op::GET_REGIONS:
            regionList(session, values, info);
            return;
        case Op::AUTHENTICATE:
        case Op::AUTHENTICATE_ONCE:
            authenticate(session, code, values, info);
            return;
        default:
            log("peer " + std::to_string(session.peerID()) + ": operation " + std::to_string(code) +
                " is not served by the name server");
            refuse(session, code, ReturnCode::INVALID_OPERATION, "not served by the name server", info);
        }
    }

    void NameServer::regionList(Session& session, Values const& values, MessageInfo const& info)
    {
        NameServerScript const s = script();
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        // A 224 of another kind also reads as nullopt, so it is refused just like an absent one.
        if (!values.string(224))
        {
            log(who + "region list asked without an application ID");
            refuse(session, Op::GET_REGIONS, ReturnCode::INVALID_OPERATION, "application ID (224) missing", info);
            return;
        }
        if (s.regionsReturnCode != 0)
        {
            log(who + "region list refused with " + std::to_string(s.regionsReturnCode));
            refuse(session, Op::GET_REGIONS, s.regionsReturnCode, "region list refused", info);
            return;
        }
        // Parallel lists: the address at an index belongs to the code at the same index, so both
        // are filled in one pass.
        std::vector<std::string> codes;
        std::vector<std::string> addresses;
        if (!s.emptyRegionList)
            for (auto const& r : s.regions)
            {
                codes.push_back(r.code);
                addresses.push_back(isTcp(session) ? r.ping.tcp : r.ping.udp);
            }
        // Three regions then go out as three codes and two addresses. The empty check is needed
        // because pop_back on an empty vector is undefined.
        if (s.unequalRegionLists && !addresses.empty())
            addresses.pop_back();
        Writer w(session.protocol());
        w.strings(210, codes);
        // Leaving 230 out is a different answer from sending it as an empty list, which is what
        // emptyRegionList produces.
        if (!s.regionsWithoutAddresses)
            w.strings(230, addresses);
        log(who + "region list of " + std::to_string(codes.size()) + " regions");
        respond(session, Op::GET_REGIONS, ReturnCode::OK, "", std::move(w), info);
    }

    void NameServer::authenticate(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info)
    {
        NameServerScript const s = script();
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        Client& c = client(session);
        // Returns void, so a check can log, answer and leave the method in a single return
        // statement.
        auto fail = [&](std::int16_t rc, std::string const& text)
        {
            log(who + "authentication refused with " + std::to_string(rc) + " (" + text + ")");
            refuse(session, code, rc, text, info);
        };

        // Comes before any look at the request, so a scripted refusal hides whatever else is wrong
        // with it.
        if (s.authReturnCode != 0)
            return fail(s.authReturnCode, s.authDebug);

        Account account;
        std::string token;
        bool customFinal = false;
        std::optional<std::string> presented = values.string(221);
        // Tests has rather than presented, so a 221 of any kind is refused here, not only a
        // string.
        if (code == Op::AUTHENTICATE_ONCE && values.has(221))
            return fail(ReturnCode::INVALID_OPERATION, "authenticate-once carries no token");
        if (code == Op::AUTHENTICATE && presented)
        {
            // A token from an earlier authentication.
            AuthResult r = authenticateToken(*presented);
            if (r.returnCode != 0)
                return fail(r.returnCode, r.debug);
            // The whole account comes from the token, including its region and any payload key;
            // the credential keys of this request are not read on this path.
            account = r.account;
            token = r.token;
        }
        else
        {
            // Credentials travel only under the payload key.
            if (!info.encrypted)
                return fail(ReturnCode::INVALID_OPERATION, "credentials must be sent encrypted");
            auto appID = values.string(224);
            auto appVersion = values.string(220);
            if (!appID || appID->empty() || !appVersion)
                return fail(ReturnCode::INVALID_OPERATION, "application ID (224) and version (220) are required");
            if (code == Op::AUTHENTICATE_ONCE && (!values.byte(193) || !values.byte(195)))
                return fail(ReturnCode::INVALID_OPERATION, "encryption mode (193) and protocol (195) are required");
            // Without this check a 217 of another kind would read as nullopt below and pass for a
            // request without a type.
            if (values.has(217) && !values.byte(217))
                return fail(ReturnCode::INVALID_OPERATION, "authentication type (217) must be a byte");
            if ((values.has(216) || values.has(214)) && !values.has(217))
                return fail(ReturnCode::INVALID_OPERATION, "authentication parameters without a type");
            auto type = values.byte(217);
            // Only an explicit 0 starts the step exchange; an absent type is nullopt, not 0, and
            // goes straight on to the account.
            if (type && *type == 0)
            {
                // Custom authentication: intermediate steps first, then the final answer.
                if (c.customSteps < s.customAuthSteps)
                {
                    // The count outlives the request. With customAuthSteps 2, the first two
                    // requests are answered with step 1 and step 2, and the third finds 2 < 2
                    // false and is judged as the final one.
                    ++c.customSteps;
                    MatchValue data = MatchValue::dictionary({DictLevel{Kind::STRING, Kind::ANY, 0}});
                    data.put(MatchValue::string("step"), MatchValue::int32(static_cast<int>(c.customSteps)));
                    data.put(MatchValue::string("of"), MatchValue::int32(static_cast<int>(s.customAuthSteps)));
                    // What a provider asks for next: a text and the ways it can be answered.
                    data.put(MatchValue::string("prompt"), MatchValue::string("enter the code"));
                    data.put(MatchValue::string("methods"), MatchValue::stringArray({"sms", "mail"}));
                    Writer w(session.protocol());
                    w.put(245, data);
                    log(who + "custom authentication step " + std::to_string(c.customSteps));
                    respond(session, code, ReturnCode::OK, "", std::move(w), info, true);
                    return;
                }
                // Both sides are optionals, so a missing or wrongly typed 216 compares unequal to
                // the expected text and fails.
                if (s.customAuthParameters && values.string(216) != s.customAuthParameters)
                {
                    // A failed final answer sends the client back to the first intermediate step
                    // on its next try.
                    c.customSteps = 0;
                    return fail(ReturnCode::INVALID_AUTHENTICATION, "custom authentication failed");
                }
                customFinal = true;
            }
            account.appID = *appID;
            account.appVersion = *appVersion;
            account.userID = values.string(225).value_or("");
            account.region = values.string(210).value_or("");
        }

        // The region decides the master: "eu", "eu/*" and "eu/anything" all mean eu.
        std::string region = account.region.substr(0, account.region.find('/'));
        // Points into the local copy s, so it stays valid until the answer is built. An empty
        // region takes the first entry; an empty region list leaves this null and the request is
        // refused.
        NameServerRegion const* chosen = nullptr;
        for (auto const& r : s.regions)
            if (region.empty() ? true : r.code == region)
            {
                chosen = &r;
                break;
            }
        if (!chosen)
            return fail(ReturnCode::INVALID_OPERATION, "unknown region '" + region + "'");

        bool assigned = false;
        // The ID has to be settled before the token is issued, because issue receives the account
        // as it stands then.
        if (account.userID.empty() && s.assignUserID)
        {
            account.userID = state().assignUserID();
            assigned = true;
        }
        if (!s.nickname.empty())
            account.nickname = s.nickname;
        // An empty token means the credentials path. A token client keeps the key its account
        // already holds instead of getting a new one.
        if (s.userDataKey && token.empty())
        {
            Crypto::Key key{};
            if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
                return fail(ReturnCode::INVALID_OPERATION, "no key material available");
            account.userDataKey = key;
        }
        // Last step of building the account: what is added after this call is not in the account
        // that issue was given.
        if (token.empty())
            token = state().issue(account);
        if (token.empty())
            return fail(ReturnCode::INVALID_OPERATION, "no token material available");
        // The session's account, token and authenticated flag change only here, after the last
        // check, so a refused request leaves them as they were.
        c.account = account;
        c.token = token;
        c.authenticated = true;
        c.customSteps = 0;

        Writer w(session.protocol());
        if (customFinal)
        {
            MatchValue data = MatchValue::dictionary({DictLevel{Kind::STRING, Kind::ANY, 0}});
            data.put(MatchValue::string("done"), MatchValue::boolean(true));
            w.put(245, data);
        }
        w.string(221, token);
        w.string(230, isTcp(session) ? chosen->master.tcp : chosen->master.udp);
        // Sent only when the server made the ID; a client that brought its own gets no 225.
        if (assigned)
            w.string(225, account.userID);
        if (!account.nickname.empty())
            w.string(202, account.nickname);
        if (!s.cluster.empty())
            w.string(196, s.cluster);
        if (account.userDataKey)
        {
            MatchValue data = MatchValue::dictionary({DictLevel{Kind::BYTE, Kind::ANY, 0}});
            data.put(MatchValue::byte(0), MatchValue::byte(s.userDataKeyMode));
            // Capped at 4096 bytes, whatever the script asks for.
            std::vector<unsigned char> bytes(std::min(s.userDataKeyBytes, 4096u));
            // Repeats or cuts the key to the scripted length: for a 32-byte key, a length of 40
            // ends with bytes 0 to 7 again, and a length of 16 carries just the first half.
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = (*account.userDataKey)[i % account.userDataKey->size()];
            data.put(MatchValue::byte(1), MatchValue::byteArray(Bytes(bytes.begin(), bytes.end())));
            w.put(192, data);
        }
        log(who + "authenticated a client for region '" + chosen->code + "'");
        // The answer carries the token: it goes back under the payload key when there is one.
        respond(session, code, ReturnCode::OK, "", std::move(w), info, true);
    }
} // namespace Kestro::RoomService::Match
