// The value classes the facade hands to its listener: their text forms and parameter lookups.
#include <gtest/gtest.h>

#include "common/ValueObject.h"
#include "transport/DisconnectMessage.h"
#include "transport/EventData.h"
#include "transport/OperationRequest.h"
#include "transport/OperationResponse.h"

using namespace Quarnel::Tarvex;
using Quarnel::Common::JString;
using Quarnel::Common::ValueObject;

namespace
{
    std::string utf8(JString const& s)
    {
        // The UTF-8 object is a temporary that lives until the end of this statement; returning
        // std::string copies the characters before it goes.
        return s.UTF8Representation().cstr();
    }
} // namespace

TEST(FacadeValues, TextForms)
{
    OperationResponse response(7, -2);
    response.setDebugMessage(L"bad");
    response.addParameter(1, ValueObject<int>(5));
    // The first flag asks for the debug message, which appears in parentheses. The parameter added
    // above stays out of the text because its flag is false.
    EXPECT_EQ(utf8(response.toString(true, false, false)),
              "OperationResponse - operationCode: 7, returnCode: -2 (bad)");
    EXPECT_EQ(utf8(response.toString(false, false, false)), "OperationResponse - operationCode: 7, returnCode: -2");
    // With no debug message set, asking for it adds nothing, not even empty parentheses.
    OperationResponse plain(7, 0);
    EXPECT_EQ(utf8(plain.toString(true, false, false)), "OperationResponse - operationCode: 7, returnCode: 0");

    EventData event(255, Parameters());
    EXPECT_EQ(utf8(event.toString(false, false)), "EventData - code: 255");
    EXPECT_EQ(utf8(OperationRequest(3).toString(false, false)), "OperationRequest - operationCode: 3");
    DisconnectMessage message(-5, JString(L"gone"), Parameters());
    EXPECT_EQ(utf8(message.toString(true, false, false)), "DisconnectMessage - code: -5 (gone)");
    // With parameters, the dictionary's own text follows after a blank.
    std::string withParameters = utf8(response.toString(false, true, false));
    // Only the start is compared, up to and including the blank, so this test does not depend on
    // how a dictionary prints itself.
    EXPECT_EQ(withParameters.rfind("OperationResponse - operationCode: 7, returnCode: -2 ", 0), 0u);
}

TEST(FacadeValues, AbsentParameterIsTheNullObjectAndChangesNothing)
{
    Parameters parameters;
    parameters.put(1, ValueObject<int>(5));
    EventData event(3, parameters);
    // A missing key compares equal to a default Object. The size check after it shows that the
    // lookup does not insert an entry, as operator[] of a std::map would.
    EXPECT_EQ(event.getParameterForCode(9), Quarnel::Common::Object());
    EXPECT_EQ(event.getParameters().getSize(), 1u);
    EXPECT_EQ(ValueObject<int>(event.getParameterForCode(1)).getValueCopy(), 5);
    OperationRequest request(1, parameters);
    // Changes the caller's dictionary to two entries after the request was built; the request must
    // still have one.
    parameters.put(2, ValueObject<int>(6)); // the request holds its own copy
    EXPECT_EQ(request.getParameters().getSize(), 1u);
}
