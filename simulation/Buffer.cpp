/*
 * Encodes values into a growing byte buffer and decodes them again, with a table-driven CRC-64 and
 * steady-clock timers alongside. Integers travel as varints of seven bits per byte, signed ones
 * folded by zigzag first, and times as counts of 1/10000 second relative to a base. The format
 * carries no type tags, so reads must follow the order of the writes. A reader that runs out of
 * input sets failed_, after which its reads yield zero or empty results.
 */
#include "simulation/Buffer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace KestroCore {

// Folds the sign into bit 0 so that small magnitudes give short varints: 0, -1, 1, -2 become 0, 1,
// 2, 3. The left shift is done unsigned, and v >> 63 is all ones for a negative v.
std::uint64_t ZigZagEncode(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t ZigZagDecode(std::uint64_t u) {
    return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

std::int64_t ClockQuantizeEncode(double seconds) {
    // For non-negative times, adding 0.5 before the truncating cast rounds to the nearest unit:
    // 1.23456 s gives 12346.1, hence 12346, which decodes to 1.2346.
    double units = std::fma(seconds, 10000.0, 0.5);
    // Out-of-range or NaN times would make the conversion undefined; saturate instead.
    if (!(units == units)) return 0;
    // This literal is the largest double below 2^63, so whatever reaches the cast fits in 64 bits.
    if (units >= 9.2233720368547748e18) return INT64_MAX;
    if (units <= -9.2233720368547748e18) return INT64_MIN;
    return static_cast<std::int64_t>(units);
}

double ClockQuantizeDecode(std::int64_t units) { return static_cast<double>(units) / 10000.0; }

namespace {
constexpr std::uint64_t kCrc64Poly = 0x95AC9329AC4BC9B5ull;

// Entry i is the result of shifting byte i out low bit first, so one lookup replaces eight steps.
// Entry 128 reaches 1 after seven shifts and becomes the polynomial on the eighth.
constexpr std::array<std::uint64_t, 256> MakeCrcTable() {
    std::array<std::uint64_t, 256> t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc64Poly : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = MakeCrcTable();

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Nothing is inverted at the start or end, so passing one block's result as the seed of the next
// equals a single call over both.
std::uint64_t Crc64(std::uint64_t seed, std::uint8_t const* data, std::size_t length) {
    std::uint64_t crc = seed;
    for (std::size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint64_t Crc64(std::uint8_t const* data, std::size_t length) { return Crc64(0, data, length); }

// ---- writer

void WriteBuffer::Reserve(std::uint64_t needed) {
    if (needed <= capacity_) return;
    // Doubling keeps repeated appends cheap: from 64 bytes, a need of 70 gives 128, while a need
    // of 200 gives exactly 200.
    std::uint64_t cap = std::max(needed, 2 * capacity_);
    // Bytes beyond the length are never read, so the new storage is not zeroed.
    ByteBuffer fresh = ByteBuffer::Uninitialized(static_cast<std::size_t>(cap));
    if (length_) std::memcpy(fresh.Data(), data_.Data(), static_cast<std::size_t>(length_));
    data_ = std::move(fresh);
    capacity_ = cap;
}

void WriteBuffer::LongVarint(std::uint64_t v) {
    // Ten groups of seven bits cover 64. The value 300 is written as 0xAC 0x02, and zero still
    // takes one byte.
    std::uint8_t tmp[10];
    int n = 0;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        tmp[n++] = b;
    } while (v);
    std::uint64_t at = Use(n);
    std::memcpy(data_.Data() + at, tmp, n);
}

void WriteBuffer::Byte(std::uint8_t b) {
    std::uint64_t at = Use(1);  // may move the storage
    data_.Data()[at] = b;
}

void WriteBuffer::Bool(bool b) { Byte(b ? 1 : 0); }

void WriteBuffer::TimeBase(double seconds) {
    timeBase_ = seconds;
    ULongVar(ZigZagEncode(ClockQuantizeEncode(seconds)));
}

// Needs an earlier TimeBase call. Clear and TakeBuffer leave the base in place.
void WriteBuffer::Time(double seconds) { ULongVar(ZigZagEncode(ClockQuantizeEncode(seconds - timeBase_.value()))); }

void WriteBuffer::Versions(std::int32_t a, std::int32_t b, std::int32_t c) {
    ULongVar(ZigZagEncode(a));
    ULongVar(ZigZagEncode(b));
    ULongVar(ZigZagEncode(c));
}

void WriteBuffer::WriteData(ByteView v) {
    if (!v.length) return;
    std::uint64_t at = Use(v.length);
    std::memcpy(data_.Data() + at, v.data, v.length);
}

void WriteBuffer::WriteDataAll(ByteView v) {
    ULongVar(static_cast<std::uint32_t>(v.length));
    WriteData(v);
}

ByteBuffer WriteBuffer::TakeBuffer() {
    // With a capacity of 1000, 400 bytes are copied out, but 500 are handed over with the storage.
    if (length_ * 2 < capacity_) {
        // Mostly unused storage is not handed on: the bytes are copied out and the storage kept.
        ByteBuffer copy = ToBuffer();
        length_ = 0;
        boundaries_.clear();
        return copy;
    }
    ByteBuffer out = std::move(data_);
    out.Truncate(static_cast<std::size_t>(length_));
    std::uint64_t cap = capacity_;
    // Must be zeroed before Reserve, which would otherwise return early and leave the writer
    // without storage.
    capacity_ = 0;
    length_ = 0;
    boundaries_.clear();
    Reserve(cap);
    return out;
}

void WriteBuffer::Clear() {
    if (capacity_) std::memset(data_.Data(), 0, static_cast<std::size_t>(capacity_));
    length_ = 0;
    boundaries_.clear();
}

// Rewinds the writer once, dropping boundaries beyond the saved length; one exactly at it stays.
void ResetPoint::Use() {
    if (Used()) return;
    writer_->length_ = saved_;
    auto& b = writer_->boundaries_;
    while (!b.empty() && b.back() > saved_) b.pop_back();
    saved_ = UINT64_MAX;
}

// ---- reader

std::uint64_t ReadBuffer::LongVarint() {
    if (failed_) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (position_ >= length_) {
            failed_ = true;
            return v;
        }
        std::uint8_t b = data_[position_++];
        // Nine bytes have supplied 63 bits, so the tenth adds only bit 63 and ends the value
        // whatever its other bits hold.
        if (i == 9) return v | (static_cast<std::uint64_t>(b & 1) << 63);
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    return v;
}

std::uint8_t ReadBuffer::Byte() {
    if (failed_) return 0;
    if (position_ >= length_) {
        failed_ = true;
        return 0;
    }
    return data_[position_++];
}

bool ReadBuffer::Bool() { return Byte() != 0; }

bool ReadBuffer::Use(std::uint64_t n, std::uint64_t& offset) {
    offset = 0;
    if (failed_) return false;
    // Comparing with the remainder avoids the overflow that position_ + n could have; it relies on
    // position_ never passing length_.
    if (n > length_ - position_) {
        failed_ = true;
        return false;
    }
    offset = position_;
    position_ += n;
    return true;
}

// The view points into the reader's input without copying. Empty means either n was zero or the
// read failed.
ByteView ReadBuffer::ReadView(std::uint64_t n) {
    if (failed_ || n == 0) return {};
    std::uint64_t at;
    if (!Use(n, at)) return {};
    return {data_ + at, static_cast<std::size_t>(n)};
}

void ReadBuffer::ReadData(MutableByteView dest) {
    if (failed_ || dest.length == 0) return;
    std::uint64_t at;
    if (!Use(dest.length, at)) return;
    std::memcpy(dest.data, data_ + at, dest.length);
}

ByteBuffer ReadBuffer::ReadDataAll() {
    std::uint32_t n = static_cast<std::uint32_t>(ULongVar());
    if (failed_ || n == 0) return {};
    // The length is checked against the remaining input before Copy, so an oversized one allocates
    // nothing.
    ByteView v = ReadView(n);
    if (failed_) return {};
    return ByteBuffer::Copy(v);
}

double ReadBuffer::TimeBase() {
    double base = ClockQuantizeDecode(ZigZagDecode(ULongVar()));
    timeBase_ = base;
    return base;
}

double ReadBuffer::Time() {
    double base = timeBase_.value();
    return base + ClockQuantizeDecode(ZigZagDecode(ULongVar()));
}

void ReadBuffer::Versions(std::int32_t& a, std::int32_t& b) {
    a = static_cast<std::int32_t>(ZigZagDecode(ULongVar()));
    b = static_cast<std::int32_t>(ZigZagDecode(ULongVar()));
}

// ---- clocks

void Timer::Start() {
    start_ = NowNs();
    // Zero marks a timer that was never started, so a clock reading of zero is moved by one
    // nanosecond.
    if (start_ == 0) start_ = 1;
}

double Timer::ElapsedSeconds() const { return start_ ? ElapsedSecondsAt(NowNs()) : 0; }

double Timer::ElapsedSecondsAt(std::int64_t steadyNs) const {
    if (!start_) return 0;
    return static_cast<double>(std::max<std::int64_t>(steadyNs - start_, 0)) / 1e9;
}

void TimerDelta::Start() {
    last_ = NowNs();
    if (last_ == 0) last_ = 1;
}

double TimerDelta::Peek() const {
    if (!last_) return 0;
    return static_cast<double>(std::max<std::int64_t>(NowNs() - last_, 0)) / 1e9;
}

double TimerDelta::Consume() {
    if (!last_) return 0;
    std::int64_t now = NowNs();
    double d = static_cast<double>(std::max<std::int64_t>(now - last_, 0)) / 1e9;
    // The same reading ends this interval and begins the next, so no time is lost between calls;
    // Peek leaves last_ alone.
    last_ = now;
    return d;
}

}  // namespace KestroCore
