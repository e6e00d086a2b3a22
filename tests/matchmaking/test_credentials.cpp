// Authentication values, connect options and construct options: defaults, percent-encoded
// parameters, data kinds, copies, and text forms that never show a credential.
#include <gtest/gtest.h>

#include <string>

#include "common/Dictionary.h"
#include "common/TypeCode.h"
#include "common/ValueObject.h"
#include "matchmaking/AuthenticationValues.h"
#include "matchmaking/ClientConstructOptions.h"
#include "matchmaking/ConnectOptions.h"
#include "tests/matchmaking/MatchmakingTestSupport.h"

using namespace Kestro::MatchmakingTest;
using Quarnel::Brannic::AuthenticationValues;
using Quarnel::Brannic::ClientConstructOptions;
using Quarnel::Brannic::ConnectOptions;
using Quarnel::Brannic::Internal::AuthenticationValuesSecretSetter;
using Quarnel::Common::Dictionary;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
namespace TypeCode = Quarnel::Common::TypeCode;

namespace
{
    // Decodes a query of "name=value" fields joined by "&" the way a web server would.
    std::vector<std::pair<std::string, std::string>> decodeQuery(std::wstring const& query)
    {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string bytes(query.begin(), query.end()); // the encoded form is plain ASCII
        // A "%" starts an escape only when two more characters follow, so a cut-off "%2" at the
        // end is copied as it stands. A "+" is not turned into a space. Two characters after "%"
        // that do not begin with a number make std::stoi throw, which fails the test.
        auto unescape = [](std::string const& s) {
            std::string out;
            for (std::size_t i = 0; i < s.size(); ++i)
                if (s[i] == '%' && i + 2 < s.size())
                {
                    // The two hex digits give one byte, not one character: "%C3%A9" becomes the
                    // bytes C3 and A9, which match the UTF-8 literals in the test cases.
                    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                    // Together with the loop's own ++i this moves past all three characters of the
                    // escape.
                    i += 2;
                }
                else
                    out += s[i];
            return out;
        };
        std::size_t start = 0;
        // The "<=" lets an empty query, or one ending in "&", still yield a last empty field. The
        // last field sets start to size + 1, which ends the loop. For "username=&token=" (16
        // bytes) start goes 0, 10, 17.
        while (start <= bytes.size())
        {
            std::size_t end = bytes.find('&', start);
            if (end == std::string::npos)
                end = bytes.size();
            // The split happens before any unescaping. An encoded "&" or "=" inside a value
            // therefore cannot cut a field short, while one left unencoded would change the number
            // of fields or their contents.
            std::string const field = bytes.substr(start, end - start);
            std::size_t const eq = field.find('=');
            // Only the first "=" separates name from value, and any later one stays in the value.
            // A field without "=" becomes a name with an empty value. Names are not unescaped.
            fields.emplace_back(field.substr(0, eq), eq == std::string::npos ? "" : unescape(field.substr(eq + 1)));
            start = end + 1;
        }
        return fields;
    }
} // namespace

// Type 255 and a null data object are the state of values that nobody has set. ConnectOptions
// starts with the same type, as its own defaults test checks.
TEST(AuthenticationValues, Defaults)
{
    AuthenticationValues const v;
    EXPECT_EQ(v.getType(), 255);
    EXPECT_EQ(v.getParameters().length(), 0u);
    EXPECT_EQ(v.getData().getType(), TypeCode::EG_NULL);
    EXPECT_EQ(v.getSecret().length(), 0u);
    EXPECT_EQ(v.getUserID().length(), 0u);
    // Empty secrets show nothing after their labels.
    EXPECT_EQ(textOf(v), L"{type: 255 parameters:  data:  secret:  userID: }");
}

// Each case is checked twice: against the exact encoded text, and by decoding it again with
// decodeQuery, which must give back the two original strings.
TEST(AuthenticationValues, UsernameAndTokenAreEncodedSoNoValueCanEndItsField)
{
    struct Case
    {
        char const* username; // UTF-8
        char const* token;
        std::wstring encoded;
    };
    for (Case const& c : {
             Case{"ann", "t0k", L"username=ann&token=t0k"},
             Case{"a&b=c", "x=y&z", L"username=a%26b%3Dc&token=x%3Dy%26z"},
             Case{"100% sure", "a b", L"username=100%25%20sure&token=a%20b"},
             Case{"caf\xC3\xA9 \xE2\x82\xAC", "-_.~", L"username=caf%C3%A9%20%E2%82%AC&token=-_.~"},
             Case{"", "", L"username=&token="},
         })
    {
        AuthenticationValues v;
        v.setParametersWithUsernameAndToken(JString(c.username), JString(c.token));
        EXPECT_EQ(text(v.getParameters()), c.encoded);
        auto const fields = decodeQuery(text(v.getParameters()));
        // ASSERT leaves the test here when a field is missing, since the lines below index both
        // entries.
        ASSERT_EQ(fields.size(), 2u) << c.username;
        EXPECT_EQ(fields[0].first, "username");
        EXPECT_EQ(fields[0].second, c.username);
        EXPECT_EQ(fields[1].first, "token");
        EXPECT_EQ(fields[1].second, c.token);
    }
}

// Each setData overload replaces whatever data was there before. Empty input of each kind is
// stored as a null object rather than as an empty string, array or dictionary.
TEST(AuthenticationValues, DataKindsAndEmptyDataIsNull)
{
    AuthenticationValues v;
    v.setData(JString(L"payload"));
    EXPECT_EQ(v.getData(), Object(ValueObject<JString>(L"payload")));
    v.setData(JString());
    EXPECT_EQ(v.getData().getType(), TypeCode::EG_NULL);

    JVector<unsigned char> bytes;
    bytes.addElement(1);
    bytes.addElement(2);
    v.setData(bytes);
    // The byte vector is kept as a one-dimensional byte array, whose single size entry is its
    // element count.
    EXPECT_EQ(v.getData().getType(), TypeCode::BYTE);
    EXPECT_EQ(v.getData().getDimensions(), 1u);
    EXPECT_EQ(v.getData().getSizes()[0], 2);
    bytes.addElement(3); // a copy is stored
    EXPECT_EQ(v.getData().getSizes()[0], 2);
    // Two bytes are stored at this point, so the null that follows shows that an empty vector
    // clears older data.
    v.setData(JVector<unsigned char>());
    EXPECT_EQ(v.getData().getType(), TypeCode::EG_NULL);

    Dictionary<JString, Object> dict;
    v.setData(dict);
    EXPECT_EQ(v.getData().getType(), TypeCode::EG_NULL);
    dict.put(L"k", ValueObject<int>(1));
    v.setData(dict);
    EXPECT_EQ(v.getData().getType(), TypeCode::DICTIONARY);
}

TEST(AuthenticationValues, TextFormMasksEveryCredential)
{
    AuthenticationValues v;
    v.setType(0).setUserID(L"user-7");
    v.setParametersWithUsernameAndToken(L"ann", L"param-secret");
    v.setData(JString(L"data-secret"));
    AuthenticationValuesSecretSetter::setSecret(v, L"token-secret");
    EXPECT_EQ(text(v.getSecret()), L"token-secret");
    // Every non-empty credential prints the same fixed mask, which gives away neither text nor
    // length. The parameters are masked as a whole, so the username inside them is hidden too,
    // while type and user ID stay readable.
    EXPECT_EQ(textOf(v), L"{type: 0 parameters: *** data: *** secret: *** userID: user-7}");
    std::wstring const withTypes = textOf(v, true);
    // The options embed the authentication values in their own text, so the mask has to hold on
    // this path as well.
    ConnectOptions const options(v, L"ann", L"127.0.0.1:5058", 1, true, false);
    std::wstring const connect = textOf(options, true);
    for (wchar_t const* secret : {L"param-secret", L"data-secret", L"token-secret"})
    {
        EXPECT_EQ(withTypes.find(secret), std::wstring::npos);
        EXPECT_EQ(connect.find(secret), std::wstring::npos);
    }

    // Copies keep everything, the secret included.
    AuthenticationValues const copy(v);
    // Copies are compared through the getters because the masked text would look the same even if
    // the copied secret were different.
    EXPECT_EQ(text(copy.getSecret()), L"token-secret");
    EXPECT_EQ(copy.getData(), v.getData());
}

TEST(ConnectOptions, DefaultsCopiesAndTextForm)
{
    ConnectOptions o;
    // M_NAMESERVER is wrapped in a std::wstring so that the characters are compared and not two
    // pointers.
    EXPECT_EQ(text(o.getServerAddress()), std::wstring(ConnectOptions::M_NAMESERVER));
    // Without this, the check above would also pass if both sides were empty.
    EXPECT_GT(o.getServerAddress().length(), 0u);
    EXPECT_EQ(o.getServerType(), 0);
    EXPECT_FALSE(o.getTryUseDatagramEncryption());
    EXPECT_TRUE(o.getUseBackgroundSendReceiveThread());
    EXPECT_EQ(o.getAuthenticationValues().getType(), 255);

    AuthenticationValues v;
    v.setType(3).setUserID(L"u");
    o.setAuthenticationValues(v).setUsername(L"ann").setServerAddress(L"127.0.0.1:5055").setServerType(1);
    o.setTryUseDatagramEncryption(true).setUseBackgroundSendReceiveThread(false);
    // The text below must still show type 3, the value at the time of the setter call.
    v.setType(4); // the options hold a copy
    EXPECT_EQ(textOf(o), L"{authenticationValues={type: 3 parameters:  data:  secret:  userID: u}, username=\"ann\", "
                         L"serverAddress=\"127.0.0.1:5055\", serverType=1, tryUseDatagramEncryption=true, "
                         L"useBackgroundSendReceiveThread=false}");
    // Copy construction and assignment are separate operations, so each gets its own object.
    // Comparing the text covers all printed fields at once.
    ConnectOptions copy(o);
    ConnectOptions assigned;
    assigned = o;
    EXPECT_EQ(textOf(copy), textOf(o));
    EXPECT_EQ(textOf(assigned), textOf(o));
}

TEST(ClientConstructOptions, DefaultsAndTextForm)
{
    ClientConstructOptions o;
    EXPECT_EQ(textOf(o), L"{connectionProtocol=0, autoLobbyStats=false, regionSelectionMode=0, "
                         L"useAlternativePorts=false, serializationProtocol=1}");
    // Together with the next line this moves all five fields off their defaults, so a setter that
    // did nothing would show up in the text.
    o.setConnectionProtocol(1).setAutoLobbyStats(true).setRegionSelectionMode(2).setUseAlternativePorts(true);
    o.setSerializationProtocol(0);
    ClientConstructOptions const copy(o);
    EXPECT_EQ(textOf(copy), L"{connectionProtocol=1, autoLobbyStats=true, regionSelectionMode=2, "
                            L"useAlternativePorts=true, serializationProtocol=0}");
    // The constructor takes its arguments in the order in which the text form prints them.
    EXPECT_EQ(textOf(ClientConstructOptions(5, false, 1, false, 1)),
              L"{connectionProtocol=5, autoLobbyStats=false, regionSelectionMode=1, useAlternativePorts=false, "
              L"serializationProtocol=1}");
}
