#pragma once
// Wire bytes of the simulation's formats, written out by hand from their tables: the common
// reference of the client's codec tests and the room plug-in's, which share no code.

#include <cstdint>
#include <string>
#include <vector>

namespace simvectors {

using Bytes = std::vector<std::uint8_t>;

struct Varint {
    std::uint64_t value;
    Bytes wire;
};
inline std::vector<Varint> const Varints = {
    {0, {0x00}},
    {1, {0x01}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {300, {0xAC, 0x02}},
    {16383, {0xFF, 0x7F}},
    {16384, {0x80, 0x80, 0x01}},
    {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
};

// The first datagram of a connection with nothing to send: acknowledgement only (kind 4, version
// 1, channel 0, not reliable), sequence 1, nothing received (ack 0, mask 0), group 0, fragment 0.
inline Bytes const FirstAckOnly = {0x04, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0};

// A header with every field apart: last fragment (0x86) of channel 2 (reliable), sequence 0x0102,
// ack 0x0304, mask bits 0 and 63, group 0x05060708, fragment 9; little-endian throughout.
struct Header {
    std::uint8_t kind, version, channel, reliable;
    std::uint16_t sequence, ack;
    std::uint64_t ackMask;
    std::uint32_t group, fragment;
};
inline Header const HeaderFields = {0x86, 1, 2, 1, 0x0102, 0x0304, 0x8000000000000001ull, 0x05060708, 9};
inline Bytes const HeaderWire = {0x86, 0x01, 0x02, 0x01, 0x02, 0x01, 0x04, 0x03, 0x01, 0, 0, 0,
                                 0,    0,    0,    0x80, 0x08, 0x07, 0x06, 0x05, 0x09, 0, 0, 0};

// Message {A1 B2 C3} alone on the unreliable channel (3): sequence 1, nothing received yet,
// group 1, fragment 0, the last one.
inline Bytes const UnreliableMessage = {0xA1, 0xB2, 0xC3};
inline Bytes const UnreliableDatagram = {0x86, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0,
                                         0,    0,    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xA1, 0xB2, 0xC3};

// User call 1024 of player 3, its first (sequence 3 * 2^32 + 1), to everyone (target 0), no
// object, value 0, payload AB CD.
inline std::uint64_t const UserCallSequence = (3ull << 32) + 1;
inline Bytes const UserCallPayload = {0xAB, 0xCD};
inline Bytes const UserCallRecord = {0x80, 0x08, 0x81, 0x80, 0x80, 0x80, 0x30, 0x00, 0x00, 0x06,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD};

// Internal call 3 (map add) of the master, player 1, its first call (sequence 2^32 + 1), to the
// plug-in (target -2), source 0, no object: map sequence 5 (two bytes) and "res://a.tscn".
inline std::uint64_t const MapAddSequence = (1ull << 32) + 1;
inline Bytes const MapAddPayload = {0x05, 0x00, 'r', 'e', 's', ':', '/', '/', 'a', '.', 't', 's', 'c', 'n'};
inline Bytes const MapAddRecord = {0x03, 0x81, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00, 0x00, 0x03,
                                   0x00, 0x00, 0x00, 0x00, 0x0E, 0x05, 0x00, 'r',  'e',  's',
                                   ':',  '/',  '/',  'a',  '.',  't',  's',  'c',  'n'};

// Packing records into groups of 1112-byte fragments: g bytes in the group, then an r-byte record.
struct Grouping {
    std::uint64_t g, r;
    bool joins;
};
inline std::vector<Grouping> const Groupings = {
    {800, 200, true},     // fits the 312 bytes left in the last fragment
    {800, 400, false},    // last fragment over half full, no fragment saved
    {500, 700, true},     // last fragment under half full
    {1000, 2300, true},   // three fragments instead of one and three
    {1112, 10, false},    // the group ends on a fragment's end
    {1112, 1112, false},
    {556, 1112, false},   // exactly half full
    {555, 1112, true},
    {1138000, 600, true},  // fits the last fragment's 688 bytes, within one message
    {1138600, 600, false}, // would pass one message
};

// The interest-key call's payload: player 2 (zigzag 4), two keys (zigzag 4), key 3 rate 30, then
// key 8 (delta 5) rate 10.
inline Bytes const InterestKeysPayload = {0x04, 0x04, 0x03, 0x1E, 0x05, 0x0A};

// One input record of event 112: root {2, 0, 7} (zigzag 4, 0, 7), epoch 1, two entries from id 10
// at start 100; the first with actions {01} and state {AA BB} (duration 3: header 12), the second
// with equal actions (duration 2, bit 2: header 10) and state {CC}.
inline Bytes const InputRecord = {0x04, 0x00, 0x07, 0x01, 0x02, 0x0A, 0x64, 0x0C, 0x01, 0x01,
                                  0x02, 0xAA, 0xBB, 0x0A, 0x01, 0xCC};

}  // namespace simvectors
