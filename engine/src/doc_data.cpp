// The extension's class reference: registered once at load time, decompressed and handed to the
// editor help at the editor level, where tests read it.
#include "internal.hpp"

#include <kestro_standin/class_reference.hpp>

#include <godot_cpp/godot.hpp>

#include <cstdio>

#include <zlib.h>

namespace
{
// Holds bare pointers and copies nothing, so the registered hash and data must outlive every later
// load.
struct DocData {
    const char *hash = nullptr;
    int uncompressed_size = 0;
    int compressed_size = 0;
    const unsigned char *data = nullptr;
    bool valid() const { return hash && uncompressed_size > 0 && compressed_size > 0 && data; }
};
DocData &doc_data()
{
    // A function-local static is built on first use, so a registration object constructed during
    // static initialisation elsewhere finds it ready.
    static DocData d;
    return d;
}
std::string &loaded()
{
    static std::string text;
    return text;
}
} // namespace

namespace godot::internal
{
DocDataRegistration::DocDataRegistration(const char *p_hash, int p_uncompressed_size, int p_compressed_size,
                                         const unsigned char *p_data)
{
    // The first valid registration wins. An incomplete one does not count and is replaced by the
    // next.
    if (doc_data().valid()) {
        std::printf("ERROR: Attempting to register documentation data when we already have some - discarding.\n");
        return;
    }
    doc_data() = DocData{p_hash, p_uncompressed_size, p_compressed_size, p_data};
}
} // namespace godot::internal

namespace kestro_standin
{
bool class_reference_registered() { return doc_data().valid(); }
const std::string &class_reference() { return loaded(); }
int class_reference_compressed_size() { return doc_data().compressed_size; }
int class_reference_size() { return doc_data().uncompressed_size; }

namespace detail
{
void clear_class_reference() { loaded().clear(); }

void load_class_reference()
{
    // Clearing first means that missing data or a failed decompression leaves an empty text, not
    // that of an earlier load.
    loaded().clear();
    const DocData &d = doc_data();
    if (!d.valid()) {
        return;
    }
    std::string text(static_cast<size_t>(d.uncompressed_size), '\0');
    // zlib reads this as the room in the buffer and writes back the bytes produced, which the
    // resize below then uses.
    uLongf size = static_cast<uLongf>(text.size());
    if (uncompress(reinterpret_cast<Bytef *>(text.data()), &size, d.data, static_cast<uLong>(d.compressed_size)) != Z_OK) {
        std::printf("ERROR: The class reference does not decompress.\n");
        return;
    }
    text.resize(size);
    loaded() = std::move(text);
}
} // namespace detail
} // namespace kestro_standin
