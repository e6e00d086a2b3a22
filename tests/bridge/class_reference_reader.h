// The names a class reference document under doc_classes/ gives for one kind of element
// ("method", "member", "signal", "constant"), for tests that hold it against the bindings.
#pragma once

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace kestro_test
{
// Empty text when the document is missing.
inline std::string class_reference_text(const std::string &p_class)
{
    std::ifstream file(std::string(KESTRO_SOURCE_DIR) + "/doc_classes/" + p_class + ".xml");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::set<std::string> documented_names(const std::string &p_xml, const char *p_element)
{
    std::set<std::string> names;
    const std::regex pattern(std::string("<") + p_element + " name=\"([A-Za-z0-9_]+)\"");
    for (auto it = std::sregex_iterator(p_xml.begin(), p_xml.end(), pattern); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}
} // namespace kestro_test
