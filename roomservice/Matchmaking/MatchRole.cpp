/*
 * Runs each operation through the scripted faults, then decoding, then the shape check, and hands
 * what is left to the derived role's handle(). Answers go back through respond(), refuse() and
 * event(), which settle channel, reliability and encryption. The script sits behind mScriptMutex
 * and is copied out for use, so it can be swapped while requests run. The client map has no lock
 * and must stay on the service thread.
 */
#include "roomservice/Matchmaking/MatchRole.h"

#include "roomservice/Matchmaking/RequestShape.h"

namespace Kestro::RoomService::Match
{
    void Role::setCommonScript(CommonScript const& s)
    {
        std::lock_guard lock(mScriptMutex);
        mCommon = s;
    }

    CommonScript Role::commonScript() const
    {
        std::lock_guard lock(mScriptMutex);
        return mCommon;
    }

    // The first call for a peer creates a default, unauthenticated entry, so this never fails. A
    // call after onClosed() would bring back an empty entry for that peer ID.
    Role::Client& Role::client(Session& session)
    {
        return mClients[session.peerID()];
    }

    void Role::onClosed(Session& session)
    {
        mClients.erase(session.peerID());
    }

    void Role::onOperation(Session& session, OperationRequest const& request, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        // One copy serves all the checks below, so a change halfway through cannot mix two
        // scripts.
        CommonScript const script = commonScript();
        // Order decides when a code is listed more than once: disconnect beats ignore, and ignore
        // beats refuse.
        if (auto it = script.disconnectOn.find(request.code); it != script.disconnectOn.end())
        {
            log(who + "operation " + std::to_string(request.code) + " answered with a disconnect, reason " +
                std::to_string(it->second));
            session.disconnect(it->second);
            return;
        }
        // The mapped value counts too: an entry set to false leaves the operation served as usual.
        if (auto it = script.ignore.find(request.code); it != script.ignore.end() && it->second)
        {
            log(who + "operation " + std::to_string(request.code) + " left unanswered");
            return;
        }
        // This comes before decoding, so the scripted code is sent even when the parameters are
        // unreadable.
        if (auto it = script.refuse.find(request.code); it != script.refuse.end())
        {
            log(who + "operation " + std::to_string(request.code) + " refused with " + std::to_string(it->second));
            refuse(session, request.code, it->second, "refused by the script", info);
            return;
        }
        Values values;
        std::string why;
        if (!decode(request.params, session.protocol(), values, &why))
        {
            log(who + "operation " + std::to_string(request.code) + " unreadable (" + why + ")");
            // Raise-event and change-groups are never answered, not even a refusal.
            if (request.code != Op::RAISE_EVENT && request.code != Op::CHANGE_GROUPS)
                refuse(session, request.code, ReturnCode::INVALID_OPERATION, "unreadable parameters", info);
            return;
        }
        auto const problems = checkRequestShape(request.code, values);
        // Problems are noted whether or not strictShapes is set; without it the request still
        // reaches handle().
        for (auto const& p : problems)
        {
            log(who + "request shape: " + p);
            state().noteShapeProblem(mName + ": " + p);
        }
        if (!problems.empty() && script.strictShapes)
        {
            if (request.code != Op::RAISE_EVENT && request.code != Op::CHANGE_GROUPS)
                refuse(session, request.code, ReturnCode::INVALID_OPERATION, "request shape: " + problems.front(), info);
            return;
        }
        handle(session, request.code, values, info);
    }

    void Role::respond(Session& session, std::uint8_t code, std::int16_t returnCode, std::string const& debug,
                       Writer params, MessageInfo const& info, bool encrypt)
    {
        // A token the handler has already put under 221 is kept, and no second one is issued.
        if (commonScript().refreshTokenInResponses && !params.has(221))
        {
            Client& c = client(session);
            // The token is empty until one is stored for the client. If it is no longer known,
            // refresh() gives nullopt and the answer goes out without 221.
            if (!c.token.empty())
                if (auto fresh = state().refresh(c.token))
                {
                    c.token = *fresh;
                    params.string(221, *fresh);
                }
        }
        // Encryption also needs a payload key: without one the answer goes out plain, even when
        // the caller asked for encryption.
        SendOptions opts{info.channel, true, (info.encrypted || encrypt) && session.hasPayloadKey()};
        std::optional<std::string> text;
        if (!debug.empty())
            text = debug;
        session.sendResponse(code, returnCode, text, params.take(), opts);
    }

    void Role::refuse(Session& session, std::uint8_t code, std::int16_t returnCode, std::string const& debug,
                      MessageInfo const& info)
    {
        // Sent directly and not through respond(), so a refusal has no parameters and no refreshed
        // token.
        Writer none(session.protocol());
        SendOptions opts{info.channel, true, info.encrypted && session.hasPayloadKey()};
        session.sendResponse(code, returnCode, debug, none.take(), opts);
    }

    void Role::event(Session& session, std::uint8_t code, Writer params, bool reliable)
    {
        session.sendEvent(code, params.take(), SendOptions{0, reliable, false});
    }

    // On success returnCode keeps its default 0, which is OK. Nothing is stored in the Client
    // here; that is left to the caller.
    Role::AuthResult Role::authenticateToken(std::string const& token)
    {
        AuthResult r;
        auto account = state().lookup(token);
        if (!account)
        {
            r.returnCode = ReturnCode::INVALID_AUTHENTICATION;
            r.debug = "unknown or expired token";
            return r;
        }
        r.account = *account;
        r.token = token;
        return r;
    }
} // namespace Kestro::RoomService::Match
