/*
 * Wraps one byte of flags, with a getter and a chaining setter for each named bit. Those setters
 * share setFlag(), which changes one bit and leaves the rest, whereas setFlags() replaces the
 * whole byte.
 */
#pragma once

#include "common/ToString.h"

namespace Quarnel::Brannic
{
    // Asks the server to forward an operation to the application's web service.
    class WebFlags : public Common::ToString
    {
    public:
        static constexpr unsigned char HTTP_FORWARD = 1;
        static constexpr unsigned char SEND_AUTH_COOKIE = 2;
        static constexpr unsigned char SEND_SYNC = 4;
        static constexpr unsigned char SEND_STATE = 8;

        // Explicit, so a plain number doesn't turn into WebFlags unnoticed.
        explicit WebFlags(unsigned char webFlags = 0) : mWebFlags(webFlags) {}
        WebFlags(WebFlags const& toCopy) = default;
        WebFlags& operator=(WebFlags const& toCopy) = default;
        ~WebFlags() override = default;

        unsigned char getFlags() const { return mWebFlags; }
        // Stores the byte unmasked: bits above SEND_STATE are kept and come back from getFlags().
        WebFlags& setFlags(unsigned char webFlags)
        {
            mWebFlags = webFlags;
            return *this;
        }
        bool getHttpForward() const { return (mWebFlags & HTTP_FORWARD) != 0; }
        WebFlags& setHttpForward(bool value) { return setFlag(HTTP_FORWARD, value); }
        bool getSendAuthCookie() const { return (mWebFlags & SEND_AUTH_COOKIE) != 0; }
        WebFlags& setSendAuthCookie(bool value) { return setFlag(SEND_AUTH_COOKIE, value); }
        bool getSendSync() const { return (mWebFlags & SEND_SYNC) != 0; }
        WebFlags& setSendSync(bool value) { return setFlag(SEND_SYNC, value); }
        bool getSendState() const { return (mWebFlags & SEND_STATE) != 0; }
        WebFlags& setSendState(bool value) { return setFlag(SEND_STATE, value); }

        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        // From 5, clearing SEND_SYNC gives 5 & ~4 = 1, and setting SEND_STATE on that gives 9.
        WebFlags& setFlag(unsigned char bit, bool value)
        {
            // The operators work in int, where ~bit has its high bits set, hence the cast back to
            // a byte.
            mWebFlags = static_cast<unsigned char>(value ? (mWebFlags | bit) : (mWebFlags & ~bit));
            return *this;
        }

        unsigned char mWebFlags;
    };
} // namespace Quarnel::Brannic
