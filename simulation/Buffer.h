#pragma once
// Byte arrays, the wire writer and reader of every simulation-core format, clocks and CRC-64.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace KestroCore {

template <typename T>
struct BufferView {
    T* data = nullptr;
    std::size_t length = 0;

    BufferView() = default;
    BufferView(T* d, std::size_t n) : data(d), length(n) {}
    template <typename U>
    BufferView(BufferView<U> const& o) : data(o.data), length(o.length) {}
    bool Empty() const { return length == 0; }
    T* begin() const { return data; }
    T* end() const { return data + length; }
};

using ByteView = BufferView<const std::uint8_t>;
using MutableByteView = BufferView<std::uint8_t>;

// Owned array, allocated with array new; move-only. Empty means a null pointer and length 0.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t n) : data_(n ? new T[n]() : nullptr), length_(n), capacity_(n) {}
    // Copied into storage that is not zeroed first: every element is overwritten at once.
    Buffer(T const* src, std::size_t n) : data_(n ? new T[n] : nullptr), length_(n), capacity_(n) {
        if (n) std::memcpy(data_, src, n * sizeof(T));
    }
    // Storage whose elements the caller writes before reading them.
    static Buffer Uninitialized(std::size_t n) {
        Buffer b;
        b.data_ = n ? new T[n] : nullptr;
        b.length_ = n;
        b.capacity_ = n;
        return b;
    }
    static Buffer Copy(BufferView<const T> v) { return Buffer(v.data, v.length); }
    Buffer(Buffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          length_(std::exchange(o.length_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            delete[] data_;
            data_ = std::exchange(o.data_, nullptr);
            length_ = std::exchange(o.length_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    Buffer(Buffer const&) = delete;
    Buffer& operator=(Buffer const&) = delete;
    ~Buffer() { delete[] data_; }

    T* Data() { return data_; }
    T const* Data() const { return data_; }
    std::size_t Length() const { return length_; }
    bool Empty() const { return length_ == 0; }
    BufferView<const T> View() const { return {data_, length_}; }
    BufferView<T> MutableView() { return {data_, length_}; }
    // Only the first n elements count from here on; the storage stays as it is.
    void Truncate(std::size_t n) {
        if (n >= length_) return;
        if (n == 0) {
            *this = Buffer();
            return;
        }
        length_ = n;
    }
    // The elements the storage holds: the length it was made with, whatever Truncate left.
    std::size_t Capacity() const { return capacity_; }
    // Length n again within the same storage (elements past the old length hold what they held);
    // false, and nothing changed, when n is 0 or the storage is smaller.
    bool Resize(std::size_t n) {
        if (n == 0 || n > capacity_) return false;
        length_ = n;
        return true;
    }

private:
    T* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
};

using ByteBuffer = Buffer<std::uint8_t>;

std::uint64_t ZigZagEncode(std::int64_t v);
std::int64_t ZigZagDecode(std::uint64_t u);
// Seconds to 100-microsecond units: x * 10000 + 0.5, truncated toward zero.
std::int64_t ClockQuantizeEncode(double seconds);
double ClockQuantizeDecode(std::int64_t units);
std::uint64_t Crc64(std::uint8_t const* data, std::size_t length);
std::uint64_t Crc64(std::uint64_t seed, std::uint8_t const* data, std::size_t length);

class WriteBuffer {
public:
    WriteBuffer() = default;
    explicit WriteBuffer(std::size_t capacity) { Reserve(capacity); }

    // Use and the one-byte varint are inline: every record field goes through them.
    std::uint64_t Use(std::uint64_t n) {
        std::uint64_t at = length_;
        if (n > capacity_ - length_) Reserve(length_ + n);
        length_ += n;
        return at;
    }
    void ULongVar(std::uint64_t v) {
        if (v < 0x80 && length_ < capacity_) {
            data_.Data()[length_++] = static_cast<std::uint8_t>(v);
            return;
        }
        LongVarint(v);
    }
    void Bool(bool b);
    void Byte(std::uint8_t b);
    void TimeBase(double seconds);
    void Time(double seconds);  // needs a time base (std::bad_optional_access otherwise)
    void Versions(std::int32_t a, std::int32_t b, std::int32_t c);
    void WriteData(ByteView v);
    void WriteDataAll(ByteView v);
    void Clear();

    void MarkBoundary() { boundaries_.push_back(length_); }
    std::vector<std::uint64_t> const& Boundaries() const { return boundaries_; }

    std::uint64_t Length() const { return length_; }
    std::uint64_t Capacity() const { return capacity_; }
    std::uint8_t* Data() { return data_.Data(); }
    std::uint8_t const* Data() const { return data_.Data(); }
    ByteView View() const { return {data_.Data(), static_cast<std::size_t>(length_)}; }
    ByteBuffer ToBuffer() const { return ByteBuffer::Copy(View()); }
    // The written bytes, without a copy when they fill at least half the storage (the writer then
    // gets fresh storage of the same capacity, so filling it again does not grow step by step).
    // The writer is left empty; unlike Clear, its storage is not zeroed.
    ByteBuffer TakeBuffer();
    // Empty again, keeping the storage as it is (not zeroed, unlike Clear): for a writer whose bytes
    // were copied out.
    void Rewind() {
        length_ = 0;
        boundaries_.clear();
    }
    // Hands over the storage holding the bytes before `at` and goes on in `next` (all of its length
    // usable, at least the bytes from `at` on), those bytes moved to its start: a writer whose
    // front part leaves without a copy.
    ByteBuffer SplitAt(std::uint64_t at, ByteBuffer next) {
        std::uint64_t rest = length_ - at;
        if (rest) std::memcpy(next.Data(), data_.Data() + at, static_cast<std::size_t>(rest));
        ByteBuffer out = std::move(data_);
        out.Truncate(static_cast<std::size_t>(at));
        capacity_ = next.Length();
        data_ = std::move(next);
        length_ = rest;
        boundaries_.clear();
        return out;
    }
    std::optional<double> const& GetTimeBase() const { return timeBase_; }

private:
    friend class ResetPoint;
    void Reserve(std::uint64_t needed);
    void LongVarint(std::uint64_t v);

    std::uint64_t length_ = 0;
    ByteBuffer data_;
    std::uint64_t capacity_ = 0;
    std::optional<double> timeBase_;
    std::vector<std::uint64_t> boundaries_;
};

// One byte reserved in a writer and filled in later.
struct WriteFlags {
    WriteBuffer* writer = nullptr;
    std::uint64_t position = 0;

    static WriteFlags Reserve(WriteBuffer& w) {
        std::uint64_t at = w.Use(1);
        w.Data()[at] = 0;
        return {&w, at};
    }
    void AddFlags(std::uint8_t bits) const { writer->Data()[position] |= bits; }
};

class ResetPoint {
public:
    explicit ResetPoint(WriteBuffer& w) : saved_(w.Length()), writer_(&w) {}
    void Use();
    bool Used() const { return saved_ == UINT64_MAX; }

private:
    std::uint64_t saved_;
    WriteBuffer* writer_;
};

class ReadBuffer {
public:
    explicit ReadBuffer(ByteView v) : length_(v.length), data_(v.data) {}

    std::uint64_t ULongVar() {
        if (!failed_ && position_ < length_ && data_[position_] < 0x80) return data_[position_++];
        return LongVarint();
    }
    bool Bool();
    std::uint8_t Byte();
    bool Use(std::uint64_t n, std::uint64_t& offset);
    ByteView ReadView(std::uint64_t n);
    void ReadData(MutableByteView dest);
    ByteBuffer ReadDataAll();
    double TimeBase();
    double Time();
    void Versions(std::int32_t& a, std::int32_t& b);

    bool Failed() const { return failed_; }
    std::uint64_t Position() const { return position_; }
    std::uint64_t Remaining() const { return length_ - position_; }
    bool AtEnd() const { return position_ >= length_; }

private:
    std::uint64_t LongVarint();
    std::uint64_t position_ = 0;
    std::uint64_t length_ = 0;
    std::uint8_t const* data_ = nullptr;
    std::optional<double> timeBase_;
    bool failed_ = false;
};

class Timer {
public:
    void Start();
    bool Running() const { return start_ != 0; }
    double ElapsedSeconds() const;
    double ElapsedSecondsAt(std::int64_t steadyNs) const;  // for a steady-clock reading taken already

private:
    std::int64_t start_ = 0;  // steady-clock nanoseconds, 0 = not started
};

class TimerDelta {
public:
    static TimerDelta StartNew() {
        TimerDelta t;
        t.Start();
        return t;
    }
    void Start();
    bool Running() const { return last_ != 0; }
    double Peek() const;
    double Consume();

private:
    std::int64_t last_ = 0;
};

}  // namespace KestroCore
