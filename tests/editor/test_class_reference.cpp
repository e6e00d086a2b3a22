// The class reference the editor deliverable hands the editor help: sixteen documents in order,
// decompressed to the recorded size at the editor level, each describing its class's bindings.
#include "src/editor/kestro_editor_registration.h"
#include "src/register_types.h"
#include "tests/editor/class_reference_defaults.h"

#include <kestro_standin/class_reference.hpp>
#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace godot;

namespace
{
// Each class with its parent, in the order the documents come. The tests pair documents with
// entries by index, so a new class has to be inserted at its document's place, and the check on
// docs[6] below moves with it.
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

// Cuts the joined text at each XML declaration. A piece runs up to the next declaration and the
// last one to the end of the text. Anything before the first declaration is dropped, and a text
// without one gives an empty list.
std::vector<std::string> documents(const std::string &p_text)
{
    std::vector<std::string> out;
    size_t at = p_text.find("<?xml");
    while (at != std::string::npos) {
        // The search starts one past the current declaration; from the same position it would find
        // that one again and never advance.
        const size_t next = p_text.find("<?xml", at + 1);
        out.push_back(p_text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return out;
}

// Collects the names of all elements of one kind. The name has to be the first attribute and
// consist of letters, digits and underscores. The space in the pattern keeps "member" from
// matching the enclosing "members" element. As a set, the result says nothing about order or
// repeats.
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
    // The method has to be documented. If it is not, start is npos and substr throws, which is why
    // the caller looks the name up first. The closing quote in the search text keeps one method's
    // name from matching a longer name that begins with it.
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
    // The true option is what sets this host apart from the default one in AGameLoadsNone, where
    // the reference stays empty.
    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    const std::string &text = kestro_standin::class_reference();
    // Equal sizes show that the decompressed text has exactly the recorded length.
    ASSERT_EQ(text.size(), size_t(kestro_standin::class_reference_size()));
    EXPECT_LT(kestro_standin::class_reference_compressed_size(), kestro_standin::class_reference_size());
    const std::vector<std::string> docs = documents(text);
    // An assertion, not an expectation: the loop indexes kDocuments by document number and must
    // not run past its end.
    ASSERT_EQ(docs.size(), kDocuments.size());
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string &xml = docs[i];
        const std::string &name = kDocuments[i].first;
        SCOPED_TRACE(name);
        EXPECT_NE(xml.find("<class name=\"" + name + "\" inherits=\"" + kDocuments[i].second + "\""), std::string::npos);
        EXPECT_NE(xml.find("</class>"), std::string::npos);
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(StringName(name.c_str()));
        ASSERT_NE(info, nullptr);
        // The parent is checked twice, in the document's class tag and in the registered class, so
        // neither can drift from the table.
        EXPECT_EQ(u(info->parent_name), kDocuments[i].second);
        std::set<std::string> methods, members, signals, constants;
        for (const StringName &method : info->method_order) {
            methods.insert(u(method));
            std::vector<std::string> arguments;
            for (const StringName &argument : info->methods.at(method)->argument_names) {
                arguments.push_back(u(argument));
            }
            // Guards parameters(), which throws for a method the document lacks. Such a method is
            // still reported, by the set comparison after the loops.
            if (documented(xml, "method").count(u(method))) {
                // Compared as lists, so a swapped pair of parameters fails even though the names
                // are the same.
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
        // Set equality works in both directions: a bound name missing from the document fails, and
        // so does a documented name that is no longer bound.
        EXPECT_EQ(documented(xml, "method"), methods);
        EXPECT_EQ(documented(xml, "member"), members);
        EXPECT_EQ(documented(xml, "signal"), signals);
        EXPECT_EQ(documented(xml, "constant"), constants);
    }
    // Index 6 is KestroReplicator.
    EXPECT_NE(docs[6].find("keywords=\"network, replication, multiplayer, kestro\""), std::string::npos);
    host.stop();
}

// The attributes of one tag (the first `<p_element ...>` in p_xml that carries p_key="p_value"), their
// entities resolved; empty when there is no such tag.
std::map<std::string, std::string> tag_attributes(const std::string &p_xml, const std::string &p_element, const std::string &p_key,
                                                  const std::string &p_value)
{
    std::map<std::string, std::string> out;
    // The group takes everything up to the first '>', so values must carry that character as an
    // entity or the tag is cut short. The slash of a self-closing tag may end up in the group,
    // where the attribute pattern passes over it. A tag without attributes does not match.
    const std::regex tag("<" + p_element + "( [^>]*)/?>");
    const std::regex attribute("([a-z_]+)=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(p_xml.begin(), p_xml.end(), tag); it != std::sregex_iterator(); ++it) {
        const std::string body = (*it)[1];
        std::map<std::string, std::string> found;
        for (auto a = std::sregex_iterator(body.begin(), body.end(), attribute); a != std::sregex_iterator(); ++a) {
            std::string value = (*a)[2];
            // The ampersand entity comes last in the list. Resolved first, an escaped ampersand
            // followed by the letters lt and a semicolon would turn into a less-than sign instead
            // of staying the text of an entity.
            for (const auto &[entity, text] : std::vector<std::pair<std::string, std::string>>{
                     {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&amp;", "&"}}) {
                // Continues after the inserted character, so a resolved ampersand is not read
                // again as the start of another entity.
                for (size_t at = value.find(entity); at != std::string::npos; at = value.find(entity, at + text.size())) {
                    value.replace(at, entity.size(), text);
                }
            }
            found[(*a)[1]] = value;
        }
        // An empty key accepts the first tag of that element. With a key, the lookup adds an empty
        // entry when the tag lacks it; that does no harm, because a mismatch discards the map, as
        // long as callers ask for a value that is not empty.
        if (p_key.empty() || found[p_key] == p_value) {
            return found;
        }
    }
    return out;
}

// The body of one method or signal element.
std::string element_body(const std::string &p_xml, const std::string &p_element, const std::string &p_name)
{
    // Narrowing to one element matters because parameter indexes start again at 0 in each method
    // and signal. An unknown name gives an empty text, in which no tag is found, so
    // expect_attributes then reports the missing tag.
    const size_t start = p_xml.find("<" + p_element + " name=\"" + p_name + "\"");
    if (start == std::string::npos) {
        return std::string();
    }
    return p_xml.substr(start, p_xml.find("</" + p_element + ">", start) - start);
}

// What one tag should say beside its name: enum=, is_bitfield= and default= when they apply, type=
// for an object of a known class.
struct Expected {
    // Empty means the tag must not have an enum attribute at all.
    std::string enumeration;
    bool bitfield = false;
    // Without a value the tag must not have a default attribute; this differs from a default that
    // is an empty text.
    std::optional<std::string> fallback;
    // Empty means the type is not checked.
    std::string object_class;
};

// Compares one tag with what the bindings call for. Both sides are optionals, so an attribute that
// should be absent fails just as a wrong or missing one does. The assertion on an empty tag leaves
// only this function, and the caller goes on to its next tag.
void expect_attributes(const std::map<std::string, std::string> &p_tag, const Expected &p_expected, const std::string &p_where)
{
    SCOPED_TRACE(p_where);
    ASSERT_FALSE(p_tag.empty()) << "no tag";
    const auto value = [&](const char *p_key) -> std::optional<std::string> {
        const auto found = p_tag.find(p_key);
        return found == p_tag.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(value("enum"), p_expected.enumeration.empty() ? std::nullopt : std::optional<std::string>(p_expected.enumeration));
    EXPECT_EQ(value("is_bitfield"), p_expected.bitfield ? std::optional<std::string>("true") : std::nullopt);
    EXPECT_EQ(value("default"), p_expected.fallback);
    if (!p_expected.object_class.empty()) {
        EXPECT_EQ(value("type"), p_expected.object_class);
    }
}

// The texts the engine's reference writes for defaults, as its own documents show them.
TEST(ClassReference, DefaultTextsAreWrittenAsTheEngineWritesThem)
{
    // Declared before the values below, so it is destroyed after them.
    kestro_standin::Host host;
    // The floats cover each path of doc_float. 0.15f is exactly a float, so its short float text
    // is used and not the long digits of the widened double; 0.075 is not, so it is written as a
    // double. 1e-05 has an exponent and gets no ".0", and -0.0 loses its sign before the suffix is
    // added. Vector2 components take no suffix, hence "1" beside "2.5".
    const std::vector<std::pair<Variant, std::string>> cases = {
        {Variant(), "null"},
        {Variant(true), "true"},
        {Variant(-1), "-1"},
        {Variant(5.0), "5.0"},
        {Variant(0.15f), "0.15"},
        {Variant(0.075), "0.075"},
        {Variant(1e-05), "1e-05"},
        {Variant(-0.0), "0.0"},
        {Variant(String("")), "\"\""},
        {Variant(String("say \"hi\"")), "\"say \\\"hi\\\"\""},
        {Variant(StringName("idle")), "&\"idle\""},
        {Variant(NodePath("..")), "NodePath(\"..\")"},
        {Variant(Vector2(1, 2.5)), "Vector2(1, 2.5)"},
        {Variant(static_cast<Object *>(nullptr)), "null"},
        {Variant(Callable()), "Callable()"},
        {Variant(Array()), "[]"},
        {Variant(Dictionary()), "{}"},
        {Variant(PackedStringArray()), "PackedStringArray()"},
    };
    for (const auto &[value, text] : cases) {
        EXPECT_EQ(kestro_test::doc_default(value), text) << text;
    }
    // Elements go through doc_default in turn, so the string keeps its quotes inside the brackets
    // while the number has none.
    Array mixed;
    mixed.push_back(1);
    mixed.push_back("a");
    EXPECT_EQ(kestro_test::doc_default(mixed), "[1, \"a\"]");
    PackedStringArray names;
    names.push_back("a");
    names.push_back("b");
    EXPECT_EQ(kestro_test::doc_default(names), "PackedStringArray(\"a\", \"b\")");
    // Vector3 has no case of its own in doc_default and falls through to the text that names the
    // type.
    EXPECT_EQ(kestro_test::doc_default(Variant(Vector3())), "<type Vector3>");
}

// Every member's default is what a fresh instance answers, every enumeration-typed member, argument
// and return names its enumeration, every argument default is the bound one, and objects carry
// their class: the editor's help shows these, and the engine's own reference writes them alike.
TEST(ClassReference, DefaultsEnumsAndClassesAgreeWithTheBindings)
{
    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    const std::vector<std::string> docs = documents(kestro_standin::class_reference());
    ASSERT_EQ(docs.size(), kDocuments.size());
    Engine *engine = Engine::get_singleton();
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string &xml = docs[i];
        const std::string &name = kDocuments[i].first;
        SCOPED_TRACE(name);
        const StringName class_name(name.c_str());
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(class_name);
        ASSERT_NE(info, nullptr);
        // For a singleton the live object answers for the defaults, so nothing in this test may
        // change its properties before they are read. With null, each default comes from a new
        // instance.
        Object *singleton = engine->has_singleton(class_name) ? engine->get_singleton(class_name) : nullptr;
        for (const auto &record : info->properties) {
            if (record.info.usage & (PROPERTY_USAGE_GROUP | PROPERTY_USAGE_SUBGROUP | PROPERTY_USAGE_CATEGORY)) {
                continue;
            }
            Expected expected;
            expected.enumeration = kestro_test::doc_member_enum(class_name, record, &expected.bitfield);
            // If the class cannot be instantiated, fallback stays unset and the member is then
            // expected to have no default attribute.
            if (const std::optional<Variant> value = kestro_test::doc_member_default(class_name, record.info.name, singleton)) {
                expected.fallback = kestro_test::doc_default(*value);
            }
            const MethodBind *getter = ClassDB::find_method(class_name, record.getter);
            // The class comes from the getter's return, not from the property record. When the
            // getter names none, the type is left unchecked.
            if (record.info.type == Variant::OBJECT && getter && !getter->return_class_name.is_empty()) {
                expected.object_class = u(getter->return_class_name);
            }
            expect_attributes(tag_attributes(xml, "member", "name", u(record.info.name)), expected, "member " + u(record.info.name));
        }
        // An inherited member whose default this class changes is listed again, as overriding.
        if (const ClassDB::ClassInfo *parent = ClassDB::get_class_info(info->parent_name); parent && parent->is_extension) {
            for (const auto &record : parent->properties) {
                // A property the class registers itself was already checked by the loop above, so
                // only those that come purely from the parent are considered here.
                const bool own = std::any_of(info->properties.begin(), info->properties.end(),
                                             [&](const auto &p_own) { return p_own.info.name == record.info.name; });
                if (own || (record.info.usage & (PROPERTY_USAGE_GROUP | PROPERTY_USAGE_SUBGROUP | PROPERTY_USAGE_CATEGORY))) {
                    continue;
                }
                // Both classes are instantiated and the same property read from each. The written
                // texts are compared, not the Variants, since the text is what the document shows.
                const auto mine = kestro_test::doc_member_default(class_name, record.info.name);
                const auto theirs = kestro_test::doc_member_default(info->parent_name, record.info.name);
                if (mine && theirs && kestro_test::doc_default(*mine) != kestro_test::doc_default(*theirs)) {
                    const auto tag = tag_attributes(xml, "member", "name", u(record.info.name));
                    // A member that is not listed yields an empty map and so an empty text, which
                    // differs from the parent's name and fails.
                    EXPECT_EQ(tag.count("overrides") ? tag.at("overrides") : std::string(), u(info->parent_name)) << u(record.info.name);
                }
            }
        }
        for (const StringName &method : info->method_order) {
            const MethodBind &bind = *info->methods.at(method);
            const std::string body = element_body(xml, "method", u(method));
            Expected returns;
            returns.enumeration = kestro_test::doc_enum(bind.return_type, bind.return_class_name);
            returns.bitfield = bind.return_is_bitfield;
            if (bind.return_type == Variant::OBJECT && !bind.return_class_name.is_empty()) {
                returns.object_class = u(bind.return_class_name);
            }
            // The empty key takes the method's first return tag. Each bound method needs one, even
            // when it returns nothing, because an empty map fails in expect_attributes.
            expect_attributes(tag_attributes(body, "return", "", ""), returns, u(method) + " return");
            // Defaults line up with the end of the argument list: three arguments and one default
            // give 2, so only the last argument is expected to show one.
            const size_t defaults_from = bind.argument_names.size() - bind.default_arguments.size();
            for (size_t a = 0; a < bind.argument_names.size(); ++a) {
                Expected argument;
                // The type, class and bitfield lists may be shorter than the names. A missing
                // entry counts as NIL, no class or no flag, which leads to no enumeration being
                // expected.
                const Variant::Type type = a < bind.argument_types.size() ? bind.argument_types[a] : Variant::NIL;
                const StringName argument_class = a < bind.argument_class_names.size() ? bind.argument_class_names[a] : StringName();
                argument.enumeration = kestro_test::doc_enum(type, argument_class);
                argument.bitfield = a < bind.argument_is_bitfield.size() && bind.argument_is_bitfield[a];
                if (a >= defaults_from) {
                    argument.fallback = kestro_test::doc_default(bind.default_arguments[a - defaults_from]);
                }
                if (type == Variant::OBJECT && !argument_class.is_empty()) {
                    argument.object_class = u(argument_class);
                }
                // Parameters are found by their index attribute, so a wrong or skipped index shows
                // up as a missing tag.
                expect_attributes(tag_attributes(body, "param", "index", std::to_string(a)), argument,
                                  u(method) + " argument " + std::to_string(a));
            }
        }
        for (const MethodInfo &signal : info->signals) {
            const std::string body = element_body(xml, "signal", u(signal.name));
            for (size_t a = 0; a < signal.arguments.size(); ++a) {
                const PropertyInfo &argument = signal.arguments[a];
                // The fallback is left unset for signals, so a default attribute on a signal's
                // parameter fails.
                Expected expected;
                // Signals describe their arguments with usage flags instead of the separate lists
                // a method binding has, so the enumeration is only looked up when one of the two
                // flags is set.
                if (argument.usage & (PROPERTY_USAGE_CLASS_IS_ENUM | PROPERTY_USAGE_CLASS_IS_BITFIELD)) {
                    expected.enumeration = kestro_test::doc_enum(argument.type, argument.class_name);
                    expected.bitfield = argument.usage & PROPERTY_USAGE_CLASS_IS_BITFIELD;
                }
                // An object argument names its class, or the resource type its hint gives.
                if (argument.type == Variant::OBJECT && !argument.class_name.is_empty()) {
                    expected.object_class = u(argument.class_name);
                } else if (argument.type == Variant::OBJECT && argument.hint == PROPERTY_HINT_RESOURCE_TYPE) {
                    expected.object_class = kestro_test::doc_utf8(argument.hint_string);
                }
                expect_attributes(tag_attributes(body, "param", "index", std::to_string(a)), expected,
                                  u(signal.name) + " argument " + std::to_string(a));
            }
        }
    }
    host.stop();
}

TEST(ClassReference, AGameLoadsNone)
{
    // The same load and start as in the other tests but with default options, so the empty text
    // comes from the options and not from a host that was never started.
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
    // Anchored at the start, because it is tried on the text beginning at an ampersand. Only the
    // five named entities and numeric references pass.
    static const std::regex entity("^&(quot|amp|lt|gt|apos|#[0-9]+|#x[0-9A-Fa-f]+);");
    const auto bad_ampersand = [](const std::string &p_text) {
        for (size_t at = p_text.find('&'); at != std::string::npos; at = p_text.find('&', at + 1)) {
            // Twelve characters are enough for the longest hexadecimal reference to a code point,
            // which takes ten with its ampersand and semicolon. A reference padded beyond twelve
            // would be reported as a fault.
            if (!std::regex_search(p_text.substr(at, 12), entity)) {
                return true;
            }
        }
        return false;
    };
    const auto name_char = [](char p_c) {
        // isalnum is undefined for negative values, and bytes of UTF-8 text can be negative as
        // plain char, hence the cast.
        return std::isalnum(static_cast<unsigned char>(p_c)) || p_c == '_' || p_c == '-' || p_c == '.' || p_c == ':';
    };
    // Names of the elements still open, innermost last. A closing tag may only remove the last
    // one.
    std::vector<std::string> open;
    int roots = 0;
    size_t at = 0;
    // Each pass checks the text before the next '<' and then consumes one whole tag, leaving the
    // position just behind it.
    while (at < p_xml.size()) {
        const size_t lt = p_xml.find('<', at);
        const std::string text = p_xml.substr(at, lt == std::string::npos ? std::string::npos : lt - at);
        // Checked before the loop can end, so that text after the last tag is covered too.
        if (bad_ampersand(text)) {
            return "a bare '&' in the text near: " + text.substr(0, 60);
        }
        if (lt == std::string::npos) {
            break;
        }
        if (p_xml.compare(lt, 2, "<?") == 0) {
            const size_t end = p_xml.find("?>", lt);
            // Accepted only at offset 0, so even a blank line in front of the declaration is a
            // fault.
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
        // Catches a bare less-than sign in text, as in "1 < 2", where a space follows. Comments
        // and CDATA sections end up here as well, since '!' is not a name character, so documents
        // can't use them.
        if (name.empty()) {
            return "a '<' that starts no tag at offset " + std::to_string(lt);
        }
        if (closing) {
            while (i < p_xml.size() && std::isspace(static_cast<unsigned char>(p_xml[i]))) {
                ++i;
            }
            // Covers a cut-off tag, a closing tag with nothing open, and elements that overlap
            // instead of nesting. The stack is tested for emptiness before its last name is read.
            if (i >= p_xml.size() || p_xml[i] != '>' || open.empty() || open.back() != name) {
                return "</" + name + "> closes " + (open.empty() ? std::string("nothing") : "<" + open.back() + ">");
            }
            open.pop_back();
            at = i + 1;
            continue;
        }
        bool self_closing = false;
        // Reads one attribute per round and leaves at the end of the tag or by returning a fault.
        // A slash without '>' behind it is no name character and is reported as a malformed
        // attribute.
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
            // Stricter than XML itself: the equals sign must follow the name directly, and only
            // double quotes are accepted.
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
            // This is how a raw quote inside a value is noticed. In x="NodePath("..")" the value
            // seems to end after the opening bracket, and the dot that follows is neither space
            // nor the end of the tag.
            if (i < p_xml.size() && !std::isspace(static_cast<unsigned char>(p_xml[i])) && p_xml[i] != '>' && p_xml[i] != '/') {
                return "text after the value of " + attribute + " in <" + name + "> (an unescaped quote?)";
            }
        }
        // Counted before the push, while an empty stack still means that this element is at the
        // top level. A self-closing root counts too.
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
    // A text without tags has no root and fails here, as do two elements side by side.
    return roots == 1 ? std::string() : "not exactly one root element";
}

TEST(ClassReference, EveryDocumentIsWellFormedXml)
{
    // The checker itself, on the faults a hand-written document can have.
    EXPECT_EQ(xml_fault("<?xml version=\"1.0\" ?>\n<a x=\"NodePath(&quot;..&quot;)\">[b]&lt;&amp;[/b]<b /></a>\n"), "");
    // In order: a raw quote in a value, a bare ampersand, overlapping elements, an element left
    // open, two roots, a less-than sign in a value and one in text. Each has to yield some
    // message; the wording is not checked.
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
        // Comparing with an empty text makes a failure print the fault itself. As an expectation
        // it lets the remaining documents be checked after one fails.
        EXPECT_EQ(xml_fault(docs[i]), "") << kDocuments[i].first;
    }
    host.stop();
}

} // namespace
