// The class reference the editor deliverable hands the editor help: sixteen documents in order,
// decompressed to the recorded size at the editor level, each describing its class's bindings.
#include "src/editor/kestro_editor_registration.h"
#include "src/register_types.h"

#include <kestro_standin/class_reference.hpp>
#include <kestro_standin/host.hpp>

#include <godot_cpp/core/class_db.hpp>

#include <gtest/gtest.h>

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
} // namespace
