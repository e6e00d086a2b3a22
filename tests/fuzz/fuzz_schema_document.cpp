// Configurations and names of any shape into the schema document: offsets run in order inside the
// object's words, the words agree with the runtime's layout, and the text's brackets balance.
#include "src/editor/kestro_schema_document.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/classes/script.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace godot;

namespace
{
const Variant::Type TYPES[] = {Variant::BOOL,        Variant::INT,         Variant::FLOAT,      Variant::STRING,
                               Variant::VECTOR2,     Variant::VECTOR2I,    Variant::RECT2,      Variant::VECTOR3,
                               Variant::TRANSFORM2D, Variant::QUATERNION,  Variant::BASIS,      Variant::TRANSFORM3D,
                               Variant::COLOR,       Variant::OBJECT,      Variant::NODE_PATH,  Variant::PACKED_COLOR_ARRAY,
                               Variant::PACKED_INT32_ARRAY, Variant::ARRAY, Variant::DICTIONARY};

// Past the end, byte() gives 0 and text() gives what is left, so an input of any length, even an
// empty one, drives the whole run: every choice not covered by a byte falls to its zero case.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    String text()
    {
        // A length of 0 to 11 bytes, cut where the input ends: a length byte of 25 asks for 25 %
        // 12 = 1. Names can therefore be empty, repeated or not valid UTF-8.
        const size_t length = byte() % 12;
        std::string out;
        for (size_t i = 0; i < length && at < size; ++i) {
            out += static_cast<char>(data[at++]);
        }
        return String::utf8(out.c_str(), static_cast<int64_t>(out.size()));
    }
};

// Walks the text with one depth for both bracket kinds, so it checks that closings never outrun
// openings and that the counts match, not that a bracket closes its own kind.
bool brackets_balance(const String &p_text)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char32_t c : KestroSchema::code_points(p_text)) {
        // Brackets inside strings don't count. A backslash shields only the character after it, so
        // in "a\"{" the inner quote does not end the string and the brace is skipped.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == U'\\') {
                escaped = true;
            } else {
                in_string = c != U'"';
            }
            continue;
        }
        if (c == U'"') {
            in_string = true;
        } else if (c == U'{' || c == U'[') {
            ++depth;
        } else if (c == U'}' || c == U']') {
            // Failing at once matters for text such as }{, whose depth would be back at 0 by the
            // end.
            if (--depth < 0) {
                return false;
            }
        }
    }
    return depth == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The host and the class registration are static, so they are made once per process, host
    // first, and shared by all inputs.
    static kestro_standin::Host host;
    static const bool registered = [] {
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        return true;
    }();
    (void)registered;
    if (size > 1024) {
        return 0;
    }
    Reader in{data, size};
    const uint8_t kind = in.byte() % 4;
    Node *root = kind == 0 ? static_cast<Node *>(memnew(Node2D))
                           : (kind == 1 ? static_cast<Node *>(memnew(RigidBody2D))
                                        : (kind == 2 ? static_cast<Node *>(memnew(RigidBody3D)) : memnew(Node)));
    // The replicator becomes a child of the root, which then owns it: deleting the root at the end
    // frees both.
    KestroReplicator *replicator = memnew(KestroReplicator);
    replicator->set_root_replication_mode(static_cast<KestroReplicator::ReplicationMode>(in.byte() % 2));
    replicator->set_sync_sleeping(in.byte() % 2);
    root->add_child(replicator);
    Ref<KestroReplicationConfig> config;
    config.instantiate();
    replicator->set_replication_config(config);
    Ref<Script> script;
    script.instantiate();
    TypedArray<Dictionary> members;
    const int count = in.byte() % 8;
    for (int i = 0; i < count; ++i) {
        const String name = in.text();
        const Variant::Type type = TYPES[in.byte() % (sizeof(TYPES) / sizeof(TYPES[0]))];
        Dictionary member;
        member["name"] = name;
        member["type"] = static_cast<int64_t>(type);
        member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
        members.push_back(member);
        // 0 takes the plain property branch, 1 to 4 an array property of that capacity; a byte of
        // 7 gives 2.
        const int32_t capacity = in.byte() % 5;
        if (capacity > 0) {
            config->add_array_property(NodePath(String(":") + name), capacity);
            config->set_property_element_type(config->get_property_count() - 1,
                                              TYPES[in.byte() % (sizeof(TYPES) / sizeof(TYPES[0]))]);
        } else {
            config->add_property(NodePath(String(":") + name));
        }
        // The count check keeps the index from becoming -1 when the configuration holds no
        // property.
        if (config->get_property_count() > 0 && in.byte() % 2) {
            config->set_property_interface_tag(config->get_property_count() - 1, in.text());
        }
    }
    // The script needs its member list, and the root its script, before the loop below looks up
    // types on the root.
    script->_standin_set_script_property_list(members);
    root->set_script(script);
    for (int32_t i = 0; i < config->get_property_count(); ++i) {
        int32_t type = Variant::NIL;
        // Each type comes from a lookup on the root rather than from the declared member, and
        // stays NIL if the lookup writes nothing. A member named a:b has the path :a:b, so the
        // lookup asks for a.
        KestroReplicator::find_property_type(root, config->get_property_path(i).get_subname_count() > 0
                                                       ? config->get_property_path(i).get_subname(0)
                                                       : StringName(),
                                             type);
        config->set_property_type(i, type);
    }

    const String path = String("res://") + in.text() + ".tscn";
    const KestroSchema::ObjectInfo info = KestroSchema::build_object_info(path, root);
    int32_t previous = 0;
    for (const KestroSchema::FieldInfo &field : info.fields) {
        // Equal neighbouring offsets pass, a step back does not. With 10 words, offset 9 is
        // accepted and 10 traps; since previous starts at 0, a negative first offset traps as
        // well.
        if (field.offset < previous || field.offset >= info.words) {
            __builtin_trap();
        }
        previous = field.offset;
    }
    // The runtime's count is one higher than the schema's: 10 words here must meet 11 there. The
    // two are compared only when the object's name is an identifier.
    if (KestroSchema::is_identifier(info.name) && info.words != replicator->compute_word_count(root) - 1) {
        __builtin_trap();
    }
    // The same object goes in twice, so the builder also meets a repeated name.
    const String text = KestroSchema::document_text(KestroSchema::build_document({info, info}));
    if (!brackets_balance(text)) {
        __builtin_trap();
    }
    memdelete(root);
    kestro_standin::clear_capture();
    return 0;
}
