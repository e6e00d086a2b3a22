// Prints the class-reference skeleton of runtime classes from their bindings (methods with their
// arguments and defaults, members, signals, constants), for writing or completing a document in
// doc_classes/: kestro-doc-skeleton <class>...
#include "src/register_types.h"
#include "tests/editor/class_reference_defaults.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <cstdio>
#include <string>

using namespace godot;

namespace
{
// Copies the bytes out, because the buffer from utf8() is a temporary that ends with this
// statement.
std::string u(const String &p_text) { return p_text.utf8().get_data(); }

// Makes text fit for a double-quoted attribute. Each input character is looked at once, so the
// ampersand that starts an emitted entity is not escaped a second time.
std::string escape(const std::string &p_text)
{
    std::string out;
    for (char c : p_text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string type_name(Variant::Type p_type, const StringName &p_class = StringName())
{
    // NIL reads as void here. Where NIL means an untyped value, the callers for returns and
    // parameters write "Variant" themselves and don't ask this function.
    if (p_type == Variant::NIL) {
        return "void";
    }
    if (p_type == Variant::OBJECT) {
        return p_class.is_empty() ? "Object" : u(p_class.str());
    }
    return u(Variant::get_type_name(p_type));
}

// ` enum="Class.Enum"`, with ` is_bitfield="true"` for flags, or nothing.
std::string enum_attributes(const std::string &p_enum, bool p_bitfield)
{
    // The bitfield mark depends on the enumeration: with an empty name nothing is written,
    // whatever the flag says.
    return p_enum.empty() ? std::string() : " enum=\"" + p_enum + "\"" + (p_bitfield ? " is_bitfield=\"true\"" : "");
}

// Indented three tabs to sit inside a method or signal element, ready to be filled in by hand.
const char *kEmpty = "\t\t\t<description>\n\t\t\t</description>\n";

// A singleton's members are read from the live one; other classes are made afresh.
void print_class(const ClassDB::ClassInfo &p_info, Object *p_singleton)
{
    // The strings behind these c_str() pointers are temporaries that live until printf returns.
    // Storing the pointers in variables first would leave them dangling.
    std::printf("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<class name=\"%s\" inherits=\"%s\">\n", u(p_info.name.str()).c_str(),
                u(p_info.parent_name.str()).c_str());
    std::printf("\t<brief_description>\n\t</brief_description>\n\t<description>\n\t</description>\n\t<tutorials>\n\t</tutorials>\n");
    std::printf("\t<methods>\n");
    // method_order decides the order of the output and methods holds the bindings, so each name in
    // the first needs an entry in the second.
    for (const StringName &name : p_info.method_order) {
        const MethodBind &bind = *p_info.methods.at(name);
        std::printf("\t\t<method name=\"%s\"%s>\n", u(name.str()).c_str(),
                    bind.is_static ? " qualifiers=\"static\"" : (bind.is_const ? " qualifiers=\"const\"" : ""));
        // A method that returns a Variant has a return of type NIL, which the reference calls "Variant".
        const std::string returns =
            !bind.has_return ? std::string("void") : (bind.return_type == Variant::NIL ? std::string("Variant") : type_name(bind.return_type));
        std::printf("\t\t\t<return type=\"%s\"%s />\n", returns.c_str(),
                    enum_attributes(kestro_test::doc_enum(bind.return_type, bind.return_class_name), bind.return_is_bitfield).c_str());
        // Defaults belong to the last arguments. With five arguments and two defaults this is 3,
        // so argument 3 takes default 0 and argument 4 takes default 1. There must not be more
        // defaults than arguments, or the unsigned subtraction wraps.
        const size_t defaults_from = bind.argument_names.size() - bind.default_arguments.size();
        for (size_t i = 0; i < bind.argument_names.size(); ++i) {
            // The per-argument lists may be shorter than the list of names; an argument without a
            // recorded type is written as "Variant".
            const Variant::Type type = i < bind.argument_types.size() ? bind.argument_types[i] : Variant::NIL;
            std::string line = "\t\t\t<param index=\"" + std::to_string(i) + "\" name=\"" + u(bind.argument_names[i].str()) +
                               "\" type=\"" + (type == Variant::NIL ? std::string("Variant") : type_name(type)) + "\"";
            if (i < bind.argument_class_names.size()) {
                line += enum_attributes(kestro_test::doc_enum(type, bind.argument_class_names[i]),
                                        i < bind.argument_is_bitfield.size() && bind.argument_is_bitfield[i]);
            }
            if (i >= defaults_from) {
                // Escaped because default texts often hold quotes: a string default is itself
                // written in quotes.
                line += " default=\"" + escape(kestro_test::doc_default(bind.default_arguments[i - defaults_from])) + "\"";
            }
            std::printf("%s />\n", line.c_str());
        }
        std::printf("%s\t\t</method>\n", kEmpty);
    }
    std::printf("\t</methods>\n\t<members>\n");
    for (const ClassDB::PropertyRecord &record : p_info.properties) {
        // Groups, subgroups and categories are headings in the inspector and hold no value to
        // document.
        if (record.info.usage & (PROPERTY_USAGE_GROUP | PROPERTY_USAGE_SUBGROUP | PROPERTY_USAGE_CATEGORY)) {
            continue;
        }
        bool bitfield = false;
        const std::string enumeration = kestro_test::doc_member_enum(p_info.name, record, &bitfield);
        const std::optional<Variant> value = kestro_test::doc_member_default(p_info.name, record.info.name, p_singleton);
        // No value means the class could not be instantiated, and the attribute is left out. That
        // differs from a value of NIL, which is written as "null".
        const std::string fallback = value ? " default=\"" + escape(kestro_test::doc_default(*value)) + "\"" : std::string();
        std::printf("\t\t<member name=\"%s\" type=\"%s\" setter=\"%s\" getter=\"%s\"%s%s>\n\t\t</member>\n",
                    u(record.info.name.str()).c_str(), type_name(record.info.type, record.info.class_name).c_str(),
                    u(record.setter.str()).c_str(), u(record.getter.str()).c_str(), enum_attributes(enumeration, bitfield).c_str(),
                    fallback.c_str());
    }
    std::printf("\t</members>\n\t<signals>\n");
    for (const MethodInfo &signal : p_info.signals) {
        std::printf("\t\t<signal name=\"%s\">\n", u(signal.name.str()).c_str());
        for (size_t i = 0; i < signal.arguments.size(); ++i) {
            const PropertyInfo &argument = signal.arguments[i];
            const bool flagged = argument.usage & (PROPERTY_USAGE_CLASS_IS_ENUM | PROPERTY_USAGE_CLASS_IS_BITFIELD);
            // An object argument may name no class and give its resource type only in the hint;
            // the hint's text then serves as the type.
            const bool resource = argument.type == Variant::OBJECT && argument.class_name.is_empty() &&
                                  argument.hint == PROPERTY_HINT_RESOURCE_TYPE;
            std::printf("\t\t\t<param index=\"%zu\" name=\"%s\" type=\"%s\"%s />\n", i, u(argument.name.str()).c_str(),
                        resource ? u(argument.hint_string).c_str() : type_name(argument.type, argument.class_name).c_str(),
                        flagged ? enum_attributes(kestro_test::doc_enum(argument.type, argument.class_name),
                                                  argument.usage & PROPERTY_USAGE_CLASS_IS_BITFIELD)
                                      .c_str()
                                : "");
        }
        std::printf("%s\t\t</signal>\n", kEmpty);
    }
    std::printf("\t</signals>\n\t<constants>\n");
    for (const ClassDB::ConstantInfo &constant : p_info.constants) {
        // The cast matches the %lld format whichever type a 64-bit integer has on the platform.
        std::printf("\t\t<constant name=\"%s\" value=\"%lld\"%s%s>\n\t\t</constant>\n", u(constant.name.str()).c_str(),
                    static_cast<long long>(constant.value),
                    constant.enum_name.is_empty() ? "" : (" enum=\"" + u(constant.enum_name.str()) + "\"").c_str(),
                    constant.is_bitfield ? " is_bitfield=\"true\"" : "");
    }
    std::printf("\t</constants>\n</class>\n");
}
} // namespace

// Prints one skeleton per class named on the command line. An unknown class is reported on stderr,
// apart from the XML on stdout, and the remaining classes are still printed; the exit status is
// then 1. Without arguments nothing is printed and the status is 0.
int main(int argc, char **argv)
{
    kestro_standin::Host host;
    // Loading and starting come before the lookups below, which need the classes registered. The
    // host is stopped only after the last class is printed, since a singleton's members are read
    // from the live object.
    if (!host.load(&kestro_init)) {
        return 1;
    }
    host.start();
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(argv[i]);
        if (!info) {
            std::fprintf(stderr, "no class %s\n", argv[i]);
            status = 1;
            continue;
        }
        Engine *engine = Engine::get_singleton();
        // A null singleton makes print_class read the defaults from a new instance instead.
        print_class(*info, engine->has_singleton(argv[i]) ? engine->get_singleton(argv[i]) : nullptr);
    }
    host.stop();
    return status;
}
