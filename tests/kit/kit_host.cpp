// A host of our own for a deliverable built against the engine's real binding kit: it loads the
// library as the engine does, calls kestro_init with an interface table that keeps just enough
// state (texts, names, variants, objects) for the kit's start-up, initializes the scene level and
// terminates it again, and checks what was registered against the extension's class table.
#include <gdextension_interface.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{
// ---- texts: String and StringName hold a pointer to one of these ----
struct Text {
    // Held by pointer, so a String or StringName slot is one pointer wide. Every copy made in this
    // host allocates a Text of its own, so no reference count is needed and a slot can free its
    // text without asking who else uses it.
    std::string utf8;
};
// Reads through the slot: both a null slot address and a slot holding null count as the empty
// text, which is how a default-constructed String looks here. The reference points into the Text,
// so it must not be used after that slot is dropped or overwritten.
const std::string &text_of(const void *p_opaque)
{
    static const std::string empty;
    const Text *text = p_opaque ? *static_cast<Text *const *>(p_opaque) : nullptr;
    return text ? text->utf8 : empty;
}
// Overwrites the slot without looking at what it held, as uninitialized destinations require. A
// slot that already holds a text must go through drop_text first, as operator_add and
// method_text_join do, or the old text leaks.
void set_text(void *p_opaque, std::string p_text) { *static_cast<Text **>(p_opaque) = new Text{std::move(p_text)}; }
// Leaves null behind, so a second drop deletes null, which does nothing, and a later text_of reads
// the slot as empty.
void drop_text(void *p_opaque)
{
    delete *static_cast<Text **>(p_opaque);
    *static_cast<Text **>(p_opaque) = nullptr;
}
// Latin-1 code points equal their byte values, so bytes below 0x80 pass unchanged and the rest
// become two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const char *p_text, int64_t p_len)
{
    std::string out;
    // A negative length means "up to the terminating zero"; otherwise exactly p_len bytes are
    // taken, embedded zeros included. A null text ends the loop at once and gives an empty string.
    for (int64_t i = 0; p_text && (p_len < 0 ? p_text[i] != 0 : i < p_len); ++i) {
        const auto c = static_cast<unsigned char>(p_text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}
// constexpr because from_type and to_type choose their branch with it at compile time. The three
// types share the Text layout, so one set of constructors, destructors and copies serves them all.
constexpr bool is_text_type(int p_type)
{
    return p_type == GDEXTENSION_VARIANT_TYPE_STRING || p_type == GDEXTENSION_VARIANT_TYPE_STRING_NAME ||
           p_type == GDEXTENSION_VARIANT_TYPE_NODE_PATH;
}

// ---- variants: 24 bytes, type then payload ----
struct FakeVariant {
    // The engine's variant type number. Zero is nil, which is also what variant_destroy leaves
    // behind.
    uint32_t type;
    uint32_t pad;
    // Read according to type: a Text pointer for the text types, 0 or 1 from a bool, and the raw
    // eight bytes of an integer, double or object pointer. Other types keep zero here, so a
    // variant of a dictionary or an array carries its type but not its contents.
    uint64_t payload;
    uint64_t extra;
};
// The caller provides the storage for a variant and this host writes whole FakeVariants into it,
// so a larger struct would write past the end of the caller's variant.
static_assert(sizeof(FakeVariant) == 24);

// ---- dictionaries: a pointer to shared, reference-counted storage ----
struct FakeDictionary {
    // Starts at one for the slot that created the storage. construct_dictionary_copy raises it,
    // destroy_dictionary lowers it, and whoever brings it to zero frees the entries. It is a plain
    // int, so dictionaries must stay on one thread.
    int references = 1;
    // A vector and not a map, because main compares the order in which a property info's keys were
    // inserted. The values are allocated separately so that pointers handed out by
    // dictionary_operator_index survive growth of the vector.
    std::vector<std::pair<std::string, FakeVariant *>> entries; // keys by their text
};
FakeDictionary *&dictionary_of(void *p_opaque) { return *static_cast<FakeDictionary **>(p_opaque); }
// Text keys are compared by content, since equal texts live at different addresses. Other keys use
// their payload in decimal, so the integer 5 becomes "5".
std::string key_text(const FakeVariant *p_key)
{
    return is_text_type(static_cast<int>(p_key->type)) ? text_of(&p_key->payload) : std::to_string(p_key->payload);
}

// ---- project settings, in registration order ----
struct Setting {
    std::string name;
    FakeVariant value{};
    // Records that set_initial_value was called for this setting; the initial value itself is not
    // kept.
    bool has_initial = false;
    bool basic = false;
    // The keys of the last property info that named this setting, in insertion order. main
    // requires name, type, hint, hint_string exactly.
    std::vector<std::string> info_keys;
    std::string info_name;
};
// The order is part of the check: main compares entry by entry with its own list, and entry 0 is
// the value seeded before the library starts.
std::vector<Setting> settings;
// The pointer goes into the vector and dies with the next push_back, so callers use it within one
// call and fetch it again after adding an entry.
Setting *find_setting(const std::string &p_name)
{
    for (Setting &setting : settings) {
        if (setting.name == p_name) {
            return &setting;
        }
    }
    return nullptr;
}
void variant_new_copy(GDExtensionUninitializedVariantPtr r_dest, GDExtensionConstVariantPtr p_source);
// Declared ahead because destroy_dictionary, which comes before the variant functions, has to
// destroy the values it owns.
void variant_destroy(GDExtensionVariantPtr p_self);

// ---- objects ----
struct FakeObject {
    std::string engine_class;
    // Empty until object_set_instance runs. object_destroy matches it against the registered
    // classes to find the function that frees the instance, and the singleton check reads it too.
    std::string extension_class;
    void *instance = nullptr;
    // Token first, then the binding made for that token and the callbacks that came with it.
    // object_get_instance_binding searches by token alone.
    std::vector<std::pair<void *, std::pair<void *, const GDExtensionInstanceBindingCallbacks *>>> bindings;
};
// The creation info is held by value, so its flags and its free function can still be used after
// the registering call has returned.
struct ClassRecord {
    std::string name;
    std::string parent;
    GDExtensionClassCreationInfo3 info;
};
// Filled by the interface functions while the library runs and read by main between the levels.
// Unregistering appends to its own list and takes nothing out of the registered one, so main can
// index registered classes from the start at any time and object_destroy can still find a class
// that was already unregistered.
struct Recorder {
    std::vector<ClassRecord> registered;
    std::vector<std::string> unregistered;
    std::vector<std::string> singletons_registered;
    std::vector<std::string> singletons_unregistered;
    std::vector<std::string> errors;
    int methods_bound = 0;
    int objects_alive = 0;
    FakeObject *engine = nullptr;
    FakeObject *project_settings = nullptr;
    // The editor level: plug-in classes handed to the editor and the class reference its help got.
    std::vector<std::string> plugins_added;
    std::vector<std::string> plugins_removed;
    std::vector<std::string> help_documents;
} recorder;
// The singleton's scripting surface as the kit registers it.
struct Surface {
    std::vector<std::string> methods;   // "name(arg, ...)" with " const" and " vararg"
    std::vector<std::string> signals;   // "name(arg, ...)"
    std::vector<std::string> constants; // "Enum.NAME = value", "bitfield " first for bit fields
} kestro_surface;
// What this host hands out as a method bind. object_method_bind_ptrcall decides what to do by
// comparing these two names.
struct MethodToken {
    std::string class_name;
    std::string method;
};

// ---- interface functions ----
void print_error(const char *p_description, const char *p_function, const char *, int32_t, GDExtensionBool)
{
    // Nothing is printed at this point: fail lists the collected reports, and a run that gets to
    // the end still fails if there is a single one.
    recorder.errors.push_back(std::string(p_description ? p_description : "") + " in " + (p_function ? p_function : ""));
}
void print_error_with_message(const char *p_description, const char *p_message, const char *p_function,
                              const char *p_file, int32_t p_line, GDExtensionBool p_notify)
{
    // The joined text is a temporary that lives until the call returns, which is long enough
    // because print_error copies it into its record.
    print_error((std::string(p_description ? p_description : "") + " " + (p_message ? p_message : "")).c_str(),
                p_function, p_file, p_line, p_notify);
}
// Major, minor and patch, then the printable form. The string is a literal, so the pointer stays
// valid for as long as the library may keep it.
void get_godot_version(GDExtensionGodotVersion *r_version) { *r_version = {4, 6, 0, "4.6.kestro-host"}; }
// A debug build of the engine pads every block it hands out with a 16-byte header, and the kit's
// debug builds rely on it: arrays (memnew_arr) keep their element count in front of the data.
constexpr size_t kBlockHeader = 16;
// Hands out the address 16 bytes into the block, which keeps malloc's alignment for 16-byte data.
// mem_realloc and mem_free step back by the same amount, so the three must agree on the header. A
// failed malloc has to come back as null and not as null plus 16.
void *mem_alloc(size_t p_bytes)
{
    auto *block = static_cast<unsigned char *>(std::malloc(p_bytes + kBlockHeader));
    return block ? block + kBlockHeader : nullptr;
}
void *mem_realloc(void *p_ptr, size_t p_bytes)
{
    // A null pointer has no header in front of it; stepping back from it would hand realloc a
    // meaningless address. Growing from null is therefore a plain allocation.
    if (!p_ptr) {
        return mem_alloc(p_bytes);
    }
    auto *block = static_cast<unsigned char *>(std::realloc(static_cast<unsigned char *>(p_ptr) - kBlockHeader,
                                                             p_bytes + kBlockHeader));
    // realloc moves the header along with the data, so an element count stored in front of an
    // array survives the move.
    return block ? block + kBlockHeader : nullptr;
}
void mem_free(void *p_ptr)
{
    if (p_ptr) {
        std::free(static_cast<unsigned char *>(p_ptr) - kBlockHeader);
    }
}

void string_name_new_with_latin1_chars(GDExtensionUninitializedStringNamePtr r_dest, const char *p_text, GDExtensionBool)
{
    set_text(r_dest, latin1_to_utf8(p_text, -1));
}
void string_name_new_with_utf8_chars(GDExtensionUninitializedStringNamePtr r_dest, const char *p_text)
{
    set_text(r_dest, p_text ? p_text : "");
}
void string_name_new_with_utf8_chars_and_len(GDExtensionUninitializedStringNamePtr r_dest, const char *p_text, GDExtensionInt p_len)
{
    // With a null text the length is forced to zero along with it, so nothing is read past the
    // empty literal that takes its place.
    set_text(r_dest, std::string(p_text ? p_text : "", p_text ? static_cast<size_t>(p_len) : 0));
}
void string_new_with_latin1_chars(GDExtensionUninitializedStringPtr r_dest, const char *p_text)
{
    set_text(r_dest, latin1_to_utf8(p_text, -1));
}
void string_new_with_latin1_chars_and_len(GDExtensionUninitializedStringPtr r_dest, const char *p_text, GDExtensionInt p_len)
{
    set_text(r_dest, latin1_to_utf8(p_text, p_len));
}
void string_new_with_utf8_chars(GDExtensionUninitializedStringPtr r_dest, const char *p_text)
{
    set_text(r_dest, p_text ? p_text : "");
}
void string_new_with_utf8_chars_and_len(GDExtensionUninitializedStringPtr r_dest, const char *p_text, GDExtensionInt p_len)
{
    // A negative length means the text ends at its zero byte; otherwise exactly p_len bytes are
    // copied, zeros included.
    set_text(r_dest, p_len < 0 ? std::string(p_text ? p_text : "") : std::string(p_text, static_cast<size_t>(p_len)));
}
GDExtensionInt string_new_with_utf8_chars_and_len2(GDExtensionUninitializedStringPtr r_dest, const char *p_text, GDExtensionInt p_len)
{
    string_new_with_utf8_chars_and_len(r_dest, p_text, p_len);
    // Zero is the engine's OK error code.
    return 0;
}
// Returns the full length whatever was copied and writes no terminating zero. A caller can first
// ask with a null buffer and then fetch: for a five-byte text and p_max 3, three bytes are copied
// and 5 is returned.
GDExtensionInt string_to_utf8_chars(GDExtensionConstStringPtr p_self, char *r_text, GDExtensionInt p_max)
{
    const std::string &text = text_of(p_self);
    if (r_text && p_max > 0) {
        std::memcpy(r_text, text.data(), std::min(text.size(), static_cast<size_t>(p_max)));
    }
    return static_cast<GDExtensionInt>(text.size());
}

// Pointer constructors, destructors, methods and operators of the builtin types.
void construct_nothing(GDExtensionUninitializedTypePtr, const GDExtensionConstTypePtr *) {}
// An empty dictionary is a null slot; the storage is made by the first dictionary_operator_index.
// A copy taken before that shares nothing with the original.
void construct_dictionary(GDExtensionUninitializedTypePtr p_base, const GDExtensionConstTypePtr *) { dictionary_of(p_base) = nullptr; }
// Copies share one storage, as the engine's dictionaries do, so an entry written through one copy
// is seen through the other. Copying an empty slot just copies the null.
void construct_dictionary_copy(GDExtensionUninitializedTypePtr p_base, const GDExtensionConstTypePtr *p_args)
{
    FakeDictionary *shared = dictionary_of(const_cast<void *>(p_args[0]));
    if (shared) {
        ++shared->references;
    }
    dictionary_of(p_base) = shared;
}
void destroy_dictionary(GDExtensionTypePtr p_base)
{
    FakeDictionary *&dictionary = dictionary_of(p_base);
    // Entries go with the last reference. variant_destroy frees a text payload and the delete
    // frees the variant's own block, so both steps are needed for each entry.
    if (dictionary && --dictionary->references == 0) {
        for (auto &entry : dictionary->entries) {
            variant_destroy(entry.second);
            delete entry.second;
        }
        delete dictionary;
    }
    dictionary = nullptr;
}
// Behaves like operator[]: an unknown key is added with a nil value, so a lookup also inserts. The
// returned pointer is what the caller assigns through, and it stays good until the storage is
// destroyed.
GDExtensionVariantPtr dictionary_operator_index(GDExtensionTypePtr p_self, GDExtensionConstVariantPtr p_key)
{
    FakeDictionary *&dictionary = dictionary_of(p_self);
    if (!dictionary) {
        dictionary = new FakeDictionary;
    }
    const std::string key = key_text(static_cast<const FakeVariant *>(p_key));
    for (auto &entry : dictionary->entries) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    dictionary->entries.push_back({key, new FakeVariant{0, 0, 0, 0}});
    return dictionary->entries.back().second;
}
// ---- packed byte arrays: a pointer to owned storage ----
std::vector<uint8_t> *&bytes_of(const void *p_opaque) { return *static_cast<std::vector<uint8_t> **>(const_cast<void *>(p_opaque)); }
void construct_bytes(GDExtensionUninitializedTypePtr p_base, const GDExtensionConstTypePtr *) { bytes_of(p_base) = new std::vector<uint8_t>; }
// A deep copy, unlike the dictionary: every array slot owns its vector, so destroy_bytes can
// delete without counting. A null source gives an empty array and not a null slot.
void construct_bytes_copy(GDExtensionUninitializedTypePtr p_base, const GDExtensionConstTypePtr *p_args)
{
    const std::vector<uint8_t> *source = bytes_of(p_args[0]);
    bytes_of(p_base) = source ? new std::vector<uint8_t>(*source) : new std::vector<uint8_t>;
}
void destroy_bytes(GDExtensionTypePtr p_base)
{
    delete bytes_of(p_base);
    bytes_of(p_base) = nullptr;
}
void method_bytes_resize(GDExtensionTypePtr p_base, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_return, int)
{
    // Integers cross this interface as 64-bit values, whatever the width in the caller's own
    // signature. Bytes added by growing are zero.
    bytes_of(p_base)->resize(static_cast<size_t>(*static_cast<const int64_t *>(p_args[0])));
    *static_cast<int64_t *>(r_return) = 0;
}
// Deflate as a zlib stream, to the size asked for; anything else gives an empty array.
void method_bytes_decompress(GDExtensionTypePtr p_base, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_return, int)
{
    const std::vector<uint8_t> &source = *bytes_of(p_base);
    std::vector<uint8_t> out(static_cast<size_t>(*static_cast<const int64_t *>(p_args[0])));
    // In and out: uncompress takes the room available and leaves the number of bytes it wrote. If
    // 100 bytes were asked for and the stream holds 60, the array is trimmed to 60; a stream
    // holding more than 100 fails and gives an empty array.
    uLongf size = static_cast<uLongf>(out.size());
    if (*static_cast<const int64_t *>(p_args[1]) != 1 ||
        uncompress(out.data(), &size, source.data(), static_cast<uLong>(source.size())) != Z_OK) {
        size = 0;
    }
    out.resize(size);
    // A return slot that already holds an array keeps it and has its contents replaced; a null one
    // gets a new array first.
    if (!bytes_of(r_return)) {
        bytes_of(r_return) = new std::vector<uint8_t>;
    }
    *bytes_of(r_return) = std::move(out);
}
// A raw address into the vector's buffer with no range check: p_index must lie inside the array,
// and the pointer is dead after the next resize or destroy.
uint8_t *packed_byte_array_operator_index(GDExtensionTypePtr p_self, GDExtensionInt p_index) { return bytes_of(p_self)->data() + p_index; }
const uint8_t *packed_byte_array_operator_index_const(GDExtensionConstTypePtr p_self, GDExtensionInt p_index)
{
    return bytes_of(p_self)->data() + p_index;
}
void editor_help_load_xml_from_utf8_chars_and_len(const char *p_data, GDExtensionInt p_size)
{
    // The text comes with a length and need not end in a zero, so it is copied by size before it
    // is searched.
    const std::string text(p_data, static_cast<size_t>(p_size));
    for (size_t at = text.find("<class name=\""); at != std::string::npos; at = text.find("<class name=\"", at + 1)) {
        // 13 is the length of the searched opening, its quote included. For <class name="Kestro"
        // found at 0, the name starts at 13, the closing quote is at 19, and six characters are
        // taken.
        const size_t from = at + 13;
        recorder.help_documents.push_back(text.substr(from, text.find('"', from) - from));
    }
}
// Just the class name is noted. No plug-in object is created, so the plug-in's own code is not run
// by this host.
void editor_add_plugin(GDExtensionConstStringNamePtr p_class_name) { recorder.plugins_added.push_back(text_of(p_class_name)); }
void editor_remove_plugin(GDExtensionConstStringNamePtr p_class_name) { recorder.plugins_removed.push_back(text_of(p_class_name)); }

// ---- packed string arrays: a pointer to owned texts (the kit builds enumeration names with split and join) ----
std::vector<std::string> *&texts_of(const void *p_opaque) { return *static_cast<std::vector<std::string> **>(const_cast<void *>(p_opaque)); }
void construct_texts(GDExtensionUninitializedTypePtr p_base, const GDExtensionConstTypePtr *) { texts_of(p_base) = new std::vector<std::string>; }
// Deep like the byte arrays: each slot owns its vector, and a null source becomes an empty one.
void construct_texts_copy(GDExtensionUninitializedTypePtr p_base, const GDExtensionConstTypePtr *p_args)
{
    const std::vector<std::string> *source = texts_of(p_args[0]);
    texts_of(p_base) = source ? new std::vector<std::string>(*source) : new std::vector<std::string>;
}
void destroy_texts(GDExtensionTypePtr p_base)
{
    delete texts_of(p_base);
    texts_of(p_base) = nullptr;
}
void method_texts_size(GDExtensionTypePtr p_base, const GDExtensionConstTypePtr *, GDExtensionTypePtr r_return, int)
{
    *static_cast<int64_t *>(r_return) = texts_of(p_base) ? static_cast<int64_t>(texts_of(p_base)->size()) : 0;
}
// split(delimiter, allow_empty, maxsplit), without maxsplit.
void method_text_split(GDExtensionTypePtr p_base, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_return, int)
{
    const std::string &text = text_of(p_base);
    const std::string &delimiter = text_of(p_args[0]);
    const bool allow_empty = *static_cast<const GDExtensionBool *>(p_args[1]) != 0;
    std::vector<std::string> parts;
    size_t from = 0;
    // Splitting "a..b" at "." with allow_empty off: the first turn takes "a", the second finds an
    // empty part between the dots and skips it, the third finds no more dots, takes "b" and ends.
    // The last part is handled inside the loop, so a text without the delimiter comes back whole.
    while (true) {
        // An empty delimiter would be found at every position without moving from forward, so it
        // counts as not found and the whole text becomes one part.
        const size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter, from);
        const std::string part = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (allow_empty || !part.empty()) {
            parts.push_back(part);
        }
        if (at == std::string::npos) {
            break;
        }
        from = at + delimiter.size();
    }
    if (!texts_of(r_return)) {
        texts_of(r_return) = new std::vector<std::string>;
    }
    *texts_of(r_return) = std::move(parts);
}
void method_text_join(GDExtensionTypePtr p_base, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_return, int)
{
    std::string joined;
    if (const std::vector<std::string> *parts = texts_of(p_args[0])) {
        for (size_t i = 0; i < parts->size(); ++i) {
            // The base is the separator and goes in front of every part but the first: "." joining
            // "a" and "b" gives "a.b". A null or empty array gives an empty text.
            joined += (i == 0 ? std::string() : text_of(p_base)) + (*parts)[i];
        }
    }
    // The return slot already holds a constructed String, so it is released before set_text
    // overwrites it. The result was built beforehand, so it does not matter if the slot is also
    // one of the inputs.
    drop_text(r_return);
    set_text(r_return, joined);
}
// Allocates nothing: a null slot reads as empty through text_of.
void construct_empty_text(GDExtensionUninitializedTypePtr p_base, const GDExtensionConstTypePtr *) { *static_cast<Text **>(p_base) = nullptr; }
// Also serves the conversions between String, StringName and NodePath, since in all of them the
// first argument is a slot with the same layout.
void construct_text_copy(GDExtensionUninitializedTypePtr p_base, const GDExtensionConstTypePtr *p_args) { set_text(p_base, text_of(p_args[0])); }
// Index 0 is the default constructor; any other index is treated as a copy from the first
// argument. Types outside these groups get a constructor that leaves the caller's storage
// untouched.
GDExtensionPtrConstructor variant_get_ptr_constructor(GDExtensionVariantType p_type, int32_t p_index)
{
    if (is_text_type(p_type)) {
        return p_index == 0 ? &construct_empty_text : &construct_text_copy;
    }
    if (p_type == GDEXTENSION_VARIANT_TYPE_DICTIONARY) {
        return p_index == 0 ? &construct_dictionary : &construct_dictionary_copy;
    }
    if (p_type == GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY) {
        return p_index == 0 ? &construct_bytes : &construct_bytes_copy;
    }
    if (p_type == GDEXTENSION_VARIANT_TYPE_PACKED_STRING_ARRAY) {
        return p_index == 0 ? &construct_texts : &construct_texts_copy;
    }
    return &construct_nothing;
}
void destroy_nothing(GDExtensionTypePtr) {}
void destroy_text(GDExtensionTypePtr p_base) { drop_text(p_base); }
// Must pair with variant_get_ptr_constructor: a type that gets an allocating constructor there
// needs its own destructor here, or its storage leaks.
GDExtensionPtrDestructor variant_get_ptr_destructor(GDExtensionVariantType p_type)
{
    if (p_type == GDEXTENSION_VARIANT_TYPE_DICTIONARY) {
        return &destroy_dictionary;
    }
    if (p_type == GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY) {
        return &destroy_bytes;
    }
    if (p_type == GDEXTENSION_VARIANT_TYPE_PACKED_STRING_ARRAY) {
        return &destroy_texts;
    }
    return is_text_type(p_type) ? &destroy_text : &destroy_nothing;
}
// Leaves the return slot as the caller prepared it, so a method that is not modelled yields
// whatever value was there before the call.
void method_nothing(GDExtensionTypePtr, const GDExtensionConstTypePtr *, GDExtensionTypePtr, int) {}
// Hashes the content and not the pointer, because two StringNames with the same text hold
// different Text blocks here. The 32-bit sum wraps around; "a" gives 5381 * 33 + 97 = 177670.
// Being unsigned, it widens to the 64-bit result without a sign.
void method_text_hash(GDExtensionTypePtr p_base, const GDExtensionConstTypePtr *, GDExtensionTypePtr r_return, int)
{
    uint32_t hash = 5381;
    for (unsigned char c : text_of(p_base)) {
        hash = hash * 33 + c;
    }
    *static_cast<int64_t *>(r_return) = hash;
}
// Methods are found by type and name, and the signature hash in the last parameter is ignored. A
// new method needs a line here as well as a function, because an unknown name silently gets
// method_nothing.
GDExtensionPtrBuiltInMethod variant_get_ptr_builtin_method(GDExtensionVariantType p_type, GDExtensionConstStringNamePtr p_method, GDExtensionInt)
{
    if (p_type == GDEXTENSION_VARIANT_TYPE_PACKED_BYTE_ARRAY) {
        if (text_of(p_method) == "resize") {
            return &method_bytes_resize;
        }
        if (text_of(p_method) == "decompress") {
            return &method_bytes_decompress;
        }
    }
    if (p_type == GDEXTENSION_VARIANT_TYPE_PACKED_STRING_ARRAY && text_of(p_method) == "size") {
        return &method_texts_size;
    }
    if (p_type == GDEXTENSION_VARIANT_TYPE_STRING && text_of(p_method) == "split") {
        return &method_text_split;
    }
    if (p_type == GDEXTENSION_VARIANT_TYPE_STRING && text_of(p_method) == "join") {
        return &method_text_join;
    }
    return is_text_type(p_type) && text_of(p_method) == "hash" ? &method_text_hash : &method_nothing;
}
void operator_nothing(GDExtensionConstTypePtr, GDExtensionConstTypePtr, GDExtensionTypePtr) {}
// Content decides, as it must with a separate Text for every slot. The result is the one-byte
// GDExtensionBool, so no more than one byte may be written to r; the next two operators follow the
// same rule.
void operator_equal(GDExtensionConstTypePtr a, GDExtensionConstTypePtr b, GDExtensionTypePtr r) { *static_cast<GDExtensionBool *>(r) = text_of(a) == text_of(b); }
void operator_not_equal(GDExtensionConstTypePtr a, GDExtensionConstTypePtr b, GDExtensionTypePtr r) { *static_cast<GDExtensionBool *>(r) = text_of(a) != text_of(b); }
void operator_less(GDExtensionConstTypePtr a, GDExtensionConstTypePtr b, GDExtensionTypePtr r) { *static_cast<GDExtensionBool *>(r) = text_of(a) < text_of(b); }
void operator_add(GDExtensionConstTypePtr a, GDExtensionConstTypePtr b, GDExtensionTypePtr r)
{
    // The result slot is already constructed, so its old text goes first. That makes it a rule
    // that r is not the slot of a or b, because both are read after the drop.
    drop_text(r);
    set_text(r, text_of(a) + text_of(b));
}
GDExtensionPtrOperatorEvaluator variant_get_ptr_operator_evaluator(GDExtensionVariantOperator p_operator, GDExtensionVariantType a, GDExtensionVariantType b)
{
    if (is_text_type(a) && is_text_type(b)) {
        switch (p_operator) {
        case GDEXTENSION_VARIANT_OP_EQUAL:
            return &operator_equal;
        case GDEXTENSION_VARIANT_OP_NOT_EQUAL:
            return &operator_not_equal;
        case GDEXTENSION_VARIANT_OP_LESS:
            return &operator_less;
        case GDEXTENSION_VARIANT_OP_ADD:
            return a == GDEXTENSION_VARIANT_TYPE_STRING_NAME ? &operator_nothing : &operator_add;
        default:
            break;
        }
    }
    return &operator_nothing;
}

// One function per variant type, chosen by number through kFrom, that wraps a raw value in a
// variant. Setting the type and a zero payload first means that types with no branch below still
// get a well-formed variant.
template <int T>
void from_type(GDExtensionUninitializedVariantPtr r_dest, GDExtensionTypePtr p_source)
{
    auto *variant = static_cast<FakeVariant *>(r_dest);
    *variant = FakeVariant{T, 0, 0, 0};
    if constexpr (is_text_type(T)) {
        // The variant gets its own copy of the text, so the source String may be destroyed right
        // after the call.
        set_text(&variant->payload, text_of(p_source));
    } else if constexpr (T == GDEXTENSION_VARIANT_TYPE_BOOL) {
        // A bool arrives as a single byte. Copying eight as for the other scalars would pull in
        // seven bytes that do not belong to it.
        variant->payload = *static_cast<GDExtensionBool *>(p_source);
    } else if constexpr (T == GDEXTENSION_VARIANT_TYPE_INT || T == GDEXTENSION_VARIANT_TYPE_FLOAT ||
                         T == GDEXTENSION_VARIANT_TYPE_OBJECT) {
        // Bit copies: a float arrives as a double and keeps its pattern, so 1.0 is stored as
        // 0x3FF0000000000000. Object pointers are assumed to be eight bytes wide.
        std::memcpy(&variant->payload, p_source, 8);
    }
}
// The way back, through kTo. The destination is uninitialized storage, so texts are set without
// dropping anything first.
template <int T>
void to_type(GDExtensionUninitializedTypePtr r_dest, GDExtensionVariantPtr p_source)
{
    auto *variant = static_cast<FakeVariant *>(p_source);
    if constexpr (is_text_type(T)) {
        // The payload is followed as a Text pointer when the types match exactly. Otherwise an
        // integer payload would be taken for an address, so any mismatch gives an empty text.
        set_text(r_dest, variant->type == T ? text_of(&variant->payload) : std::string());
    } else if constexpr (T == GDEXTENSION_VARIANT_TYPE_BOOL) {
        *static_cast<GDExtensionBool *>(r_dest) = variant->payload != 0;
    } else if constexpr (T == GDEXTENSION_VARIANT_TYPE_INT || T == GDEXTENSION_VARIANT_TYPE_FLOAT ||
                         T == GDEXTENSION_VARIANT_TYPE_OBJECT) {
        std::memcpy(r_dest, &variant->payload, 8);
    }
}
// Expands to an array whose element i is from_type<i>, so a variant type number serves directly as
// the index and no table has to be kept in step by hand.
template <size_t... I>
constexpr auto from_table(std::index_sequence<I...>)
{
    return std::array<GDExtensionVariantFromTypeConstructorFunc, sizeof...(I)>{&from_type<static_cast<int>(I)>...};
}
template <size_t... I>
constexpr auto to_table(std::index_sequence<I...>)
{
    return std::array<GDExtensionTypeFromVariantConstructorFunc, sizeof...(I)>{&to_type<static_cast<int>(I)>...};
}
// One element for each type below VARIANT_MAX. The getters index without a check, so the type
// passed in must be below that bound.
constexpr auto kFrom = from_table(std::make_index_sequence<GDEXTENSION_VARIANT_TYPE_VARIANT_MAX>{});
constexpr auto kTo = to_table(std::make_index_sequence<GDEXTENSION_VARIANT_TYPE_VARIANT_MAX>{});
GDExtensionVariantFromTypeConstructorFunc get_variant_from_type_constructor(GDExtensionVariantType p_type) { return kFrom[static_cast<size_t>(p_type)]; }
GDExtensionTypeFromVariantConstructorFunc get_variant_to_type_constructor(GDExtensionVariantType p_type) { return kTo[static_cast<size_t>(p_type)]; }

// Texts are the one payload that owns memory here. Resetting the type to nil makes a second
// destroy harmless and keeps a stale text type from being acted on.
void variant_destroy(GDExtensionVariantPtr p_self)
{
    auto *variant = static_cast<FakeVariant *>(p_self);
    if (is_text_type(static_cast<int>(variant->type))) {
        drop_text(&variant->payload);
    }
    variant->type = 0;
}
void variant_new_nil(GDExtensionUninitializedVariantPtr r_dest) { *static_cast<FakeVariant *>(r_dest) = FakeVariant{0, 0, 0, 0}; }
// Copies all 24 bytes and then gives a text payload a block of its own; without that, both
// variants would free the same Text. The destination counts as uninitialized, so one that holds a
// value must go through variant_destroy first, as the settings code does.
void variant_new_copy(GDExtensionUninitializedVariantPtr r_dest, GDExtensionConstVariantPtr p_source)
{
    const auto *source = static_cast<const FakeVariant *>(p_source);
    *static_cast<FakeVariant *>(r_dest) = *source;
    if (is_text_type(static_cast<int>(source->type))) {
        set_text(&static_cast<FakeVariant *>(r_dest)->payload, text_of(&source->payload));
    }
}
GDExtensionVariantType variant_get_type(GDExtensionConstVariantPtr p_self)
{
    return static_cast<GDExtensionVariantType>(static_cast<const FakeVariant *>(p_self)->type);
}

// Makes the engine side of an object. The class asked for is the engine class; the extension class
// and its instance are joined to it afterwards by object_set_instance.
GDExtensionObjectPtr classdb_construct_object(GDExtensionConstStringNamePtr p_class)
{
    ++recorder.objects_alive;
    return new FakeObject{text_of(p_class), "", nullptr, {}};
}
void object_set_instance(GDExtensionObjectPtr p_object, GDExtensionConstStringNamePtr p_class, GDExtensionClassInstancePtr p_instance)
{
    auto *object = static_cast<FakeObject *>(p_object);
    object->extension_class = text_of(p_class);
    object->instance = p_instance;
}
void object_set_instance_binding(GDExtensionObjectPtr p_object, void *p_token, void *p_binding, const GDExtensionInstanceBindingCallbacks *p_callbacks)
{
    static_cast<FakeObject *>(p_object)->bindings.push_back({p_token, {p_binding, p_callbacks}});
}
// Returns the binding stored for this token, or creates one and remembers it, so repeated lookups
// give the same wrapper for the same object.
void *object_get_instance_binding(GDExtensionObjectPtr p_object, void *p_token, const GDExtensionInstanceBindingCallbacks *p_callbacks)
{
    auto *object = static_cast<FakeObject *>(p_object);
    for (auto &binding : object->bindings) {
        if (binding.first == p_token) {
            return binding.second.first;
        }
    }
    // Without a create callback this is a pure query, and null tells the caller that no binding
    // exists yet.
    if (!p_callbacks || !p_callbacks->create_callback) {
        return nullptr;
    }
    void *binding = p_callbacks->create_callback(p_token, p_object);
    object->bindings.push_back({p_token, {binding, p_callbacks}});
    return binding;
}
void object_destroy(GDExtensionObjectPtr p_object)
{
    auto *object = static_cast<FakeObject *>(p_object);
    // The extension's half is freed through the function given at registration, while the engine
    // object still exists. Objects without an extension class match no record and are just
    // deleted.
    for (const ClassRecord &record : recorder.registered) {
        if (record.name == object->extension_class && object->instance) {
            record.info.free_instance_func(record.info.class_userdata, object->instance);
            // Clearing the instance keeps it from being freed twice should a second record carry
            // the same class name.
            object->instance = nullptr;
        }
    }
    --recorder.objects_alive;
    delete object;
}
// The kit's start-up needs these two singletons; any other name gives null. main creates both
// before it calls the library's entry, because the lookups can start there.
GDExtensionObjectPtr global_get_singleton(GDExtensionConstStringNamePtr p_name)
{
    if (text_of(p_name) == "Engine") {
        return recorder.engine;
    }
    return text_of(p_name) == "ProjectSettings" ? recorder.project_settings : nullptr;
}
// Any class and method gets a token and the hash is ignored, so a lookup cannot fail here and a
// changed engine signature does not show up in this host.
GDExtensionMethodBindPtr classdb_get_method_bind(GDExtensionConstStringNamePtr p_class, GDExtensionConstStringNamePtr p_method, GDExtensionInt)
{
    return new MethodToken{text_of(p_class), text_of(p_method)};
}
// Plays the engine's side of a method call. p_args holds addresses of raw values: a text slot for
// a name, a FakeVariant for a setting's value, the address of an object pointer for an object.
// Methods that are not named here are accepted without effect, and r_ret then stays as the caller
// prepared it.
void object_method_bind_ptrcall(GDExtensionMethodBindPtr p_method, GDExtensionObjectPtr, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_ret)
{
    const auto *method = static_cast<const MethodToken *>(p_method);
    if (method->class_name == "ProjectSettings") {
        // The other settings methods take the name as first argument, but add_property_info takes
        // a dictionary there, which must not be read as a text.
        const bool by_name = method->method != "add_property_info";
        const std::string name = by_name ? text_of(p_args[0]) : std::string();
        Setting *setting = by_name ? find_setting(name) : nullptr;
        // For these two methods the second argument is a variant: the new value for set_setting,
        // the fallback for get_setting. Elsewhere it may be of another type, as the bool of
        // set_as_basic is.
        const bool with_value = method->method == "set_setting" || method->method == "get_setting";
        const auto *value = with_value ? static_cast<const FakeVariant *>(p_args[1]) : nullptr;
        if (method->method == "has_setting") {
            *static_cast<int8_t *>(r_ret) = setting != nullptr;
        } else if (method->method == "set_setting") {
            if (!setting) {
                settings.push_back(Setting{name, {}, false, false, {}, {}});
                // Taken again after the push_back, since the lookup found nothing and the vector
                // may have moved.
                setting = &settings.back();
            } else {
                // variant_new_copy writes over its destination, so the old value has to be
                // released first. The entry keeps its place in the order and its flags.
                variant_destroy(&setting->value);
            }
            variant_new_copy(&setting->value, value);
        } else if (method->method == "get_setting") {
            // The caller passes a constructed variant for the result, which is released before the
            // copy. An unknown setting returns the caller's default and is not added.
            variant_destroy(r_ret);
            variant_new_copy(r_ret, setting ? &setting->value : value);
        } else if (method->method == "set_initial_value" && setting) {
            setting->has_initial = true;
        } else if (method->method == "set_as_basic" && setting) {
            setting->basic = *static_cast<const int8_t *>(p_args[1]) != 0;
        } else if (method->method == "add_property_info") {
            FakeDictionary *info = dictionary_of(const_cast<void *>(p_args[0]));
            std::string target;
            std::vector<std::string> keys;
            // A dictionary that never got an entry is a null slot and is walked as an empty list.
            // The vector is copied for the loop, but the values behind its pointers stay owned by
            // the dictionary.
            for (const auto &entry : info ? info->entries : decltype(info->entries){}) {
                keys.push_back(entry.first);
                if (entry.first == "name") {
                    // Reads the payload as a Text, so the entry "name" must hold one of the text
                    // types.
                    target = text_of(&entry.second->payload);
                }
            }
            if (Setting *described = find_setting(target)) {
                described->info_keys = keys;
                described->info_name = target;
            }
        }
        // Keeps settings calls away from the Engine branch below, where the arguments have a
        // different meaning.
        return;
    }
    if (method->class_name == "Engine" && method->method == "register_singleton") {
        // An object argument is passed as the address of the object pointer, hence the extra
        // dereference.
        const auto *object = *static_cast<FakeObject *const *>(p_args[1]);
        // Stored as "name:extension class", for example "Kestro:Kestro". The second part is filled
        // in by object_set_instance, so that must have run before the singleton is registered.
        recorder.singletons_registered.push_back(text_of(p_args[0]) + ":" + (object ? object->extension_class : "null"));
    } else if (method->class_name == "Engine" && method->method == "unregister_singleton") {
        recorder.singletons_unregistered.push_back(text_of(p_args[0]));
    }
}
void classdb_register_extension_class3(GDExtensionClassLibraryPtr, GDExtensionConstStringNamePtr p_class,
                                       GDExtensionConstStringNamePtr p_parent, const GDExtensionClassCreationInfo3 *p_info)
{
    recorder.registered.push_back(ClassRecord{text_of(p_class), text_of(p_parent), *p_info});
}
void classdb_unregister_extension_class(GDExtensionClassLibraryPtr, GDExtensionConstStringNamePtr p_class)
{
    recorder.unregistered.push_back(text_of(p_class));
}
void classdb_register_extension_class_method(GDExtensionClassLibraryPtr, GDExtensionConstStringNamePtr p_class,
                                             const GDExtensionClassMethodInfo *p_info)
{
    ++recorder.methods_bound;
    // The scripting surface is compared for the singleton alone; methods of other classes are just
    // counted.
    if (text_of(p_class) != "Kestro") {
        return;
    }
    // Builds one line that main can compare as text, for example "rpc_to(target, method) const
    // vararg". Argument types and defaults are not part of it, so changing them does not show.
    std::string line = text_of(p_info->name) + "(";
    for (uint32_t i = 0; i < p_info->argument_count; ++i) {
        line += (i ? ", " : "") + text_of(p_info->arguments_info[i].name);
    }
    line += ")";
    if (p_info->method_flags & GDEXTENSION_METHOD_FLAG_CONST) {
        line += " const";
    }
    if (p_info->method_flags & GDEXTENSION_METHOD_FLAG_VARARG) {
        line += " vararg";
    }
    kestro_surface.methods.push_back(line);
}
void classdb_register_extension_class_signal(GDExtensionClassLibraryPtr, GDExtensionConstStringNamePtr p_class,
                                             GDExtensionConstStringNamePtr p_signal, const GDExtensionPropertyInfo *p_arguments,
                                             GDExtensionInt p_count)
{
    if (text_of(p_class) != "Kestro") {
        return;
    }
    std::string line = text_of(p_signal) + "(";
    for (GDExtensionInt i = 0; i < p_count; ++i) {
        line += (i ? ", " : "") + text_of(p_arguments[i].name);
        // Enumeration and object arguments carry a class name, which is added after the argument:
        // "connection_status_changed(status: Kestro.ConnectionStatus)". Plain arguments appear
        // with their name alone.
        if (!text_of(p_arguments[i].class_name).empty()) {
            line += ": " + text_of(p_arguments[i].class_name);
        }
    }
    kestro_surface.signals.push_back(line + ")");
}
void classdb_register_extension_class_integer_constant(GDExtensionClassLibraryPtr, GDExtensionConstStringNamePtr p_class,
                                                       GDExtensionConstStringNamePtr p_enum, GDExtensionConstStringNamePtr p_name,
                                                       GDExtensionInt p_value, GDExtensionBool p_bitfield)
{
    if (text_of(p_class) != "Kestro") {
        return;
    }
    // The kit names the enumeration with its class ("Kestro.RpcTarget"); the class is known here.
    std::string enumeration = text_of(p_enum);
    // rfind from position 0 tests for a prefix, and 7 is the length of "Kestro.". So
    // "Kestro.RpcTarget" becomes "RpcTarget", while a name without the prefix stays as it is.
    if (enumeration.rfind("Kestro.", 0) == 0) {
        enumeration = enumeration.substr(7);
    }
    // Gives lines such as "RpcTarget.TARGET_MASTER = -1" or "bitfield InputFlags.INPUT_FLAGS_NEW =
    // 1".
    kestro_surface.constants.push_back(std::string(p_bitfield ? "bitfield " : "") + enumeration + "." + text_of(p_name) + " = " +
                                       std::to_string(p_value));
}
// The address serves as the tag and the integer behind it is unused. Nodes of a std::map do not
// move when others are added, so a class keeps its tag for the whole run and two classes never
// share one.
void *classdb_get_class_tag(GDExtensionConstStringNamePtr p_class)
{
    static std::map<std::string, int> tags;
    return &tags[text_of(p_class)];
}
uint64_t nothing() { return 0; }

GDExtensionInterfaceFunctionPtr get_proc_address(const char *p_name)
{
    // The macro uses each function's own name as its key, so the functions above must be spelled
    // exactly like the interface entries. A misspelled or unlisted one raises no error: the lookup
    // falls back to the function that does nothing.
    static const std::map<std::string, void *> table = {
#define KESTRO_HOST_FN(name) {#name, reinterpret_cast<void *>(&name)}
        KESTRO_HOST_FN(print_error), KESTRO_HOST_FN(print_error_with_message), KESTRO_HOST_FN(get_godot_version),
        KESTRO_HOST_FN(mem_alloc), KESTRO_HOST_FN(mem_realloc), KESTRO_HOST_FN(mem_free),
        KESTRO_HOST_FN(string_name_new_with_latin1_chars), KESTRO_HOST_FN(string_name_new_with_utf8_chars),
        KESTRO_HOST_FN(string_name_new_with_utf8_chars_and_len), KESTRO_HOST_FN(string_new_with_latin1_chars),
        KESTRO_HOST_FN(string_new_with_latin1_chars_and_len), KESTRO_HOST_FN(string_new_with_utf8_chars),
        KESTRO_HOST_FN(string_new_with_utf8_chars_and_len), KESTRO_HOST_FN(string_new_with_utf8_chars_and_len2),
        KESTRO_HOST_FN(string_to_utf8_chars), KESTRO_HOST_FN(variant_get_ptr_constructor),
        KESTRO_HOST_FN(variant_get_ptr_destructor), KESTRO_HOST_FN(variant_get_ptr_builtin_method),
        KESTRO_HOST_FN(variant_get_ptr_operator_evaluator), KESTRO_HOST_FN(get_variant_from_type_constructor),
        KESTRO_HOST_FN(get_variant_to_type_constructor), KESTRO_HOST_FN(variant_destroy), KESTRO_HOST_FN(variant_new_nil),
        KESTRO_HOST_FN(variant_new_copy), KESTRO_HOST_FN(variant_get_type), KESTRO_HOST_FN(classdb_construct_object),
        KESTRO_HOST_FN(object_set_instance), KESTRO_HOST_FN(object_set_instance_binding),
        KESTRO_HOST_FN(object_get_instance_binding), KESTRO_HOST_FN(object_destroy), KESTRO_HOST_FN(global_get_singleton),
        KESTRO_HOST_FN(classdb_get_method_bind), KESTRO_HOST_FN(object_method_bind_ptrcall),
        KESTRO_HOST_FN(classdb_register_extension_class3), KESTRO_HOST_FN(classdb_unregister_extension_class),
        KESTRO_HOST_FN(classdb_register_extension_class_method), KESTRO_HOST_FN(classdb_get_class_tag),
        KESTRO_HOST_FN(classdb_register_extension_class_signal), KESTRO_HOST_FN(classdb_register_extension_class_integer_constant),
        KESTRO_HOST_FN(dictionary_operator_index), KESTRO_HOST_FN(packed_byte_array_operator_index),
        KESTRO_HOST_FN(packed_byte_array_operator_index_const), KESTRO_HOST_FN(editor_help_load_xml_from_utf8_chars_and_len),
        KESTRO_HOST_FN(editor_add_plugin), KESTRO_HOST_FN(editor_remove_plugin),
#undef KESTRO_HOST_FN
    };
    const auto found = table.find(p_name);
    // Everything else the kit binds is never called on these paths: a function that does nothing.
    return reinterpret_cast<GDExtensionInterfaceFunctionPtr>(found == table.end() ? reinterpret_cast<void *>(&nothing)
                                                                                  : found->second);
}

// Returns 1 so that main can fail with a single return statement. The collected engine reports are
// printed as well, because they often tell why a check did not hold.
int fail(const char *p_what)
{
    std::printf("kit host: %s\n", p_what);
    for (const std::string &error : recorder.errors) {
        std::printf("  reported: %s\n", error.c_str());
    }
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        return fail("usage: kestro_kit_host <deliverable.so>");
    }
#ifdef _WIN32
    // The Windows branch mirrors the other one: load the library, take kestro_init by name, and
    // leave a missing entry to the shared check below.
    HMODULE library = LoadLibraryA(argv[1]);
    if (!library) {
        return fail(("LoadLibrary failed with error " + std::to_string(GetLastError())).c_str());
    }
    auto entry = reinterpret_cast<GDExtensionInitializationFunction>(
            reinterpret_cast<void *>(GetProcAddress(library, "kestro_init")));
#else
    // RTLD_NOW resolves every symbol during loading, so an undefined one is reported here with its
    // name and not in the middle of a later call. RTLD_LOCAL keeps the library's symbols out of
    // the host's global scope.
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        return fail(dlerror());
    }
    auto entry = reinterpret_cast<GDExtensionInitializationFunction>(dlsym(library, "kestro_init"));
#endif
    if (!entry) {
        return fail("no kestro_init");
    }
    // Both must exist before the entry runs, since global_get_singleton hands them out. They
    // bypass classdb_construct_object and so stay out of the count of live objects.
    recorder.engine = new FakeObject{"Engine", "", nullptr, {}};
    recorder.project_settings = new FakeObject{"ProjectSettings", "", nullptr, {}};
    // The project file already holds one value.
    settings.push_back(Setting{"kestro/connection/app_version", {}, false, false, {}, {}});
    settings.back().value = FakeVariant{GDEXTENSION_VARIANT_TYPE_STRING, 0, 0, 0};
    // The extension registers this setting too, and the check further down requires "2.3" to still
    // be there: start-up must not replace a value the project has already stored.
    set_text(&settings.back().value.payload, "2.3");
    // Stands for the library handle. The interface functions here ignore it, so its address just
    // has to be a valid one.
    int token = 0;
    // Zeroed, so callbacks that the entry leaves unset are null and are caught by the check that
    // follows.
    GDExtensionInitialization record{};
    if (!entry(&get_proc_address, &token, &record) || !record.initialize || !record.deinitialize) {
        return fail("kestro_init refused a complete interface");
    }
    if (record.minimum_initialization_level != GDEXTENSION_INITIALIZATION_SCENE) {
        return fail("minimum level is not the scene level");
    }
    // A game: core and servers are below the minimum, so the engine starts at the scene level.
    record.initialize(record.userdata, GDEXTENSION_INITIALIZATION_SCENE);

    // Compared by position, so the order of registration matters as well as the set. A parent has
    // to come before its children, as KestroReplicator does before KestroSharedReplicator.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"KestroReplicationConfig", "Resource"}, {"KestroRpcInfo", "RefCounted"}, {"KestroStateResetInfo", "RefCounted"},
        {"KestroRpcResult", "RefCounted"}, {"KestroRoom", "RefCounted"}, {"KestroRoomListing", "RefCounted"},
        {"KestroRoomOptions", "RefCounted"}, {"KestroAuthValues", "RefCounted"}, {"KestroPlayer", "RefCounted"},
        {"KestroSpawner", "Node"}, {"KestroReplicator", "Node"}, {"KestroSharedReplicator", "KestroReplicator"},
        {"KestroServerReplicator", "KestroReplicator"}, {"Kestro", "Object"}, {"KestroClientProcessor", "Node"},
        {"KestroInterestArea", "Node"},
    };
    // The sizes are compared first so that the loop can index the registered list without a bounds
    // check.
    if (recorder.registered.size() != expected.size()) {
        return fail(("registered " + std::to_string(recorder.registered.size()) + " classes").c_str());
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const ClassRecord &got = recorder.registered[i];
        if (got.name != expected[i].first || got.parent != expected[i].second) {
            return fail(("class " + std::to_string(i) + " is " + got.name + ":" + got.parent).c_str());
        }
        if (got.info.is_virtual || got.info.is_abstract || !got.info.is_exposed || got.info.is_runtime) {
            return fail(("class " + got.name + " is not an ordinary exposed class").c_str());
        }
    }
    const char *const kSettings[] = {
        "kestro/connection/app_version", // seeded first
        "kestro/connection/app_id", "kestro/connection/default_region", "kestro/connection/mode",
        "kestro/connection/local_server_address", "kestro/simulation/mode", "kestro/simulation/process_mode",
        "kestro/simulation/input_rate", "kestro/debug/log_level", "kestro/interest_management/area_of_interest_cell_size",
        "kestro/serialization/max_nesting_depth", "kestro/serialization/scene_load_mode",
        "kestro/serialization/float_compression", "kestro/schema/output_path", "kestro/schema/dll_output_path",
    };
    // Also makes the fixed positions used below valid: entry 2 is the default region and entry 7
    // the input rate, so reordering the list means changing those numbers as well.
    if (settings.size() != std::size(kSettings)) {
        return fail(("project settings hold " + std::to_string(settings.size()) + " entries").c_str());
    }
    for (size_t i = 0; i < settings.size(); ++i) {
        const Setting &setting = settings[i];
        if (setting.name != kSettings[i] || !setting.has_initial || !setting.basic ||
            setting.info_keys != std::vector<std::string>{"name", "type", "hint", "hint_string"}) {
            return fail(("setting " + setting.name + " is not registered as expected").c_str());
        }
    }
    // The type is tested before the payload is read as a text, because text_of would follow an
    // integer as if it were a pointer.
    if (text_of(&settings[0].value.payload) != "2.3" || settings[2].value.type != GDEXTENSION_VARIANT_TYPE_STRING ||
        text_of(&settings[2].value.payload) != "us" || settings[7].value.type != GDEXTENSION_VARIANT_TYPE_INT ||
        settings[7].value.payload != 60) {
        return fail("a setting holds the wrong value");
    }
    // The singleton's surface, in registration order (the debugger statistics' seven methods come
    // with their own work).
    const std::vector<std::string> kMethods = {
        "set_app_id(app_id)", "is_initialized() const", "get_default_region() const", "get_configured_app_id() const",
        "get_configured_app_version() const", "connect_to_tarvex(username, region, app_version, auth)", "disconnect_from_tarvex()",
        "send_auth_intermediate_step_data(auth)", "join_room(name, options)", "join_or_create_room(name, options)",
        "create_room(name, options)", "leave_room()", "get_room_list() const", "create_singleplayer_room()", "is_singleplayer() const",
        "get_room() const", "get_connection_status() const", "is_connected_to_tarvex() const", "is_in_room() const",
        "is_master_client() const", "get_local_player_id() const", "get_simulation_mode() const", "get_network_time() const",
        "get_rtt() const", "interpolate_exponential(current, target, decay_time, delta)",
        "interpolate_exponential_angle(current, target, decay_time, delta)", "set_scene_load_mode(mode)",
        "get_scene_load_mode() const", "set_scene_parent(parent)", "get_scene_parent() const", "set_scene_loader(loader)",
        "load_scene(scene)", "register_current_scene()", "unload_scene(sequence)", "destroy_scene_object(node)",
        "notify_scene_ready(scene_root, sequence)", "get_loaded_scenes() const", "_deferred_scene_load(sequence, scene)",
        "get_rpc_info() const", "get_rpc_sender() const", "register_broadcast_receiver(node)", "unregister_broadcast_receiver(node)",
        // (The kit marks every vararg method const.)
        "rpc(method) const vararg", "rpc_to(target, method) const vararg", "rpc_to_player(player_id, method) const vararg",
        "set_area_keys(keys, player_id)", "get_area_keys(player_id) const", "clear_area_keys(player_id)",
        "add_user_key(key, send_rate, player_id)", "remove_user_key(key, player_id)", "clear_user_keys(player_id)",
        "get_user_keys(player_id) const", "clear_all_interest_keys(player_id)",
    };
    // In registration order, and compared whole: one signal added, renamed or moved fails the
    // check.
    const std::vector<std::string> kSignals = {
        "room_joined()", "room_left()", "room_list_updated(room_list)", "connected_to_tarvex()",
        "custom_authentication_response(data)", "disconnected_from_tarvex()", "connection_failed(error)",
        "connection_status_changed(status: Kestro.ConnectionStatus)", "scene_load_requested(sequence, scene: PackedScene)", "scene_ready(sequence)",
        "scene_unloaded(sequence, path)", "player_left(player_id, is_inactive)", "player_joined(player_id, user_id)",
        "master_client_changed(new_master_id, old_master_id)", "interest_enter(node)", "interest_exit(node)",
    };
    // The numeric values are part of the comparison, so a renumbered constant is caught even if
    // its name stays the same.
    const std::vector<std::string> kConstants = {
        "ConnectionStatus.STATUS_DISCONNECTED = 0", "ConnectionStatus.STATUS_CONNECTING_TO_TARVEX = 1",
        "ConnectionStatus.STATUS_CONNECTED_TO_TARVEX = 2", "ConnectionStatus.STATUS_JOINING_ROOM = 3",
        "ConnectionStatus.STATUS_IN_ROOM = 4", "ConnectionStatus.STATUS_ERROR = 5", "ConnectionStatus.STATUS_DISCONNECTING = 6",
        "RpcTarget.TARGET_ALL = 0", "RpcTarget.TARGET_MASTER = -1", "RpcTarget.TARGET_PLUGIN = -2", "RpcTarget.TARGET_OWNER = -3",
        "bitfield RpcError.RPC_ERROR_PLAYER_MISSING = 32", "bitfield RpcError.RPC_ERROR_OBJECT_MISSING = 64",
        "bitfield RpcError.RPC_ERROR_MAP_INCORRECT = 128", "bitfield RpcError.RPC_ERROR_MAX_ATTEMPTS = 256",
        "SceneLoadMode.SCENE_LOAD_AUTO = 0", "SceneLoadMode.SCENE_LOAD_CUSTOM = 1", "SimulationMode.SIMULATION_SHARED = 0",
        "SimulationMode.SIMULATION_CLIENT_SERVER = 1", "bitfield InputFlags.INPUT_FLAGS_NEW = 1",
        "bitfield InputFlags.INPUT_FLAGS_FIRST_SLICE = 2",
    };
    // These are taken out of what was seen before the comparison, so the check passes with or
    // without them.
    const char *const kDebuggerMethods[] = {"_on_debugger_message", "_get_monitor_bps_sent", "_get_monitor_bps_recv",
                                            "_get_monitor_sync_outbound_us", "_get_monitor_sync_inbound_us", "_get_monitor_service_us",
                                            "_get_monitor_update_total_us"};
    std::vector<std::string> methods_seen;
    for (const std::string &method : kestro_surface.methods) {
        bool debugger = false;
        for (const char *name : kDebuggerMethods) {
            // The opening parenthesis is part of the compared prefix, so a longer method name that
            // merely begins like one of these is not dropped.
            debugger = debugger || method.rfind(std::string(name) + "(", 0) == 0;
        }
        if (!debugger) {
            methods_seen.push_back(method);
        }
    }
    // Runs to the longer of the two lists, so a method too few and a method too many are both
    // named at the first difference. The bounds tests come before the comparison, so neither list
    // is read past its end.
    for (size_t i = 0; i < std::max(methods_seen.size(), kMethods.size()); ++i) {
        if (i >= methods_seen.size() || i >= kMethods.size() || methods_seen[i] != kMethods[i]) {
            return fail(("Kestro method " + std::to_string(i) + " is " + (i < methods_seen.size() ? methods_seen[i] : "missing") +
                         ", expected " + (i < kMethods.size() ? kMethods[i] : "none"))
                            .c_str());
        }
    }
    if (kestro_surface.signals != kSignals) {
        return fail("the singleton's signals differ from its table");
    }
    if (kestro_surface.constants != kConstants) {
        // Runs after the lists are known to differ, to name the first differing entry; the verdict
        // does not depend on it.
        for (size_t i = 0; i < std::max(kestro_surface.constants.size(), kConstants.size()); ++i) {
            const std::string seen = i < kestro_surface.constants.size() ? kestro_surface.constants[i] : "missing";
            const std::string expected = i < kConstants.size() ? kConstants[i] : "none";
            if (seen != expected) {
                std::fprintf(stderr, "kit host: constant %zu is %s, expected %s\n", i, seen.c_str(), expected.c_str());
                break;
            }
        }
        return fail("the singleton's constants differ from its table");
    }
    if (recorder.singletons_registered != std::vector<std::string>{"Kestro:Kestro"}) {
        return fail("the singleton \"Kestro\" was not registered");
    }

    // The editor also runs the editor level: the editor deliverable registers its tooling there and
    // hands the help its class reference; the template deliverable has nothing for it.
    const std::string file = argv[1];
    // Decided from the path as given, directories included. A renamed deliverable, or a folder
    // with ".editor." in its name, changes what the checks below expect.
    const bool editor = file.find(".editor.") != std::string::npos;
    record.initialize(record.userdata, GDEXTENSION_INITIALIZATION_EDITOR);
    const std::vector<std::pair<std::string, std::string>> editor_classes = {
        {"KestroReplicationEditor", "EditorDock"}, {"KestroNetworkDebugger", "EditorDebuggerPlugin"},
        {"KestroNetworkInspector", "VBoxContainer"}, {"KestroSettingsTooltips", "RefCounted"},
        {"KestroSchemaExporter", "RefCounted"}, {"KestroEditorPlugin", "EditorPlugin"},
    };
    // Zero for the template deliverable, which turns the checks below into proof that the editor
    // level registered nothing there.
    const size_t editor_count = editor ? editor_classes.size() : 0;
    if (recorder.registered.size() != expected.size() + editor_count) {
        return fail(("the editor level registered " + std::to_string(recorder.registered.size() - expected.size()) +
                     " classes").c_str());
    }
    for (size_t i = 0; i < editor_count; ++i) {
        // The classes of the scene level stay at the front of the list, so those of the editor
        // level start right after them.
        const ClassRecord &got = recorder.registered[expected.size() + i];
        // Kits older than the editor dock class put the same panel in a container.
        const bool parent_ok = got.parent == editor_classes[i].second ||
                               (i == 0 && got.parent == "VBoxContainer");
        if (got.name != editor_classes[i].first || !parent_ok) {
            return fail(("editor class " + std::to_string(i) + " is " + got.name + ":" + got.parent).c_str());
        }
        // Of the editor classes KestroSchemaExporter alone must be exposed. The flag is an integer
        // type, so it is made a bool before it is compared with one.
        if (bool(got.info.is_exposed) != (got.name == "KestroSchemaExporter")) {
            return fail(("editor class " + got.name + " is exposed wrongly").c_str());
        }
    }
    const std::vector<std::string> plugins = editor ? std::vector<std::string>{"KestroEditorPlugin"} : std::vector<std::string>{};
    if (recorder.plugins_added != plugins) {
        return fail("the editor plug-in was not handed to the editor as expected");
    }
    // The same sixteen classes as at the scene level, but in alphabetical order, which is the
    // order the documents must have in the class reference.
    const std::vector<std::string> documents = {
        "Kestro", "KestroAuthValues", "KestroClientProcessor", "KestroInterestArea", "KestroPlayer",
        "KestroReplicationConfig", "KestroReplicator", "KestroRoom", "KestroRoomListing", "KestroRoomOptions",
        "KestroRpcInfo", "KestroRpcResult", "KestroServerReplicator", "KestroSharedReplicator", "KestroSpawner",
        "KestroStateResetInfo",
    };
    if (recorder.help_documents != (editor ? documents : std::vector<std::string>{})) {
        return fail(("the editor help got " + std::to_string(recorder.help_documents.size()) + " class documents").c_str());
    }
    // Levels are undone in the reverse of the order in which they were started, the editor before
    // the scene, because the editor classes sit on top of the others.
    record.deinitialize(record.userdata, GDEXTENSION_INITIALIZATION_EDITOR);
    // The scene level is still up at this point, so the list of unregistered classes must hold
    // exactly as many as the editor level added.
    if (recorder.plugins_removed != plugins || recorder.unregistered.size() != editor_count) {
        return fail("the editor level was not undone");
    }
    record.deinitialize(record.userdata, GDEXTENSION_INITIALIZATION_SCENE);
    if (recorder.singletons_unregistered != std::vector<std::string>{"Kestro"}) {
        return fail("the singleton was not unregistered");
    }
    // Counts both levels together, since the list keeps growing across them. The number is
    // compared, not the names or their order.
    if (recorder.unregistered.size() != expected.size() + editor_count) {
        return fail("the classes were not all unregistered");
    }
    // Every object made through classdb_construct_object must have come back through
    // object_destroy by now, the singleton's included.
    if (recorder.objects_alive != 0) {
        return fail("the singleton's object was not destroyed");
    }
    // Checked last so that reports from the shutdown of both levels count too.
    if (!recorder.errors.empty()) {
        return fail("the engine was sent error reports");
    }
    // The method count is the unfiltered one, so it includes the debugger methods that were left
    // out of the comparison.
    std::printf("%s: %zu settings, %zu classes and the singleton registered in order through the binding kit (the "
                "singleton with %zu methods, %zu signals and %zu constants)%s, and removed again\n",
                argv[1], settings.size(), recorder.registered.size(), kestro_surface.methods.size(), kestro_surface.signals.size(),
                kestro_surface.constants.size(), editor ? " (the editor tooling and the class reference at the editor level)" : "");
    return 0;
}
