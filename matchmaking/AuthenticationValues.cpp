#include "matchmaking/AuthenticationValues.h"

#include "common/ValueObject.h"
#include "matchmaking/Internal/Text.h"

namespace Quarnel::Brannic
{
    using Common::JString;
    using namespace Internal;

    AuthenticationValues::AuthenticationValues() : mType(AuthenticationType::NONE) {}

    AuthenticationValues& AuthenticationValues::setType(unsigned char type)
    {
        mType = type;
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setParameters(JString const& parameters)
    {
        mParameters = parameters;
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setParametersWithUsernameAndToken(JString const& username,
                                                                                   JString const& token)
    {
        mParameters = JString(L"username=") + percentEncode(username) + JString(L"&token=") + percentEncode(token);
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setData(Common::JVector<unsigned char> const& data)
    {
        if (data.getSize())
            mData = Common::ValueObject<unsigned char const*>(data.getCArray(), static_cast<int>(data.getSize()));
        else
            mData = Common::Object();
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setData(JString const& data)
    {
        mData = data.length() ? Common::Object(Common::ValueObject<JString>(data)) : Common::Object();
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setData(Common::Dictionary<JString, Common::Object> const& data)
    {
        if (data.getSize())
            mData = Common::ValueObject<Common::Dictionary<JString, Common::Object>>(data);
        else
            mData = Common::Object();
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setUserID(JString const& userID)
    {
        mUserID = userID;
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setSecret(JString const& secret)
    {
        mSecret = secret;
        return *this;
    }

    JString& AuthenticationValues::toString(JString& retStr, bool) const
    {
        retStr += L"{type: ";
        Text::number(retStr, mType);
        retStr += L" parameters: ";
        if (mParameters.length())
            retStr += Text::MASK;
        retStr += L" data: ";
        if (mData.getType() != Common::TypeCode::EG_NULL || mData.getDimensions() != 0)
            retStr += Text::MASK;
        retStr += L" secret: ";
        if (mSecret.length())
            retStr += Text::MASK;
        retStr += L" userID: ";
        retStr += mUserID;
        return retStr += L"}";
    }

    namespace Internal
    {
        JString percentEncode(JString const& value)
        {
            static constexpr char HEX[] = "0123456789ABCDEF";
            Common::UTF8String const utf8 = value.UTF8Representation();
            char const* bytes = utf8.cstr();
            JString out;
            for (unsigned int i = 0; i < utf8.size(); ++i)
            {
                unsigned char const b = static_cast<unsigned char>(bytes[i]);
                bool const plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                   b == '-' || b == '_' || b == '.' || b == '~';
                wchar_t unit[3];
                unsigned int n = 0;
                if (plain)
                    unit[n++] = static_cast<wchar_t>(b);
                else
                {
                    unit[n++] = L'%';
                    unit[n++] = static_cast<wchar_t>(HEX[b >> 4]);
                    unit[n++] = static_cast<wchar_t>(HEX[b & 0x0F]);
                }
                out += JString(unit, n);
            }
            return out;
        }
    } // namespace Internal
} // namespace Quarnel::Brannic
