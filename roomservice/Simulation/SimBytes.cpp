/*
 * Packs numbers, ids, times and byte blocks into a compact stream and reads them back. Signed
 * values pass through zigzag into 7-bit groups, and Writer gets its room from Use, which calls
 * Grow when the storage is short. The stream carries no type marks, so a reader must call the
 * matching methods in the writer's order, TimeBase before Time. Failure sticks in Reader, so a
 * caller can read several values and check Failed once.
 */
#include "roomservice/Simulation/SimBytes.h"

#include <algorithm>
#include <cmath>

namespace Kestro::RoomService::Sim {

std::uint64_t ZigZag(std::int64_t v) {
    // Folds the sign into the lowest bit so that small values of either sign stay short: 0, -1, 1,
    // -2 become 0, 1, 2, 3.
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t UnZigZag(std::uint64_t u) {
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

std::int64_t QuantizeTime(double seconds) {
    // For 0.00016 s this is 1.6 + 0.5 = 2.1, which the cast cuts to 2.
    double units = std::fma(seconds, 10000.0, 0.5);
    // A time read from a player can be anywhere in the wire's range; converting beyond it is undefined.
    if (!(units > -9.2e18)) return units != units ? 0 : INT64_MIN + 1;
    if (units > 9.2e18) return INT64_MAX;
    return static_cast<std::int64_t>(units);
}

void Writer::Grow(std::uint64_t needed) {
    // At least doubling spares small writes a copy each time: 64 bytes full and one more needed
    // gives 128.
    std::size_t size = static_cast<std::size_t>(std::max<std::uint64_t>(needed, 2 * storage_.Length()));
    size = std::max<std::size_t>(size, 64);
    Bytes grown = Bytes::Uninitialized(size);
    if (length_) std::memcpy(grown.Data(), storage_.Data(), static_cast<std::size_t>(length_));
    storage_ = std::move(grown);
}

void Writer::ULongVar(std::uint64_t v) {
    std::uint8_t out[10];
    int n = 0;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        // The high bit says that more follows: 300 becomes AC 02.
        out[n++] = static_cast<std::uint8_t>(v ? b | 0x80 : b);
    } while (v);
    std::uint64_t at = Use(static_cast<std::uint64_t>(n));
    std::memcpy(Data() + at, out, static_cast<std::size_t>(n));
}

void Writer::Id(ObjectId const& id) {
    ZigZagVar(id.origin);
    ULongVar(id.map);
    ULongVar(id.counter);
}

void Writer::TimeBase(double seconds) {
    base_ = seconds;
    ZigZagVar(QuantizeTime(seconds));
}

void Writer::Time(double seconds) { ZigZagVar(QuantizeTime(seconds - base_)); }

void Writer::WriteData(Sim::View v) {
    // An empty view may hold a null pointer, which memcpy must not get.
    if (!v.length) return;
    std::uint64_t at = Use(v.length);
    std::memcpy(Data() + at, v.data, v.length);
}

void Writer::WriteDataAll(Sim::View v) {
    ULongVar(static_cast<std::uint32_t>(v.length));
    WriteData(v);
}

std::uint64_t Reader::ULongVar() {
    std::uint64_t value = 0;
    if (failed_) return 0;
    for (int i = 0; i < 10; ++i) {
        if (position_ >= length_) {
            failed_ = true;
            return value;
        }
        std::uint8_t b = data_[position_++];
        // Nine bytes carry 63 bits, so the tenth adds only the top one and ends the value whatever
        // its high bit says.
        if (i == 9) return value | (static_cast<std::uint64_t>(b & 1) << 63);
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
    }
    return value;
}

ObjectId Reader::Id() {
    ObjectId id;
    id.origin = static_cast<std::int32_t>(ZigZagVar());
    id.map = static_cast<std::uint16_t>(ULongVar());
    id.counter = ULongVar();
    return id;
}

std::uint8_t Reader::Byte() {
    if (failed_ || position_ >= length_) {
        failed_ = true;
        return 0;
    }
    return data_[position_++];
}

Sim::View Reader::ReadView(std::uint64_t n) {
    if (failed_ || n == 0) return {};
    // Compared with what is left, since position_ + n could wrap for a huge n.
    if (n > length_ - position_) {
        failed_ = true;
        return {};
    }
    Sim::View v{data_ + position_, static_cast<std::size_t>(n)};
    position_ += n;
    return v;
}

Bytes Reader::ReadDataAll() {
    std::uint32_t n = static_cast<std::uint32_t>(ULongVar());
    // The count is checked against the remaining bytes before Bytes allocates; after a failure the
    // block is empty.
    Sim::View v = ReadView(n);
    return Bytes(v.data, v.length);
}

double Reader::TimeBase() {
    base_ = static_cast<double>(ZigZagVar()) / 10000.0;
    return base_;
}

double Reader::Time() { return base_ + static_cast<double>(ZigZagVar()) / 10000.0; }

std::string Base64(std::span<const std::uint8_t> bytes) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        // The single byte 4D gives 4D0000, so indexes 19 and 16 and two pads: TQ==.
        std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) v |= bytes[i + 2];
        out += Alphabet[v >> 18];
        out += Alphabet[(v >> 12) & 63];
        out += n > 1 ? Alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? Alphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace Kestro::RoomService::Sim
