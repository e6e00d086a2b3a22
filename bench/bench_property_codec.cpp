// One object of 64 state words through the property codec (encode, then decode back to engine
// values) against copying the same values' raw bits into a word buffer and back. The object:
// four Vector3 positions, 31 floats at level 3, a quaternion and 8 packed Vector2 at capacity 8.
#include "bench/RatioReporter.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_property_codec.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/variant/packed_vector2_array.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <cstring>
#include <vector>

using namespace godot;
namespace codec = KestroPropertyCodec;

namespace
{
constexpr int kPositions = 4;
constexpr int kFloats = 31;
constexpr int kPacked = 8;
// 12 words of positions, 31 floats, 4 for the quaternion, 1 for the array's length and 16 for its
// points: 64. The assertion stops the build if a count changes and the total no longer fits the
// name Object64.
constexpr int kWords = kPositions * 3 + kFloats + 4 + 1 + kPacked * 2;
static_assert(kWords == 64);

// The fields are Variants because both benchmarks start from engine values and end with them, so
// unpacking and repacking is part of either cost.
struct Object64 {
    std::vector<Variant> positions;
    std::vector<Variant> floats;
    Variant rotation;
    Variant packed;
};

// Fixed formulas give both benchmarks identical input. The floats, for example, run from -4.2 to
// -4.17 in steps of 0.001.
Object64 make_object()
{
    Object64 object;
    for (int i = 0; i < kPositions; ++i) {
        object.positions.push_back(Vector3(1.25f * i, -3.5f, 100.125f + i));
    }
    for (int i = 0; i < kFloats; ++i) {
        object.floats.push_back(0.001 * i - 4.2);
    }
    object.rotation = Quaternion(Vector3(0, 1, 0), 0.7f);
    PackedVector2Array points;
    // Fills the array to its capacity, so the points take up all 16 words set aside for them.
    for (int i = 0; i < kPacked; ++i) {
        points.push_back(Vector2(i * 0.5f, -i * 0.25f));
    }
    object.packed = points;
    return object;
}

kestro_standin::Host &host()
{
    static kestro_standin::Host instance;
    return instance;
}

void BM_CodecEncodeDecode(benchmark::State &p_state)
{
    host();
    KestroProjectSettings::load_settings();
    const Object64 object = make_object();
    std::vector<uint32_t> words(kWords, 0);
    // Sized before the loop: the decoding loops walk the existing elements, so empty vectors would
    // decode nothing, and growing them inside would add allocations to the timing.
    Object64 back;
    back.positions.resize(kPositions);
    back.floats.resize(kFloats);
    for (auto _ : p_state) {
        // The cursor starts over each iteration. Positions take words 0 to 11, floats 12 to 42,
        // the quaternion 43 to 46 and the packed array 47 to 63.
        uint32_t *w = words.data();
        for (const Variant &position : object.positions) {
            codec::encode_value(Variant::VECTOR3, position, w, COMPRESSION_LOW);
            w += 3;
        }
        for (const Variant &value : object.floats) {
            codec::encode_value(Variant::FLOAT, value, w++, COMPRESSION_LOW);
        }
        codec::encode_value(Variant::QUATERNION, object.rotation, w, COMPRESSION_LOW);
        w += 4;
        // This call takes the buffer's start, an offset and the total size in place of the cursor.
        // The offset is 47 here, which leaves 17 words: the length and eight points of two words.
        codec::write_packed_array(object.packed, Variant::PACKED_VECTOR2_ARRAY, kPacked, words.data(),
                                  static_cast<int32_t>(w - words.data()), kWords, COMPRESSION_LOW);
        benchmark::DoNotOptimize(words.data());

        // The words carry no type, so decoding has to follow the order and widths of the encoding
        // above.
        const uint32_t *r = words.data();
        for (Variant &position : back.positions) {
            position = codec::decode_value(Variant::VECTOR3, r, COMPRESSION_LOW);
            r += 3;
        }
        for (Variant &value : back.floats) {
            value = codec::decode_value(Variant::FLOAT, r++, COMPRESSION_LOW);
        }
        back.rotation = codec::decode_value(Variant::QUATERNION, r, COMPRESSION_LOW);
        r += 4;
        codec::read_packed_array(back.packed, Variant::PACKED_VECTOR2_ARRAY, kPacked, words.data(),
                                 static_cast<int32_t>(r - words.data()), kWords, COMPRESSION_LOW);
        benchmark::DoNotOptimize(back.packed);
    }
    p_state.SetItemsProcessed(p_state.iterations());
}

// Copies the float's bits unconverted and moves the caller's cursor, which is passed by reference.
// 1.0f is stored as 0x3F800000. memcpy avoids reading a float through an integer pointer, which
// the aliasing rules forbid.
void put(uint32_t *&p_words, float p_value)
{
    std::memcpy(p_words++, &p_value, sizeof(float));
}
float take(const uint32_t *&p_words)
{
    float value;
    std::memcpy(&value, p_words++, sizeof(float));
    return value;
}

void BM_RawBitCopy(benchmark::State &p_state)
{
    host();
    const Object64 object = make_object();
    std::vector<uint32_t> words(kWords, 0);
    Object64 back;
    back.positions.resize(kPositions);
    back.floats.resize(kFloats);
    for (auto _ : p_state) {
        uint32_t *w = words.data();
        for (const Variant &position : object.positions) {
            const Vector3 v = position;
            put(w, v.x);
            put(w, v.y);
            put(w, v.z);
        }
        for (const Variant &value : object.floats) {
            // A Variant keeps its float as a double, so it is narrowed to fit one word and widened
            // again on the way back.
            put(w, static_cast<float>(static_cast<double>(value)));
        }
        const Quaternion q = object.rotation;
        put(w, q.x);
        put(w, q.y);
        put(w, q.z);
        put(w, q.w);
        const PackedVector2Array points = object.packed;
        *w++ = static_cast<uint32_t>(points.size());
        for (int64_t i = 0; i < points.size(); ++i) {
            put(w, points[i].x);
            put(w, points[i].y);
        }
        benchmark::DoNotOptimize(words.data());

        const uint32_t *r = words.data();
        for (Variant &position : back.positions) {
            // Declarators are initialised from left to right, so x, y and z get their words in
            // order. Calls placed directly in the constructor's arguments could run in another
            // order and swap components.
            const float x = take(r), y = take(r), z = take(r);
            position = Vector3(x, y, z);
        }
        for (Variant &value : back.floats) {
            value = static_cast<double>(take(r));
        }
        const float qx = take(r), qy = take(r), qz = take(r), qw = take(r);
        back.rotation = Quaternion(qx, qy, qz, qw);
        PackedVector2Array read;
        // The stored length, 8 here, sizes the array first, because set writes only to existing
        // elements.
        read.resize(static_cast<int64_t>(*r++));
        for (int64_t i = 0; i < read.size(); ++i) {
            const float x = take(r), y = take(r);
            read.set(i, Vector2(x, y));
        }
        back.packed = read;
        benchmark::DoNotOptimize(back.packed);
    }
    // One item is the whole object in both benchmarks, so their rates compare directly.
    p_state.SetItemsProcessed(p_state.iterations());
}
} // namespace

BENCHMARK(BM_CodecEncodeDecode);
BENCHMARK(BM_RawBitCopy);

int main(int argc, char **argv)
{
    KestroBench::RatioReporter reporter(
        [](const std::string &p_name) {
            // An exact comparison is enough: these runs are registered without arguments or time
            // options, so their names carry no suffix.
            return p_name == "BM_RawBitCopy" ? std::string("BM_CodecEncodeDecode") : std::string();
        },
        "time codec/raw copy", 16);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
