/*
 * Prints sample values, arrays and containers of the base library through one helper, each in its
 * plain and its typed text form. The sequence ends with a deep copy of the integer grid, whose
 * comparison with its source is both logged and returned. Log lines reach the console only through
 * a listener, which the caller has to install beforehand.
 */
#include "demo/foundation_step.h"

#include <cstdio>

#include "common/Common.h"

using namespace Quarnel::Common;

namespace Kestro::Demo
{
    namespace
    {
        void show(char const* label, ToString const& value)
        {
            // The strings built here are temporaries that live until the printf statement ends, so
            // the pointers passed to it stay valid.
            std::printf("  %-10s %s   typed: %s\n", label, value.toString(false).UTF8Representation().cstr(),
                        value.toString(true).UTF8Representation().cstr());
        }
    } // namespace

    void ConsoleListener::debugReturn(int, JString const& line)
    {
        std::printf("  %s\n", line.UTF8Representation().cstr());
    }

    void heading(char const* text)
    {
        std::printf("\n== %s ==\n", text);
        std::fflush(stdout);
    }

    bool foundation()
    {
        show("int", ValueObject<int>(42));
        show("string", ValueObject<JString>(JString(L"grüße")));

        int cells[2][3] = {{1, 2, 3}, {4, 5, 6}};
        // A two-dimensional array does not convert to a pointer to pointers, so rows holds the
        // address of each row.
        int const* rows[2] = {cells[0], cells[1]};
        int sizes[2] = {2, 3};
        Object matrix(rows, TypeCode::INTEGER, 0, 2u, sizes, true);
        show("int[2][3]", matrix);

        Hashtable properties;
        properties.put(L"name", ValueObject<JString>(JString(L"lobby")));
        properties.put(static_cast<unsigned char>(7), ValueObject<int>(3));
        show("Hashtable", properties);

        Dictionary<unsigned char, Object> parameters;
        parameters.put(1, ValueObject<double>(3.25));
        parameters.put(2, ValueObject<Hashtable>(properties));
        show("Dictionary", parameters);

        JVector<JString> names;
        names.addElement(JString(L"ab"));
        names.addElement(JString(L"c"));
        show("JVector", names);

        Object copy(matrix);
        QL_LOG(Base::mLogger, DebugLevel::INFO, L"deep copy of the grid is %ls",
               copy == matrix ? L"equal to its source" : L"DIFFERENT from its source");
        return copy == matrix;
    }
} // namespace Kestro::Demo
