#pragma once

#include "common/ToString.h"

namespace Quarnel::Tarvex::Internal
{
    // One complete message (or ready-to-send frame) in the queues of the stream peer.
    class Operation : public Common::ToString
    {
    public:
        Operation() = default;
        Operation(Operation const& toCopy);
        Operation& operator=(Operation const& toCopy);
        ~Operation() override;

        // Replaces the held bytes by a copy of data.
        void setData(unsigned char const* data, unsigned int size);
        unsigned char* getData() const { return mpData; }
        unsigned int getSize() const { return mSize; }
        // Hands the count-prefixed array to the caller, who frees it; the operation is then empty.
        unsigned char* takeData();

        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;

    private:
        unsigned char* mpData = nullptr;
        unsigned int mSize = 0;
    };
} // namespace Quarnel::Tarvex::Internal
