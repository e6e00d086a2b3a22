/*
 * Implements the value objects for operations, responses, events and disconnects. Each holds a
 * code and a Parameters dictionary; responses and disconnects add a debug text. Lookups by code
 * and by position go through the shared helpers in Internal, which give the null Object for a
 * miss. The toString() methods begin with the class name and its numbers and add the optional
 * parts through the two helpers below, so the texts share one layout.
 */
#include "transport/DisconnectMessage.h"
#include "transport/EventData.h"
#include "transport/OperationRequest.h"
#include "transport/OperationResponse.h"

namespace Quarnel::Tarvex
{
    using Common::JString;
    using Common::Object;

    namespace
    {
        // The leading space separates the dictionary from the text before it.
        void appendParameters(JString& text, Parameters const& parameters, bool withTypes)
        {
            text += L" ";
            text += parameters.toString(withTypes);
        }

        void appendDebugMessage(JString& text, JString const& message)
        {
            // An empty message adds nothing, so the text does not end in a bare pair of brackets.
            if (message.length() == 0)
                return;
            text += L" (";
            text += message;
            text += L")";
        }
    } // namespace

    OperationRequest::OperationRequest(unsigned char operationCode, Parameters const& parameters)
        : mOperationCode(operationCode), mParameters(parameters)
    {
    }

    // The cast does what std::move does, so the caller's dictionary is left in a moved-from state.
    OperationRequest::OperationRequest(unsigned char operationCode, Parameters&& parameters)
        : mOperationCode(operationCode), mParameters(static_cast<Parameters&&>(parameters))
    {
    }

    OperationRequest& OperationRequest::operator=(OperationRequest const& toCopy)
    {
        // Assigning an object to itself leaves it untouched and skips the copy of the dictionary.
        if (this != &toCopy)
        {
            mOperationCode = toCopy.mOperationCode;
            mParameters = toCopy.mParameters;
        }
        return *this;
    }

    void OperationRequest::setParameters(Parameters const& parameters)
    {
        mParameters = parameters;
    }

    // An absent code and a stored null value look alike to the caller: both give the null Object.
    Object OperationRequest::getParameterForCode(unsigned char parameterCode) const
    {
        return Internal::parameterForCode(mParameters, parameterCode);
    }

    // index is a position, not a code: with a single parameter under code 5, [0] finds its value,
    // while [5] is past the end and gives the null Object.
    Object OperationRequest::operator[](unsigned int index) const
    {
        return Internal::parameterAt(mParameters, index);
    }

    JString OperationRequest::toString(bool withParameters, bool withParameterTypes) const
    {
        JString text(L"OperationRequest - operationCode: ");
        // The right-hand = runs first: it fills a temporary JString with the number, which += then
        // appends. Code 230 gives "OperationRequest - operationCode: 230".
        text += JString() = static_cast<int>(mOperationCode);
        // withParameterTypes has an effect only together with withParameters.
        if (withParameters)
            appendParameters(text, mParameters, withParameterTypes);
        return text;
    }

    // Debug text and parameters start empty and are filled in by setDebugMessage() and
    // addParameter().
    OperationResponse::OperationResponse(unsigned char operationCode, short returnCode)
        : mOperationCode(operationCode), mReturnCode(returnCode)
    {
    }

    OperationResponse& OperationResponse::operator=(OperationResponse const& toCopy)
    {
        if (this != &toCopy)
        {
            mOperationCode = toCopy.mOperationCode;
            mReturnCode = toCopy.mReturnCode;
            mDebugMessage = toCopy.mDebugMessage;
            mParameters = toCopy.mParameters;
        }
        return *this;
    }

    Object OperationResponse::getParameterForCode(unsigned char parameterCode) const
    {
        return Internal::parameterForCode(mParameters, parameterCode);
    }

    Object OperationResponse::operator[](unsigned int index) const
    {
        return Internal::parameterAt(mParameters, index);
    }

    // Brings a used response back to the state the constructor gives, so that nothing of the
    // previous message shows through in the next one.
    void OperationResponse::reset(unsigned char operationCode, short returnCode)
    {
        mOperationCode = operationCode;
        mReturnCode = returnCode;
        // A text that is already empty needs no new string.
        if (mDebugMessage.length())
            mDebugMessage = JString();
        mParameters.removeAllElements();
    }

    void OperationResponse::setDebugMessage(wchar_t const* debugMessage)
    {
        // Null is accepted and clears the text.
        mDebugMessage = debugMessage ? debugMessage : L"";
    }

    void OperationResponse::addParameter(unsigned char parameterCode, Object const& value)
    {
        mParameters.put(parameterCode, value);
    }

    void OperationResponse::addParameter(unsigned char parameterCode, Object&& value)
    {
        mParameters.put(parameterCode, static_cast<Object&&>(value));
    }

    // The optional parts keep a fixed order, debug text before parameters. For operation 226,
    // return code 32765 and the text "full" the result is "OperationResponse - operationCode: 226,
    // returnCode: 32765 (full)".
    JString OperationResponse::toString(bool withDebugMessage, bool withParameters, bool withParameterTypes) const
    {
        JString text(L"OperationResponse - operationCode: ");
        text += JString() = static_cast<int>(mOperationCode);
        text += L", returnCode: ";
        text += JString() = static_cast<int>(mReturnCode);
        if (withDebugMessage)
            appendDebugMessage(text, mDebugMessage);
        if (withParameters)
            appendParameters(text, mParameters, withParameterTypes);
        return text;
    }

    EventData::EventData(unsigned char code, Parameters const& parameters) : mCode(code), mParameters(parameters) {}

    EventData::EventData(unsigned char code, Parameters&& parameters)
        : mCode(code), mParameters(static_cast<Parameters&&>(parameters))
    {
    }

    EventData& EventData::operator=(EventData const& toCopy)
    {
        if (this != &toCopy)
        {
            mCode = toCopy.mCode;
            mParameters = toCopy.mParameters;
        }
        return *this;
    }

    Object EventData::getParameterForCode(unsigned char parameterCode) const
    {
        return Internal::parameterForCode(mParameters, parameterCode);
    }

    Object EventData::operator[](unsigned int index) const
    {
        return Internal::parameterAt(mParameters, index);
    }

    JString EventData::toString(bool withParameters, bool withParameterTypes) const
    {
        JString text(L"EventData - code: ");
        text += JString() = static_cast<int>(mCode);
        if (withParameters)
            appendParameters(text, mParameters, withParameterTypes);
        return text;
    }

    DisconnectMessage::DisconnectMessage(short code, JString debugMessage, Parameters const& parameters)
        : mCode(code), mDebugMessage(debugMessage), mParameters(parameters)
    {
    }

    Object DisconnectMessage::getParameterForCode(unsigned char parameterCode) const
    {
        return Internal::parameterForCode(mParameters, parameterCode);
    }

    Object DisconnectMessage::operator[](unsigned int index) const
    {
        return Internal::parameterAt(mParameters, index);
    }

    // With no return code to print, the debug text follows the code directly: code 104 with
    // "timeout" reads "DisconnectMessage - code: 104 (timeout)".
    JString DisconnectMessage::toString(bool withDebugMessage, bool withParameters, bool withParameterTypes) const
    {
        JString text(L"DisconnectMessage - code: ");
        text += JString() = static_cast<int>(mCode);
        if (withDebugMessage)
            appendDebugMessage(text, mDebugMessage);
        if (withParameters)
            appendParameters(text, mParameters, withParameterTypes);
        return text;
    }
} // namespace Quarnel::Tarvex
