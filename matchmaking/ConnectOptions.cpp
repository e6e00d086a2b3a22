/*
 * Stores the settings of one connect and writes them out as text. The constructor takes a full set
 * at once, while the setters replace one value each and return the same object, so calls can be
 * chained on a default-constructed instance. No value is checked or adjusted on the way in. The
 * text form reads the stored members and changes none of them.
 */
#include "matchmaking/ConnectOptions.h"

#include "matchmaking/Internal/Text.h"

namespace Quarnel::Brannic
{
    using Common::JString;
    using namespace Internal;

    ConnectOptions::ConnectOptions(AuthenticationValues const& authenticationValues, JString const& username,
                                   JString const& serverAddress, unsigned char serverType,
                                   bool tryUseDatagramEncryption, bool useBackgroundSendReceiveThread)
        : mAuthenticationValues(authenticationValues), mUsername(username), mServerAddress(serverAddress),
          mServerType(serverType), mTryUseDatagramEncryption(tryUseDatagramEncryption),
          mUseBackgroundSendReceiveThread(useBackgroundSendReceiveThread)
    {
    }

    // Returns the object itself, not a copy, so a chain such as setUsername(u).setServerType(1)
    // changes one and the same instance.
    ConnectOptions& ConnectOptions::setAuthenticationValues(AuthenticationValues const& authenticationValues)
    {
        mAuthenticationValues = authenticationValues;
        return *this;
    }

    ConnectOptions& ConnectOptions::setUsername(JString const& username)
    {
        mUsername = username;
        return *this;
    }

    ConnectOptions& ConnectOptions::setServerAddress(JString const& serverAddress)
    {
        mServerAddress = serverAddress;
        return *this;
    }

    ConnectOptions& ConnectOptions::setServerType(unsigned char serverType)
    {
        mServerType = serverType;
        return *this;
    }

    ConnectOptions& ConnectOptions::setTryUseDatagramEncryption(bool tryUseDatagramEncryption)
    {
        mTryUseDatagramEncryption = tryUseDatagramEncryption;
        return *this;
    }

    ConnectOptions& ConnectOptions::setUseBackgroundSendReceiveThread(bool useBackgroundSendReceiveThread)
    {
        mUseBackgroundSendReceiveThread = useBackgroundSendReceiveThread;
        return *this;
    }

    // Appends to retStr without clearing it, so text already there stays in front. The withTypes
    // flag reaches only the members that have a toString of their own; the number and the two
    // booleans look the same either way.
    JString& ConnectOptions::toString(JString& retStr, bool withTypes) const
    {
        retStr += L"{authenticationValues=";
        mAuthenticationValues.toString(retStr, withTypes);
        retStr += L", username=";
        mUsername.toString(retStr, withTypes);
        retStr += L", serverAddress=";
        mServerAddress.toString(retStr, withTypes);
        retStr += L", serverType=";
        // The byte widens to long long in the call, so a server type of 1 is written as the digit
        // 1 and not as the character with code 1.
        Text::number(retStr, mServerType);
        retStr += L", tryUseDatagramEncryption=";
        Text::flag(retStr, mTryUseDatagramEncryption);
        retStr += L", useBackgroundSendReceiveThread=";
        Text::flag(retStr, mUseBackgroundSendReceiveThread);
        return retStr += L"}";
    }
} // namespace Quarnel::Brannic
