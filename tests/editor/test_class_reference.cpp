// The class reference the editor deliverable hands the editor help: sixteen documents in order,
// decompressed to the recorded size at the editor level, each describing its class's bindings.
#include "src/editor/kestro_editor_registration.h"
#include "src/register_types.h"

#include <kestro_standin/class_reference.hpp>
#include <kestro_standin/host.hpp>

#include <godot_cpp/core/class_db.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace godot;

namespace
{
const std::vector<std::pair<std::string, std::string>> kDocuments = {
    {"Kestro", "Object"},
    {"KestroAuthValues", "RefCounted"},
    {"KestroClientProcessor", "Node"},
    {"KestroInterestArea", "Node"},
    {"KestroPlayer", "RefCounted"},
    {"KestroReplicationConfig", "Resource"},
    {"KestroReplicator", "Node"},
    {"KestroRoom", "RefCounted"},
    {"KestroRoomListing", "RefCounted"},
    {"KestroRoomOptions", "RefCounted"},
    {"KestroRpcInfo", "RefCounted"},
    {"KestroRpcResult", "RefCounted"},
    {"KestroServerReplicator", "KestroReplicator"},
    {"KestroSharedReplicator", "KestroReplicator"},
    {"KestroSpawner", "Node"},
    {"KestroStateResetInfo", "RefCounted"},
};

std::string u(const StringName &p_name) { return p_name.str().utf8().get_data(); }

std::vector<std::string> documents(const std::string &p_text)
{
    std::vector<std::string> out;
    size_t at = p_text.find("<?xml");
    while (at != std::string::npos) {
        const size_t next = p_text.find("<?xml", at + 1);
        out.push_back(p_text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return out;
}

std::set<std::string> documented(const std::string &p_xml, const char *p_element)
{
    std::set<std::string> names;
    const std::regex pattern(std::string("<") + p_element + " name=\"([A-Za-z0-9_]+)\"");
    for (auto it = std::sregex_iterator(p_xml.begin(), p_xml.end(), pattern); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// The parameter names of one documented method, in order.
std::vector<std::string> parameters(const std::string &p_xml, const std::string &p_method)
{
    std::vector<std::string> names;
    const size_t start = p_xml.find("<method name=\"" + p_method + "\"");
    const size_t end = p_xml.find("</method>", start);
    const std::string body = p_xml.substr(start, end - start);
    const std::regex pattern("<param index=\"[0-9]+\" name=\"([A-Za-z0-9_]+)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

TEST(ClassReference, TheEditorLoadsSixteenDocumentsMatchingTheBindings)
{
    ASSERT_TRUE(kestro_editor_level_linked());
    ASSERT_TRUE(kestro_standin::class_reference_registered());
    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    const std::string &text = kestro_standin::class_reference();
    ASSERT_EQ(text.size(), size_t(kestro_standin::class_reference_size()));
    EXPECT_LT(kestro_standin::class_reference_compressed_size(), kestro_standin::class_reference_size());
    const std::vector<std::string> docs = documents(text);
    ASSERT_EQ(docs.size(), kDocuments.size());
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string &xml = docs[i];
        const std::string &name = kDocuments[i].first;
        SCOPED_TRACE(name);
        EXPECT_NE(xml.find("<class name=\"" + name + "\" inherits=\"" + kDocuments[i].second + "\""), std::string::npos);
        EXPECT_NE(xml.find("</class>"), std::string::npos);
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(StringName(name.c_str()));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(u(info->parent_name), kDocuments[i].second);
        std::set<std::string> methods, members, signals, constants;
        for (const StringName &method : info->method_order) {
            methods.insert(u(method));
            std::vector<std::string> arguments;
            for (const StringName &argument : info->methods.at(method)->argument_names) {
                arguments.push_back(u(argument));
            }
            if (documented(xml, "method").count(u(method))) {
                EXPECT_EQ(parameters(xml, u(method)), arguments) << u(method);
            }
        }
        for (const auto &record : info->properties) {
            // Groups and categories only arrange the inspector.
            if (!(record.info.usage & (PROPERTY_USAGE_GROUP | PROPERTY_USAGE_SUBGROUP | PROPERTY_USAGE_CATEGORY))) {
                members.insert(u(record.info.name));
            }
        }
        for (const MethodInfo &signal : info->signals) {
            signals.insert(u(signal.name));
        }
        for (const auto &constant : info->constants) {
            constants.insert(u(constant.name));
        }
        EXPECT_EQ(documented(xml, "method"), methods);
        EXPECT_EQ(documented(xml, "member"), members);
        EXPECT_EQ(documented(xml, "signal"), signals);
        EXPECT_EQ(documented(xml, "constant"), constants);
    }
    EXPECT_NE(docs[6].find("keywords=\"network, replication, multiplayer, kestro\""), std::string::npos);
    host.stop();
}

TEST(ClassReference, AGameLoadsNone)
{
    kestro_standin::Host host;
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    EXPECT_TRUE(kestro_standin::class_reference().empty());
    host.stop();
}
// The editor help reads each document with a real XML reader: every element closes in order,
// attribute values are quoted without a raw quote, '<' or '&' inside, and text carries '&' only
// as an entity reference. Returns the first fault, or an empty text.
std::string xml_fault(const std::string &p_xml)
{
    static const std::regex entity("^&(quot|amp|lt|gt|apos|#[0-9]+|#x[0-9A-Fa-f]+);");
    const auto bad_ampersand = [](const std::string &p_text) {
        for (size_t at = p_text.find('&'); at != std::string::npos; at = p_text.find('&', at + 1)) {
            if (!std::regex_search(p_text.substr(at, 12), entity)) {
                return true;
            }
        }
        return false;
    };
    const auto name_char = [](char p_c) {
        return std::isalnum(static_cast<unsigned char>(p_c)) || p_c == '_' || p_c == '-' || p_c == '.' || p_c == ':';
    };
    std::vector<std::string> open;
    int roots = 0;
    size_t at = 0;
    while (at < p_xml.size()) {
        const size_t lt = p_xml.find('<', at);
        const std::string text = p_xml.substr(at, lt == std::string::npos ? std::string::npos : lt - at);
        if (bad_ampersand(text)) {
            return "a bare '&' in the text near: " + text.substr(0, 60);
        }
        if (lt == std::string::npos) {
            break;
        }
        if (p_xml.compare(lt, 2, "<?") == 0) {
            const size_t end = p_xml.find("?>", lt);
            if (end == std::string::npos || lt != 0) {
                return "a declaration that is not the first thing";
            }
            at = end + 2;
            continue;
        }
        const bool closing = p_xml.compare(lt, 2, "</") == 0;
        size_t i = lt + (closing ? 2 : 1);
        const size_t name_start = i;
        while (i < p_xml.size() && name_char(p_xml[i])) {
            ++i;
        }
        const std::string name = p_xml.substr(name_start, i - name_start);
        if (name.empty()) {
            return "a '<' that starts no tag at offset " + std::to_string(lt);
        }
        if (closing) {
            while (i < p_xml.size() && std::isspace(static_cast<unsigned char>(p_xml[i]))) {
                ++i;
            }
            if (i >= p_xml.size() || p_xml[i] != '>' || open.empty() || open.back() != name) {
                return "</" + name + "> closes " + (open.empty() ? std::string("nothing") : "<" + open.back() + ">");
            }
            open.pop_back();
            at = i + 1;
            continue;
        }
        bool self_closing = false;
        for (;;) {
            while (i < p_xml.size() && std::isspace(static_cast<unsigned char>(p_xml[i]))) {
                ++i;
            }
            if (i >= p_xml.size()) {
                return "<" + name + " is not closed";
            }
            if (p_xml.compare(i, 2, "/>") == 0) {
                self_closing = true;
                i += 2;
                break;
            }
            if (p_xml[i] == '>') {
                ++i;
                break;
            }
            const size_t attribute_start = i;
            while (i < p_xml.size() && name_char(p_xml[i])) {
                ++i;
            }
            const std::string attribute = p_xml.substr(attribute_start, i - attribute_start);
            if (attribute.empty() || p_xml.compare(i, 2, "=\"") != 0) {
                return "a malformed attribute in <" + name + "> at offset " + std::to_string(i);
            }
            const size_t value_end = p_xml.find('"', i + 2);
            if (value_end == std::string::npos) {
                return "an unterminated value of " + attribute + " in <" + name + ">";
            }
            const std::string value = p_xml.substr(i + 2, value_end - i - 2);
            if (value.find('<') != std::string::npos || bad_ampersand(value)) {
                return "a raw '<' or '&' in " + attribute + " of <" + name + ">";
            }
            i = value_end + 1;
            if (i < p_xml.size() && !std::isspace(static_cast<unsigned char>(p_xml[i])) && p_xml[i] != '>' && p_xml[i] != '/') {
                return "text after the value of " + attribute + " in <" + name + "> (an unescaped quote?)";
            }
        }
        if (open.empty()) {
            ++roots;
        }
        if (!self_closing) {
            open.push_back(name);
        }
        at = i;
    }
    if (!open.empty()) {
        return "<" + open.back() + "> is never closed";
    }
    return roots == 1 ? std::string() : "not exactly one root element";
}

TEST(ClassReference, EveryDocumentIsWellFormedXml)
{
    // The checker itself, on the faults a hand-written document can have.
    EXPECT_EQ(xml_fault("<?xml version=\"1.0\" ?>\n<a x=\"NodePath(&quot;..&quot;)\">[b]&lt;&amp;[/b]<b /></a>\n"), "");
    for (const char *broken : {"<a x=\"NodePath(\"..\")\"></a>", "<a>R&D</a>", "<a><b></a></b>", "<a>", "<a></a><a></a>",
                               "<a x=\"<\"></a>", "<a>1 < 2</a>"}) {
        EXPECT_NE(xml_fault(broken), "") << broken;
    }

    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    const std::vector<std::string> docs = documents(kestro_standin::class_reference());
    ASSERT_EQ(docs.size(), kDocuments.size());
    for (size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(xml_fault(docs[i]), "") << kDocuments[i].first;
    }
    host.stop();
}

} // namespace
