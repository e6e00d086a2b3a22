/*
 * Holds five client settings as small values, each with a getter and a setter. Setters return the
 * object itself, so a caller can start from the defaults and chain only the changes it needs.
 * Values are stored as given, without a range check.
 */
#pragma once

#include "common/ToString.h"

namespace Quarnel::Brannic
{
    // What cannot change during a client's life.
    class ClientConstructOptions : public Common::ToString
    {
    public:
        // Every parameter has a default, so this also serves as the default constructor and as an
        // implicit conversion from a single byte. Order matters, since bool and unsigned char
        // convert silently: (true, 2) compiles and gives connection protocol 1 with lobby
        // statistics on.
        ClientConstructOptions(unsigned char connectionProtocol = 0, bool autoLobbyStats = false,
                               unsigned char regionSelectionMode = 0, bool useAlternativePorts = false,
                               unsigned char serializationProtocol = 1)
            : mConnectionProtocol(connectionProtocol), mAutoLobbyStats(autoLobbyStats),
              mRegionSelectionMode(regionSelectionMode), mUseAlternativePorts(useAlternativePorts),
              mSerializationProtocol(serializationProtocol)
        {
        }
        ClientConstructOptions(ClientConstructOptions const& toCopy) = default;
        ClientConstructOptions& operator=(ClientConstructOptions const& toCopy) = default;
        ~ClientConstructOptions() override = default;

        unsigned char getConnectionProtocol() const { return mConnectionProtocol; }
        // Returns a reference to this same object, not a copy, so chained calls all change one
        // instance.
        ClientConstructOptions& setConnectionProtocol(unsigned char value)
        {
            mConnectionProtocol = value;
            return *this;
        }
        bool getAutoLobbyStats() const { return mAutoLobbyStats; }
        ClientConstructOptions& setAutoLobbyStats(bool value)
        {
            mAutoLobbyStats = value;
            return *this;
        }
        unsigned char getRegionSelectionMode() const { return mRegionSelectionMode; }
        ClientConstructOptions& setRegionSelectionMode(unsigned char value)
        {
            mRegionSelectionMode = value;
            return *this;
        }
        bool getUseAlternativePorts() const { return mUseAlternativePorts; }
        ClientConstructOptions& setUseAlternativePorts(bool value)
        {
            mUseAlternativePorts = value;
            return *this;
        }
        unsigned char getSerializationProtocol() const { return mSerializationProtocol; }
        ClientConstructOptions& setSerializationProtocol(unsigned char value)
        {
            mSerializationProtocol = value;
            return *this;
        }

        using ToString::toString;
        // An override alone would hide the base class's other toString overloads; the using line
        // above keeps them callable.
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        unsigned char mConnectionProtocol;
        bool mAutoLobbyStats;
        unsigned char mRegionSelectionMode;
        bool mUseAlternativePorts;
        unsigned char mSerializationProtocol;
    };
} // namespace Quarnel::Brannic
