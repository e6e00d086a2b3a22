/*
 * Declares the value object that carries the settings for one connect. It owns its members, so a
 * copy is independent of the object it came from. Left at the defaults, it describes a connect to
 * the name server, with datagram encryption off and the background send and receive thread on.
 */
#pragma once

#include "common/JString.h"
#include "common/ToString.h"
#include "matchmaking/AuthenticationValues.h"

// The public name server the deployment points at; a build may name another one.
#ifndef KESTRO_NAMESERVER_HOST
#define KESTRO_NAMESERVER_HOST L"ns.tarvex.invalid"
#endif

namespace Quarnel::Brannic
{
    // One connect: credentials, username, server address and type, encryption and threading.
    class ConnectOptions : public Common::ToString
    {
    public:
        // A wide literal is needed here, so a build that defines the macro itself must include the
        // L prefix.
        static constexpr wchar_t const* M_NAMESERVER = KESTRO_NAMESERVER_HOST;

        // With a default for each parameter this is also the default constructor. It is not
        // explicit, so an AuthenticationValues alone converts to a ConnectOptions.
        ConnectOptions(AuthenticationValues const& authenticationValues = AuthenticationValues(),
                       Common::JString const& username = Common::JString(),
                       Common::JString const& serverAddress = Common::JString(M_NAMESERVER),
                       unsigned char serverType = 0, bool tryUseDatagramEncryption = false,
                       bool useBackgroundSendReceiveThread = true);
        ConnectOptions(ConnectOptions const& toCopy) = default;
        ConnectOptions& operator=(ConnectOptions const& toCopy) = default;
        ~ConnectOptions() override = default;

        // Returns a reference into this object: it shows later changes made by the setter and must
        // not outlive the options.
        AuthenticationValues const& getAuthenticationValues() const { return mAuthenticationValues; }
        ConnectOptions& setAuthenticationValues(AuthenticationValues const& authenticationValues);
        Common::JString const& getUsername() const { return mUsername; }
        ConnectOptions& setUsername(Common::JString const& username);
        Common::JString const& getServerAddress() const { return mServerAddress; }
        ConnectOptions& setServerAddress(Common::JString const& serverAddress);
        // 0 name server, 1 master server.
        unsigned char getServerType() const { return mServerType; }
        // Leaves the address as it is. To go from the default name server to a master server, set
        // type 1 and also call setServerAddress, since the address would otherwise remain
        // M_NAMESERVER.
        ConnectOptions& setServerType(unsigned char serverType);
        bool getTryUseDatagramEncryption() const { return mTryUseDatagramEncryption; }
        ConnectOptions& setTryUseDatagramEncryption(bool tryUseDatagramEncryption);
        bool getUseBackgroundSendReceiveThread() const { return mUseBackgroundSendReceiveThread; }
        ConnectOptions& setUseBackgroundSendReceiveThread(bool useBackgroundSendReceiveThread);

        using ToString::toString;
        // Declaring this override alone would hide the base class overloads of the same name; the
        // using-declaration keeps them callable.
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        AuthenticationValues mAuthenticationValues;
        Common::JString mUsername;
        Common::JString mServerAddress;
        unsigned char mServerType;
        bool mTryUseDatagramEncryption;
        bool mUseBackgroundSendReceiveThread;
    };
} // namespace Quarnel::Brannic
