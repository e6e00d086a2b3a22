/*
 * Checks a decoded request against a table of operations and returns one text per deviation,
 * without changing or refusing anything itself. The table gives the allowed keys with their kinds
 * and the required keys; rules that join several keys or depend on a value follow as separate
 * tests. A request can fail several tests at once, and the problems are collected rather than
 * stopping at the first.
 */
#include "roomservice/Matchmaking/RequestShape.h"

#include <map>
#include <set>

#include "roomservice/Matchmaking/MatchRole.h"

namespace Kestro::RoomService::Match
{
    namespace
    {
        // A type letter with its dimension count; ANY takes whatever the caller put.
        struct Want
        {
            // Compared with the type of the value as it was decoded; 0 is set aside for ANY.
            unsigned char type;
            unsigned dims = 0;
        };
        constexpr unsigned char ANY = 0;

        // Entries without a second number keep dims 0, a single value; the three Arr entries want
        // exactly one dimension.
        Want const s{Kind::STRING}, b{Kind::BYTE}, o{Kind::BOOL}, i{Kind::INT}, h{Kind::TABLE}, D{Kind::DICT},
            any{ANY}, sArr{Kind::STRING, 1}, bArr{Kind::BYTE, 1}, iArr{Kind::INT, 1};

        struct Shape
        {
            // A required key must also be listed here, or a request would be reported both with it
            // and without it.
            std::map<std::uint8_t, Want> allowed;
            std::set<std::uint8_t> required;
        };

        // The room options every room-entering request may carry.
        std::map<std::uint8_t, Want> enterKeys()
        {
            return {{255, s}, {250, o}, {249, h}, {248, h}, {241, o}, {239, o}, {238, sArr}, {237, o}, {236, i},
                    {235, i}, {232, o}, {213, s}, {212, b}, {204, sArr}, {191, i}};
        }

        std::map<std::uint8_t, Shape> const& shapes()
        {
            // Built once, on the first call; C++ guards the initialisation of a local static, and
            // the table is const afterwards.
            static std::map<std::uint8_t, Shape> const table = []
            {
                std::map<std::uint8_t, Shape> t;
                t[Op::GET_REGIONS] = {{{224, s}}, {224}};
                t[Op::AUTHENTICATE_ONCE] = {
                    {{224, s}, {220, s}, {210, s}, {225, s}, {217, b}, {216, s}, {214, any}, {194, D}, {193, b}, {195, b}},
                    {224, 220, 193, 195}};
                // Nothing is required in the table because the operation has two forms, token or
                // credentials; the tests on 221 further down decide which keys each needs.
                t[Op::AUTHENTICATE] = {
                    {{211, o}, {221, s}, {224, s}, {220, s}, {210, s}, {225, s}, {217, b}, {216, s}, {214, any}}, {}};
                t[Op::JOIN_LOBBY] = {{{213, s}, {212, b}}, {}};
                // An empty row is not the same as no row: here every key is reported, while a code
                // without a row is not checked at all.
                t[Op::LEAVE_LOBBY] = {{}, {}};
                t[Op::CREATE_ROOM] = {enterKeys(), {250}};
                // enterKeys returns a fresh map, so the additions stay with this operation.
                auto join = enterKeys();
                join[215] = b;
                join[205] = i;
                t[Op::JOIN_ROOM] = {join, {250, 255}};
                auto random = enterKeys();
                // With the entry erased, a 249 in a random join is reported as not belonging.
                random.erase(249);
                random[251] = h;
                random[215] = b;
                random[223] = b;
                random[245] = s;
                t[Op::JOIN_RANDOM_ROOM] = {random, {250}};
                t[Op::LEAVE] = {{{233, o}, {234, b}}, {}};
                t[Op::SET_PROPERTIES] = {{{251, h}, {254, i}, {250, o}, {231, h}, {234, b}}, {251, 250}};
                // No key is required here, since the cache-slice form of the request must do
                // without 245 and 244.
                t[Op::RAISE_EVENT] = {
                    {{245, any}, {244, b}, {247, b}, {252, iArr}, {240, b}, {246, b}, {234, b}, {205, i}}, {}};
                t[Op::CHANGE_GROUPS] = {{{239, bArr}, {238, bArr}}, {}};
                t[Op::GET_ROOM_LIST] = {{{213, s}, {212, b}, {245, s}}, {213, 212, 245}};
                t[Op::WEB_RPC] = {{{209, s}, {208, any}, {234, b}}, {209, 208}};
                t[Op::LOBBY_STATS] = {{{213, sArr}, {212, bArr}}, {}};
                t[Op::FIND_FRIENDS] = {{{1, sArr}}, {1}};
                return t;
            }();
            return table;
        }

        std::string kindText(unsigned char type, unsigned dims)
        {
            // A kind of 0 is shown as a question mark, as a NUL character would otherwise end up
            // in the message.
            std::string t(1, static_cast<char>(type ? type : '?'));
            for (unsigned d = 0; d < dims; ++d)
                t += "[]";
            return t;
        }
    } // namespace

    std::vector<std::string> checkRequestShape(std::uint8_t code, Values const& values)
    {
        std::vector<std::string> problems;
        auto it = shapes().find(code);
        if (it == shapes().end())
            return problems;
        Shape const& shape = it->second;
        std::string const op = "operation " + std::to_string(code) + ": ";
        for (auto const& [key, value] : values.list)
        {
            auto k = shape.allowed.find(key);
            if (k == shape.allowed.end())
            {
                problems.push_back(op + "key " + std::to_string(key) + " does not belong here");
                // There is no table entry to compare the kind with, and k must not be
                // dereferenced.
                continue;
            }
            // Kind and dimension must both match, so a single string under 238 in a room join is
            // reported because an array of strings is expected.
            if (k->second.type != ANY && (value.type != k->second.type || value.dims != k->second.dims))
                problems.push_back(op + "key " + std::to_string(key) + " is " +
                                   kindText(value.type, value.dims) + ", expected " +
                                   kindText(k->second.type, k->second.dims));
        }
        for (std::uint8_t key : shape.required)
            if (!values.has(key))
                problems.push_back(op + "key " + std::to_string(key) + " is missing");

        auto has = [&](std::uint8_t k) { return values.has(k); };
        if ((has(216) || has(214)) && !has(217) && (code == Op::AUTHENTICATE || code == Op::AUTHENTICATE_ONCE))
            problems.push_back(op + "authentication parameters or data without a type (217)");
        // Gives one problem for each extra key: 221 with 211 and 224 yields a single line, naming
        // 224.
        if (code == Op::AUTHENTICATE && has(221))
            for (auto const& [key, value] : values.list)
                if (key != 221 && key != 211)
                    problems.push_back(op + "a token travels alone (211 aside), not with " + std::to_string(key));
        if (code == Op::AUTHENTICATE && !has(221) && (!has(224) || !has(220)))
            problems.push_back(op + "credentials need 224 and 220");
        // An absent 215, or one that is not a byte, compares unequal to 1, so 205 is accepted
        // then.
        if (code == Op::JOIN_ROOM && values.byte(215) == std::optional<std::uint8_t>(1) && has(205))
            problems.push_back(op + "a join that may create carries no cache slice (205)");
        if (code == Op::RAISE_EVENT)
        {
            // An absent 247 counts as 0 and the request is judged as an ordinary event.
            auto const caching = values.byte(247).value_or(0);
            if (caching >= 10 && caching <= 13)
            {
                for (auto const& [key, value] : values.list)
                    if (key != 247 && key != 205)
                        problems.push_back(op + "a cache-slice request carries nothing but 247 and 205, not " +
                                           std::to_string(key));
                // Equal sides are the error: 10 with a 205 gives true and true, 11 without one
                // gives false and false. 10 without and 11 with a 205 differ and pass.
                if ((caching == 10) == has(205))
                    problems.push_back(op + "205 goes with cache-slice operations 11 to 13 only");
            }
            else
            {
                if (!has(245) || !has(244))
                    problems.push_back(op + "an event carries 245 and 244");
                if (has(205))
                    problems.push_back(op + "205 belongs to cache-slice requests");
                // Each flag counts as 0 or 1, so two or three of the keys together still give one
                // problem.
                if (int(has(252)) + int(has(240)) + int(has(246)) > 1)
                    problems.push_back(op + "at most one of 252, 240 and 246");
            }
        }
        // A missing 212 is reported twice, once as a missing required key and once here.
        if (code == Op::GET_ROOM_LIST && values.byte(212) != std::optional<std::uint8_t>(2))
            problems.push_back(op + "the lobby type (212) is always 2");
        // Both absent is fine; only one without the other is a problem.
        if (code == Op::LOBBY_STATS && has(213) != has(212))
            problems.push_back(op + "lobby names (213) and types (212) come together");
        return problems;
    }
} // namespace Kestro::RoomService::Match
