#pragma once

#include "common/Containers/JVector.h"
#include "common/Dictionary.h"
#include "common/JString.h"
#include "common/Object.h"
#include "common/ToString.h"
#include "matchmaking/AuthenticationType.h"

namespace Quarnel::Brannic
{
    namespace Internal
    {
        class AuthenticationValuesSecretSetter;
    }

    // The credentials the authentication request sends, and the token the server returns.
    class AuthenticationValues : public Common::ToString
    {
    public:
        AuthenticationValues();
        AuthenticationValues(AuthenticationValues const& toCopy) = default;
        AuthenticationValues& operator=(AuthenticationValues const& toCopy) = default;
        ~AuthenticationValues() override = default;

        unsigned char getType() const { return mType; }
        AuthenticationValues& setType(unsigned char type);
        Common::JString const& getParameters() const { return mParameters; }
        AuthenticationValues& setParameters(Common::JString const& parameters);
        // "username=<name>&token=<token>", both values percent-encoded (UTF-8 bytes).
        AuthenticationValues& setParametersWithUsernameAndToken(Common::JString const& username,
                                                                 Common::JString const& token);
        Common::Object const& getData() const { return mData; }
        // Each stores a copy; an empty vector, string or dictionary stores the null Object.
        AuthenticationValues& setData(Common::JVector<unsigned char> const& data);
        AuthenticationValues& setData(Common::JString const& data);
        AuthenticationValues& setData(Common::Dictionary<Common::JString, Common::Object> const& data);
        Common::JString const& getSecret() const { return mSecret; }
        Common::JString const& getUserID() const { return mUserID; }
        AuthenticationValues& setUserID(Common::JString const& userID);

        // Parameters, data and secret are shown only as a mask; type and user ID in full.
        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        friend class Internal::AuthenticationValuesSecretSetter;
        AuthenticationValues& setSecret(Common::JString const& secret);

        unsigned char mType;
        Common::JString mParameters;
        Common::Object mData;
        Common::JString mSecret;
        Common::JString mUserID;
    };

    namespace Internal
    {
        // Only the client stores the server's token.
        class AuthenticationValuesSecretSetter
        {
        public:
            static void setSecret(AuthenticationValues& values, Common::JString const& secret)
            {
                values.setSecret(secret);
            }
        };
    } // namespace Internal
} // namespace Quarnel::Brannic
