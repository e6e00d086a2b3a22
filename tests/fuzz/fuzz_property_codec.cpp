// State words received from other players, into the property codec's readers for every type.
// Input: type byte, compression byte, capacity byte, then the words (little-endian). The object's
// heap holds two strings; a node is registered under one ObjectId.
#include "simulation/Objects.h"
#include "src/kestro_property_codec.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/script.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace godot;
namespace codec = KestroPropertyCodec;

namespace
{
// The largest property: a packed array of 256 four-word elements and its count.
constexpr size_t kMaxWords = 1 + 256 * 4;

// Knows one pair, node_id and id, in both directions. Another instance is answered with false and
// an untouched r_id, another ObjectId with 0.
struct References : codec::ObjectReferences {
    uint64_t node_id = 0;
    KestroCore::ObjectId id{3, 5, 7};
    bool find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const override
    {
        if (p_instance_id != node_id) {
            return false;
        }
        r_id = id;
        return true;
    }
    uint64_t find_instance_id(const KestroCore::ObjectId &p_id) const override { return p_id == id ? node_id : 0; }
};

// Set up once and kept for all inputs. The host is the first member, so it exists before the node
// and the object are made and is destroyed after the other members.
struct World {
    kestro_standin::Host host;
    Node *node = nullptr;
    References references;
    KestroCore::ObjectRoot object{nullptr, KestroCore::TypeRef{1, 8}, 8};
    codec::ElementLayout unit;

    World()
    {
        node = memnew(Node);
        references.node_id = node->get_instance_id();
        // The codec is handed a pointer into this World, so the World has to stay in place; the
        // entry function holds it as a static.
        codec::set_object_references(&references);
        object.AddString(u8"first");
        object.AddString(u8"second");
        Ref<Script> script;
        script.instantiate();
        TypedArray<Dictionary> members;
        // Four members of different types, the last an object reference, so that one element of
        // the class mixes them.
        for (const auto &[name, type] : {std::pair{"hp", Variant::INT}, std::pair{"pos", Variant::VECTOR3},
                                         std::pair{"turn", Variant::QUATERNION}, std::pair{"mate", Variant::OBJECT}}) {
            Dictionary member;
            member["name"] = name;
            member["type"] = static_cast<int64_t>(type);
            member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE);
            members.push_back(member);
        }
        script->_standin_set_script_property_list(members);
        ResourceLoader::get_singleton()->_standin_place("res://unit.gd", script);
        Dictionary entry;
        entry["class"] = "Unit";
        entry["path"] = "res://unit.gd";
        TypedArray<Dictionary> classes;
        classes.push_back(entry);
        ProjectSettings::get_singleton()->_standin_set_global_class_list(classes);
        // Comes last, since the lookup by class name needs the class list to name Unit and the
        // script to be at its path.
        unit = codec::get_element_layout(Variant::OBJECT, "Unit");
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World world;
    // At least the three header bytes, at most 3 + 1025 * 4 = 4103 bytes.
    if (size < 3 || size > 3 + kMaxWords * 4) {
        return 0;
    }
    const int32_t type = data[0] % 40;
    // The signed remainder keeps the sign, so the range is -5 to 5: byte 200 is -56 and gives -2.
    const int32_t compression = static_cast<int8_t>(data[1]) % 6;
    const int32_t capacity = data[2] + 1;
    // Rounds up to whole words: a size of 8 leaves 5 data bytes, which take 2 words plus the
    // spare, and the three bytes missing from the second word stay 0.
    std::vector<uint32_t> words((size - 3 + 3) / 4 + 1, 0);
    std::memcpy(words.data(), data + 3, size - 3);
    words.pop_back(); // the spare word only keeps the copy's target non-null
    const int32_t limit = static_cast<int32_t>(words.size());
    std::vector<uint32_t> out(kMaxWords + 16, 0);

    // First, middle and last word: 9 words give 0, 4 and 8. With no words the limit is 0 and the
    // last offset is -1, so the readers are also handed a negative offset.
    for (int32_t offset : {0, limit / 2, limit - 1}) {
        Variant value;
        // A positive result means something was read; it is then written back, here and for the
        // arrays below.
        if (codec::read_string(type, words.data(), offset, limit, compression, &world.object, value) > 0) {
            codec::write_string(value, out.data(), 0, static_cast<int32_t>(out.size()), compression, nullptr);
        }
        // decode_value() is given no limit, so whether the value's words fit has to be settled
        // before the call.
        if (codec::get_type_word_count(type) > 0 && codec::fits_words(offset, codec::get_type_word_count(type), limit)) {
            value = codec::decode_value(type, words.data() + offset, compression);
            codec::encode_value(type, value, out.data(), compression);
        }
        if (codec::read_packed_array(value, type, capacity, words.data(), offset, limit, compression) > 0) {
            codec::write_packed_array(value, type, capacity, out.data(), 0, static_cast<int32_t>(out.size()), compression);
        }
        Array elements;
        const codec::ElementLayout plain = codec::get_element_layout(type, "");
        if (codec::read_typed_array(elements, plain, capacity, words.data(), offset, limit, compression) > 0) {
            codec::write_typed_array(elements, plain, capacity, out.data(), 0, static_cast<int32_t>(out.size()), compression);
        }
        // The same words again, now as Unit elements; the array may still hold what the plain read
        // put there.
        if (codec::read_typed_array(elements, world.unit, capacity, words.data(), offset, limit, compression) > 0) {
            codec::write_typed_array(elements, world.unit, capacity, out.data(), 0, static_cast<int32_t>(out.size()),
                                     compression);
        }
    }
    return 0;
}
