// Kestro demo: builds the foundation's values and containers and prints their text forms.

#include <cstdio>

#include "common/Common.h"
#include "common/JString.h"

using namespace Quarnel::Common;

namespace
{
    // Prints every logger line on its own line of standard output.
    class ConsoleListener : public BaseListener
    {
    public:
        void debugReturn(int, JString const& line) override { std::printf("%s\n", line.UTF8Representation().cstr()); }
    };

    // An application value carried as custom type 42: a colour with a name.
    class Colour : public CustomType<Colour, 42>
    {
    public:
        Colour() = default;
        Colour(unsigned char r, unsigned char g, unsigned char b, JString name) : r(r), g(g), b(b), name(name) {}

        using ToString::toString;
        JString& toString(JString& retStr, bool = false) const override
        {
            JString red, green, blue;
            red = r;
            green = g;
            blue = b;
            return retStr +=
                   name + JString(L" rgb(") + red + JString(L", ") + green + JString(L", ") + blue + JString(L")");
        }
        bool compare(CustomTypeBase const& other) const override
        {
            if (other.getTypeCode() != getTypeCode())
                return false;
            Colour const& c = static_cast<Colour const&>(other);
            return c.r == r && c.g == g && c.b == b && c.name == name;
        }
        void duplicate(CustomTypeBase* target) const override
        {
            if (target != this)
                *static_cast<Colour*>(target) = *this;
        }
        void deserialize(unsigned char const* data, short length) override
        {
            if (!data || length < 3)
                return;
            r = data[0];
            g = data[1];
            b = data[2];
            name.setFromUTF8Characters(reinterpret_cast<char const*>(data + 3), static_cast<unsigned int>(length - 3));
        }
        short serialize(unsigned char* buffer) const override
        {
            UTF8String text = name.UTF8Representation();
            if (buffer)
            {
                buffer[0] = r;
                buffer[1] = g;
                buffer[2] = b;
                for (unsigned int i = 0; i < text.size(); ++i)
                    buffer[3 + i] = static_cast<unsigned char>(text.cstr()[i]);
            }
            return static_cast<short>(3 + text.size());
        }

    private:
        unsigned char r = 0, g = 0, b = 0;
        JString name;
    };

    void show(char const* label, ToString const& value)
    {
        std::printf("%s\n  toString():      %s\n  toString(true):  %s\n", label,
                    value.toString(false).UTF8Representation().cstr(),
                    value.toString(true).UTF8Representation().cstr());
    }
} // namespace

int main()
{
    ConsoleListener console;
    Base::mLogger.setListener(console);
    Base::mLogger.setDebugOutputLevel(DebugLevel::INFO);
    Colour::constructClass();

    show("int", ValueObject<int>(42));
    show("double", ValueObject<double>(3.25));
    show("bool", ValueObject<bool>(true));
    show("string", ValueObject<JString>(JString(L"grüße")));
    show("null", Object());

    int cells[2][3] = {{1, 2, 3}, {4, 5, 6}};
    int const* rows[2] = {cells[0], cells[1]};
    int sizes[2] = {2, 3};
    Object matrix(rows, TypeCode::INTEGER, 0, 2u, sizes, true);
    show("int[2][3]", matrix);

    Colour teal(0, 128, 128, JString(L"teal"));
    ValueObject<Colour> colour(teal);
    show("custom type 42", colour);

    Hashtable properties;
    properties.put(L"name", ValueObject<JString>(JString(L"lobby")));
    properties.put(static_cast<unsigned char>(7), ValueObject<int>(3));
    properties.put(L"grid", matrix);
    show("Hashtable", properties);

    Dictionary<unsigned char, Object> parameters;
    parameters.put(1, ValueObject<int>(5));
    parameters.put(2, colour);
    parameters.put(3, ValueObject<Hashtable>(properties));
    show("Dictionary", parameters);
    std::printf("  typeToString():  %s\n", parameters.typeToString().UTF8Representation().cstr());

    JVector<JString> names;
    names.addElement(JString(L"ab"));
    names.addElement(JString(L"c"));
    show("JVector<JString>", names);

    Object copy(matrix);
    QL_LOG(Base::mLogger, DebugLevel::INFO, L"deep copy of the grid is %ls",
           copy == matrix ? L"equal to its source" : L"DIFFERENT from its source");
    return copy == matrix ? 0 : 1;
}
