// A room event injected as if it had been received; linked into test builds only.
#include "common/Object.h"
#include "session/SorvicClientImpl.h"
#include "session/ValueConversion.h"

namespace SorvicCore::Matchmaking
{
    void SorvicClient::InjectEventForTesting(std::uint8_t code, int sender, SorvicValue const& value)
    {
        Quarnel::Common::Object content;
        if (mImpl != nullptr && ValueToObject(value, content))
            mImpl->customEventAction(sender, code, content);
    }
} // namespace SorvicCore::Matchmaking
