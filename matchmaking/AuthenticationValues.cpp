/*
 * Fills and prints a set of login values. Each setter overwrites one field and returns the object,
 * so calls can be chained, and nothing is sent from here. Both ways of setting the parameters
 * write the same field, as do the three setData overloads, so the last call wins.
 */
#include "matchmaking/AuthenticationValues.h"

#include "common/Helpers/PercentEncoding.h"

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
        // The values are encoded before they are joined, so a & or = inside one can't start a new
        // field: the name a&b gives username=a%26b.
        mParameters = JString(L"username=") + Common::Helpers::percentEncode(username) + JString(L"&token=") + Common::Helpers::percentEncode(token);
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setData(Common::JVector<unsigned char> const& data)
    {
        // The count goes along with the pointer, because a raw array carries no length.
        if (data.getSize())
            mData = Common::ValueObject<unsigned char const*>(data.getCArray(), static_cast<int>(data.getSize()));
        else
            mData = Common::Object();
        return *this;
    }

    AuthenticationValues& AuthenticationValues::setData(JString const& data)
    {
        // The explicit Object gives both branches of the conditional one type.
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

    // Appends to retStr, so text already in it stays; the bool is ignored.
    JString& AuthenticationValues::toString(JString& retStr, bool) const
    {
        retStr += L"{type: ";
        Text::number(retStr, mType);
        retStr += L" parameters: ";
        if (mParameters.length())
            retStr += Text::MASK;
        retStr += L" data: ";
        // Only type EG_NULL with zero dimensions counts as no data; an array of any type still
        // shows the mask.
        if (mData.getType() != Common::TypeCode::EG_NULL || mData.getDimensions() != 0)
            retStr += Text::MASK;
        retStr += L" secret: ";
        if (mSecret.length())
            retStr += Text::MASK;
        retStr += L" userID: ";
        retStr += mUserID;
        return retStr += L"}";
    }

} // namespace Quarnel::Brannic
