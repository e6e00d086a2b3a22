#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot
{
namespace
{
void split_into(const std::u32string &p_text, char32_t p_separator, std::vector<StringName> &r_parts)
{
    size_t start = 0;
    while (start <= p_text.size()) {
        size_t end = p_text.find(p_separator, start);
        if (end == std::u32string::npos) {
            end = p_text.size();
        }
        if (end > start) {
            r_parts.emplace_back(String(p_text.substr(start, end - start)));
        }
        start = end + 1;
    }
}

String join(const std::vector<StringName> &p_parts, const char *p_separator)
{
    String text;
    for (size_t i = 0; i < p_parts.size(); ++i) {
        if (i > 0) {
            text += p_separator;
        }
        text += p_parts[i].str();
    }
    return text;
}
} // namespace

NodePath::NodePath(const String &p_path)
{
    const std::u32string &text = p_path.u32();
    if (text.empty()) {
        return;
    }
    absolute = text[0] == U'/';
    const size_t colon = text.find(U':');
    split_into(text.substr(0, colon), U'/', names);
    if (colon != std::u32string::npos) {
        split_into(text.substr(colon + 1), U':', subnames);
    }
}

StringName NodePath::get_name(int64_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, static_cast<int64_t>(names.size()), StringName());
    return names[static_cast<size_t>(p_index)];
}

StringName NodePath::get_subname(int64_t p_index) const
{
    ERR_FAIL_INDEX_V(p_index, static_cast<int64_t>(subnames.size()), StringName());
    return subnames[static_cast<size_t>(p_index)];
}

StringName NodePath::get_concatenated_names() const { return (absolute ? String("/") : String()) + join(names, "/"); }

StringName NodePath::get_concatenated_subnames() const { return join(subnames, ":"); }

NodePath::operator String() const
{
    String text = absolute ? String("/") : String();
    text += join(names, "/");
    for (const StringName &subname : subnames) {
        text += String(":") + subname.str();
    }
    return text;
}
} // namespace godot
