#pragma once
// The plug-in's own byte arrays and the reader and writer of the simulation's wire values:
// LEB128 varints, zigzag, quantised times, count-prefixed blocks, object identifiers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace Kestro::RoomService::Sim {

// Borrowed bytes.
struct View {
    std::uint8_t const* data = nullptr;
    std::size_t length = 0;

    View() = default;
    View(std::uint8_t const* d, std::size_t n) : data(d), length(n) {}
    View(std::span<const std::uint8_t> s) : data(s.data()), length(s.size()) {}
    std::uint8_t const* begin() const { return data; }
    std::uint8_t const* end() const { return data + length; }
    std::span<const std::uint8_t> Span() const { return {data, length}; }
};

// Owned bytes whose storage may be longer than what they hold, so blocks can be reused.
class Bytes {
public:
    Bytes() = default;
    Bytes(std::uint8_t const* src, std::size_t n) : Bytes(Uninitialized(n)) {
        if (n) std::memcpy(data_.get(), src, n);
    }
    // Storage the caller fills before reading it.
    static Bytes Uninitialized(std::size_t n) {
        Bytes b;
        if (n) b.data_.reset(new std::uint8_t[n]);
        b.length_ = b.capacity_ = n;
        return b;
    }
    Bytes(Bytes&& o) noexcept
        : data_(std::move(o.data_)), length_(std::exchange(o.length_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
    Bytes& operator=(Bytes&& o) noexcept {
        data_ = std::move(o.data_);
        length_ = std::exchange(o.length_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        return *this;
    }

    std::uint8_t* Data() { return data_.get(); }
    std::uint8_t const* Data() const { return data_.get(); }
    std::size_t Length() const { return length_; }
    std::size_t Capacity() const { return capacity_; }
    Sim::View View() const { return {data_.get(), length_}; }
    // A new length within the storage; false (nothing changed) for 0 or more than it holds.
    bool Resize(std::size_t n) {
        if (n == 0 || n > capacity_) return false;
        length_ = n;
        return true;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t length_ = 0, capacity_ = 0;
};

std::uint64_t ZigZag(std::int64_t v);
std::int64_t UnZigZag(std::uint64_t u);
// Seconds in units of 100 microseconds, rounded half up; out of range values are clamped.
std::int64_t QuantizeTime(double seconds);

struct ObjectId {
    std::int32_t origin = 0;
    std::uint16_t map = 0;
    std::uint64_t counter = 0;

    bool IsNone() const { return origin == 0 && map == 0 && counter == 0; }
    friend bool operator==(ObjectId const&, ObjectId const&) = default;
};
struct ObjectIdLess {
    bool operator()(ObjectId const& a, ObjectId const& b) const {
        if (a.origin != b.origin) return a.origin < b.origin;
        if (a.map != b.map) return a.map < b.map;
        return a.counter < b.counter;
    }
};

class Writer {
public:
    // Reserves n bytes and returns where they start; the caller writes them.
    std::uint64_t Use(std::uint64_t n) {
        std::uint64_t at = length_;
        if (n > storage_.Length() - length_) Grow(length_ + n);
        length_ += n;
        return at;
    }
    void Byte(std::uint8_t b) {
        std::uint64_t at = Use(1);  // before Data(): it may move the storage
        storage_.Data()[at] = b;
    }
    void ULongVar(std::uint64_t v);
    void ZigZagVar(std::int64_t v) { ULongVar(ZigZag(v)); }
    void Id(ObjectId const& id);
    void TimeBase(double seconds);
    void Time(double seconds);  // after TimeBase
    void WriteData(View v);
    void WriteDataAll(View v);  // the count, then the bytes

    std::uint8_t* Data() { return storage_.Data(); }
    std::uint8_t const* Data() const { return storage_.Data(); }
    std::uint64_t Length() const { return length_; }
    Sim::View View() const { return {storage_.Data(), static_cast<std::size_t>(length_)}; }

private:
    void Grow(std::uint64_t needed);
    Bytes storage_;
    std::uint64_t length_ = 0;
    double base_ = 0;
};

// Never reads past its view: a read that runs out sets the failed flag, and every later read fails.
class Reader {
public:
    explicit Reader(Sim::View v) : data_(v.data), length_(v.length) {}

    std::uint64_t ULongVar();
    std::int64_t ZigZagVar() { return UnZigZag(ULongVar()); }
    ObjectId Id();
    std::uint8_t Byte();
    // The next n bytes in place; empty (and failed) when fewer remain.
    Sim::View ReadView(std::uint64_t n);
    // A count-prefixed block, copied.
    Bytes ReadDataAll();
    double TimeBase();
    double Time();  // after TimeBase

    bool Failed() const { return failed_; }
    std::uint64_t Position() const { return position_; }
    std::uint64_t Remaining() const { return length_ - position_; }
    bool AtEnd() const { return position_ >= length_; }

private:
    std::uint8_t const* data_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
    double base_ = 0;
    bool failed_ = false;
};

std::string Base64(std::span<const std::uint8_t> bytes);

}  // namespace Kestro::RoomService::Sim
