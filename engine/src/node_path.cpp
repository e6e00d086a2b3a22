/*
 * Splits the text of a node path into names and subnames and puts them back together. The
 * constructor fills one Parts list, names first and subnames after them, with name_count marking
 * the border; the getters, comparison and joining all index into that list. An empty text leaves
 * parts null.
 */
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot
{
namespace
{
// Read in place: only each part's own String is made.
template <typename Push>
void split_into(std::u32string_view p_text, char32_t p_separator, const Push &p_push)
{
    // Empty pieces are dropped, so "a//b" gives "a" and "b" and a leading '/' adds no name.
    size_t start = 0;
    while (start <= p_text.size()) {
        size_t end = p_text.find(p_separator, start);
        if (end == std::u32string_view::npos) {
            end = p_text.size();
        }
        if (end > start) {
            p_push(StringName(String(p_text.substr(start, end - start))));
        }
        start = end + 1;
    }
}
} // namespace

void NodePath::Parts::push(StringName &&p_part)
{
    // The first INLINE parts stay in the fixed array and later ones go to the vector, in push
    // order.
    if (count < INLINE) {
        first[count] = std::move(p_part);
    } else {
        rest.push_back(std::move(p_part));
    }
    ++count;
}

// "/root/A:position:x" is absolute, with its first colon at index 7. The part before it gives
// "root" and "A", the part after it "position" and "x".
NodePath::NodePath(const String &p_path)
{
    const std::u32string_view text = p_path.view();
    if (text.empty()) {
        return;
    }
    auto made = std::make_shared<Parts>();
    made->absolute = text[0] == U'/';
    const size_t colon = text.find(U':');
    const auto push = [&made](StringName &&p_part) { made->push(std::move(p_part)); };
    split_into(text.substr(0, colon), U'/', push);
    // Must be taken between the two splits, as it is the border: 2 names here in a list that ends
    // with 4 parts.
    made->name_count = made->count;
    if (colon != std::u32string_view::npos) {
        split_into(text.substr(colon + 1), U':', push);
    }
    parts = std::move(made);
}

StringName NodePath::get_name(int64_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, get_name_count(), StringName());
    return parts->at(static_cast<uint32_t>(p_index));
}

StringName NodePath::get_subname(int64_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, get_subname_count(), StringName());
    // With 2 names, subname 0 is part 2.
    return parts->at(parts->name_count + static_cast<uint32_t>(p_index));
}

bool NodePath::operator==(const NodePath &p_other) const
{
    if (parts == p_other.parts) {
        return true;
    }
    if (is_absolute() != p_other.is_absolute() || get_name_count() != p_other.get_name_count() ||
        get_subname_count() != p_other.get_subname_count()) {
        return false;
    }
    // Both counts already agree, so one loop over names and subnames compares like with like.
    const uint32_t count = parts ? parts->count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (parts->at(i) != p_other.parts->at(i)) {
            return false;
        }
    }
    return true;
}

// The parts from p_from to p_to, separated.
String NodePath::join(uint32_t p_from, uint32_t p_to, const char *p_separator) const
{
    String text;
    for (uint32_t i = p_from; i < p_to; ++i) {
        if (i > p_from) {
            text += p_separator;
        }
        text += parts->at(i).str();
    }
    return text;
}

StringName NodePath::get_concatenated_names() const
{
    return (is_absolute() ? String("/") : String()) + (parts ? join(0, parts->name_count, "/") : String());
}

StringName NodePath::get_concatenated_subnames() const { return parts ? join(parts->name_count, parts->count, ":") : String(); }

NodePath::operator String() const
{
    if (!parts) {
        return String();
    }
    String text = parts->absolute ? String("/") : String();
    text += join(0, parts->name_count, "/");
    for (uint32_t i = parts->name_count; i < parts->count; ++i) {
        // Each subname brings its own colon, and doubled separators in the source text are not
        // restored: "/root//A:x" comes back as "/root/A:x".
        text += String(":") + parts->at(i).str();
    }
    return text;
}
} // namespace godot
