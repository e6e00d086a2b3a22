// Reports injected as if the matchmaking client had made them; linked into test builds only.
#include "session/SorvicClientImpl.h"

namespace SorvicCore::Matchmaking
{
    void SorvicClient::InjectOperationFailureForTesting(std::uint8_t operationCode, int returnCode,
                                                        std::u8string_view text)
    {
        if (mImpl != nullptr)
            mImpl->ReportOperationFailure(operationCode, returnCode, text);
    }

    void SorvicClient::InjectWarningForTesting(int code)
    {
        if (mImpl != nullptr)
            mImpl->warningReturn(code);
    }
} // namespace SorvicCore::Matchmaking
