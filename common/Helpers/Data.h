#pragma once

namespace Quarnel::Common::Helpers
{
    // Owner of one count-prefixed byte buffer (the serializer's output). Movable, not copyable.
    class Data
    {
    public:
        Data() = default;
        // Takes ownership of a count-prefixed buffer (null with size 0 is the empty Data).
        Data(unsigned char* buffer, int size);
        Data(Data&& other) noexcept;
        Data& operator=(Data&& other) noexcept;
        Data(Data const&) = delete;
        Data& operator=(Data const&) = delete;
        ~Data();

        // Frees the buffer and becomes empty.
        void clear();
        // Becomes empty without freeing: the buffer now belongs to whoever took it from getBuffer().
        void reset();

        int getSize() const { return mSize; }
        unsigned char* getBuffer() const { return mpBuffer; }

    private:
        int mSize = 0;
        unsigned char* mpBuffer = nullptr;
    };
} // namespace Quarnel::Common::Helpers
