/*
 * Writes masked client frames and parses the server's frames out of a byte stream that may be cut
 * at any point. feed() collects the header byte by byte, headerComplete() decodes it and makes
 * room, appendPayload() copies payload runs, and endFrame() hands finished control frames or
 * joined messages to the sink. Fragments gather in one growing array that outlives the control
 * frames sent between them. Violations go through fail(), which records the error and frees the
 * partial message, and a stored error makes later feed() calls return false.
 */
#include "transport/WebSocket/WebSocketFrames.h"

#include <cstring>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;

    // Decodes one sequence per round: the lead byte gives the count n of continuation bytes and
    // the top bits of cp, and each continuation byte adds six bits. E2 82 AC starts with cp = 2,
    // becomes 0x82 and ends as 0x20AC.
    bool webSocketIsValidUtf8(unsigned char const* data, std::size_t size)
    {
        std::size_t i = 0;
        while (i < size)
        {
            unsigned char const c = data[i];
            if (c < 0x80)
            {
                ++i;
                continue;
            }
            std::size_t n;
            std::uint32_t cp;
            // C0 and C1 could only start overlong two-byte forms, so leaving them out here means
            // the range check below needs no case for n == 1.
            if (c >= 0xC2 && c <= 0xDF)
            {
                n = 1;
                cp = c & 0x1Fu;
            }
            else if (c >= 0xE0 && c <= 0xEF)
            {
                n = 2;
                cp = c & 0x0Fu;
            }
            else if (c >= 0xF0 && c <= 0xF4)
            {
                n = 3;
                cp = c & 0x07u;
            }
            else
                return false;
            // i < size holds here, so the subtraction cannot wrap; a sequence cut off by the end
            // of the data is invalid.
            if (size - i - 1 < n)
                return false;
            for (std::size_t k = 1; k <= n; ++k)
            {
                unsigned char const t = data[i + k];
                if ((t & 0xC0) != 0x80)
                    return false;
                cp = (cp << 6) | (t & 0x3Fu);
            }
            // Rejects what the lead byte alone lets through: E0 80 80 decodes to 0, a value that
            // needs fewer bytes, F4 90 80 80 gives 0x110000, and ED A0 80 gives the surrogate
            // 0xD800.
            if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += n + 1;
        }
        return true;
    }

    // The reserved values 1005 and 1006 fall to the default case, so endFrame() answers a close
    // frame that carries them with a protocol error.
    bool webSocketIsValidCloseCode(int code)
    {
        if (code >= 3000 && code <= 4999)
            return true;
        switch (code)
        {
        case 1000:
        case 1001:
        case 1002:
        case 1003:
        case 1007:
        case 1008:
        case 1009:
        case 1010:
        case 1011:
            return true;
        default:
            return false;
        }
    }

    // Two fixed bytes, an extended length of 0, 2 or 8 bytes, and the 4-byte mask key: 125 gives
    // 6, 126 gives 8 and 65536 gives 14. The thresholds must match the branches in
    // webSocketAppendClientFrame, which reserves its space by this result.
    std::size_t webSocketClientHeaderSize(std::size_t payloadSize)
    {
        return 2 + (payloadSize < 126 ? 0 : payloadSize <= 0xFFFF ? 2 : 8) + 4;
    }

    bool webSocketAppendClientFrame(WebSocketBuffer& out, int opcode, unsigned char const* payload, std::size_t size,
                                    unsigned char const maskKey[4])
    {
        std::size_t const headerSize = webSocketClientHeaderSize(size);
        // Compares by subtraction because headerSize + size itself could wrap and reserve too
        // little.
        if (size > static_cast<std::size_t>(-1) - headerSize)
            return false;
        unsigned char* p = out.prepare(headerSize + size);
        if (!p)
            return false;
        std::size_t at = 0;
        // 0x80 is the FIN bit: each message goes out as a single frame, so no continuation frames
        // are produced.
        p[at++] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
        if (size < 126)
            p[at++] = static_cast<unsigned char>(0x80 | size);
        else if (size <= 0xFFFF)
        {
            // 126 in the length field announces a 16-bit big-endian length. A size of 300 is
            // written as FE 01 2C.
            p[at++] = 0x80 | 126;
            p[at++] = static_cast<unsigned char>(size >> 8);
            p[at++] = static_cast<unsigned char>(size);
        }
        else
        {
            p[at++] = 0x80 | 127;
            // Widened to 64 bits so that the shifts by 56 down to 32 stay defined where size_t has
            // 32 bits.
            std::uint64_t const length = size;
            for (int shift = 56; shift >= 0; shift -= 8)
                p[at++] = static_cast<unsigned char>(length >> shift);
        }
        std::memcpy(p + at, maskKey, 4);
        at += 4;
        // The mask key repeats every four bytes; i & 3 counts from the start of the payload, not
        // of the frame.
        for (std::size_t i = 0; i < size; ++i)
            p[at + i] = payload[i] ^ maskKey[i & 3];
        out.commit(headerSize + size);
        return true;
    }

    WebSocketFrameReader::WebSocketFrameReader(std::size_t maxMessageSize) : mMaxMessageSize(maxMessageSize) {}

    WebSocketFrameReader::~WebSocketFrameReader()
    {
        dropMessage();
    }

    // Frees the partial message and leaves mInMessage false, so the next data frame must open a
    // new message. endFrame() also uses it after clearing mpMessage, when just the state has to be
    // reset.
    void WebSocketFrameReader::dropMessage()
    {
        deallocateArray(mpMessage);
        mpMessage = nullptr;
        mMessageSize = 0;
        mInMessage = false;
    }

    // The non-null mError is what marks the reader as failed, so error must not be null. The
    // pointer is kept, not the text, which is why callers pass string literals. Returns false so
    // that callers can return its result directly.
    bool WebSocketFrameReader::fail(int code, char const* error)
    {
        mCloseCode = code;
        mError = error;
        dropMessage();
        return false;
    }

    // Checks a complete header and sets up the payload; false on a violation.
    bool WebSocketFrameReader::headerComplete()
    {
        unsigned char const b0 = mHeader[0];
        unsigned char const b1 = mHeader[1];
        mFin = (b0 & 0x80) != 0;
        mOpcode = b0 & 0x0F;
        std::uint64_t length = b1 & 0x7F;
        if (length == 126)
            length = (std::uint64_t{mHeader[2]} << 8) | mHeader[3];
        else if (length == 127)
        {
            length = 0;
            // Eight bytes, most significant first. 00 00 00 00 00 01 00 00 gives 65536.
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | mHeader[2 + i];
            if (length >> 63)
                return fail(WebSocketCloseCode::PROTOCOL_ERROR, "frame length with the top bit set");
        }
        mLength = length;
        // mHave counts the payload bytes of this frame alone and must be zero before
        // appendPayload() uses it as an offset.
        mHave = 0;
        // Returns before the message fields are touched, so a ping between two fragments leaves
        // the joined bytes alone. The 125-byte limit is also what keeps appendPayload() inside
        // mControl.
        if (mOpcode >= 0x8)
        {
            if (length > 125)
                return fail(WebSocketCloseCode::PROTOCOL_ERROR, "control frame longer than 125 bytes");
            return true;
        }
        // mMessageSize stays at or below the cap because every data frame passes this test, so
        // room cannot wrap. Comparing in 64 bits before the cast below keeps a huge length from
        // being cut down on a 32-bit size_t.
        std::uint64_t const room = mMaxMessageSize - mMessageSize;
        if (length > room)
            return fail(WebSocketCloseCode::MESSAGE_TOO_BIG, "message larger than the size cap");
        // Grow for what this frame declares, bounded by the cap; the first fragment starts small.
        std::size_t const needed = mMessageSize + static_cast<std::size_t>(length);
        std::size_t const capacity = getArrayCount(mpMessage);
        // Doubling keeps many small fragments from causing a reallocation each: with capacity 100
        // and 150 needed, the array grows to 200, or to the cap if that is lower. The null test
        // sends an empty first frame through the allocation too.
        if (needed > capacity || !mpMessage)
        {
            std::size_t grown = capacity * 2;
            if (grown < needed)
                grown = needed;
            if (grown > mMaxMessageSize)
                grown = mMaxMessageSize;
            if (grown < needed)
                grown = needed;
            unsigned char* p = reallocateArray(mpMessage, grown);
            // mpMessage still names the old array at this point, so fail() can release it through
            // dropMessage().
            if (!p)
                return fail(WebSocketCloseCode::MESSAGE_TOO_BIG, "message memory refused");
            mpMessage = p;
        }
        return true;
    }

    // Control bytes are placed by mHave, the offset in the frame, and data bytes by mMessageSize,
    // the offset in the whole message. headerComplete() has already made sure that both targets
    // have room.
    bool WebSocketFrameReader::appendPayload(unsigned char const* data, std::size_t size)
    {
        if (mOpcode >= 0x8)
            std::memcpy(mControl + mHave, data, size);
        else
        {
            std::memcpy(mpMessage + mMessageSize, data, size);
            mMessageSize += size;
        }
        mHave += size;
        return true;
    }

    bool WebSocketFrameReader::endFrame(WebSocketFrameSink& sink)
    {
        // Reset before any sink call, so the next input byte starts a new header.
        mInPayload = false;
        mHeaderHave = 0;
        std::size_t const length = static_cast<std::size_t>(mLength);
        switch (mOpcode)
        {
        case WebSocketOpcode::PING:
            sink.onPing(mControl, length);
            return true;
        case WebSocketOpcode::PONG:
            sink.onPong(mControl, length);
            return true;
        case WebSocketOpcode::CLOSE:
        {
            int code = WebSocketCloseCode::NO_STATUS;
            if (length == 1)
                return fail(WebSocketCloseCode::PROTOCOL_ERROR, "close frame of one byte");
            if (length >= 2)
            {
                // The code is big-endian: 03 E8 is 1000. Whatever follows the two bytes is the
                // reason text.
                code = (mControl[0] << 8) | mControl[1];
                if (!webSocketIsValidCloseCode(code))
                    return fail(WebSocketCloseCode::PROTOCOL_ERROR, "close frame with an invalid code");
                if (!webSocketIsValidUtf8(mControl + 2, length - 2))
                    return fail(WebSocketCloseCode::INVALID_DATA, "close reason is not UTF-8");
            }
            // Set before the callback, so the sink sees getClosed() as true; feed() then skips the
            // remaining input. A message still being joined is discarded.
            mClosed = true;
            dropMessage();
            sink.onClose(code, reinterpret_cast<char const*>(mControl) + (length >= 2 ? 2 : 0),
                         length >= 2 ? length - 2 : 0);
            return true;
        }
        default:
            break;
        }
        if (!mFin)
            return true;
        // Checked on the joined bytes, since a fragment may end in the middle of a character.
        // mText comes from the opening frame because a continuation has opcode 0.
        if (mText && !webSocketIsValidUtf8(mpMessage, mMessageSize))
            return fail(WebSocketCloseCode::INVALID_DATA, "text message is not UTF-8");
        WebSocketMessagePointer message(allocate<WebSocketMessage>(mpMessage, mMessageSize));
        // The message object now owns the array. Without this line dropMessage() would free bytes
        // that the sink is about to receive.
        mpMessage = nullptr;
        bool const text = mText;
        dropMessage();
        sink.onMessage(text, message);
        return true;
    }

    bool WebSocketFrameReader::feed(unsigned char const* data, std::size_t size, WebSocketFrameSink& sink)
    {
        std::size_t i = 0;
        while (i < size)
        {
            if (mError)
                return false;
            if (mClosed)
                return true;
            if (!mInPayload)
            {
                // Headers are gathered across calls, so input may end after any byte. The first
                // byte is judged as soon as it arrives, before any length is known.
                mHeader[mHeaderHave++] = data[i++];
                if (mHeaderHave == 1)
                {
                    unsigned char const b0 = mHeader[0];
                    int const opcode = b0 & 0x0F;
                    if (b0 & 0x70)
                        return fail(WebSocketCloseCode::PROTOCOL_ERROR, "reserved bits set");
                    bool const fin = (b0 & 0x80) != 0;
                    if (opcode >= 0x8)
                    {
                        if (opcode > WebSocketOpcode::PONG)
                            return fail(WebSocketCloseCode::PROTOCOL_ERROR, "unknown control opcode");
                        if (!fin)
                            return fail(WebSocketCloseCode::PROTOCOL_ERROR, "fragmented control frame");
                    }
                    else if (opcode == WebSocketOpcode::CONTINUATION)
                    {
                        if (!mInMessage)
                            return fail(WebSocketCloseCode::PROTOCOL_ERROR, "continuation without a message");
                    }
                    else if (opcode == WebSocketOpcode::TEXT || opcode == WebSocketOpcode::BINARY)
                    {
                        if (mInMessage)
                            return fail(WebSocketCloseCode::PROTOCOL_ERROR, "new message inside a fragmented one");
                        mInMessage = true;
                        mText = opcode == WebSocketOpcode::TEXT;
                    }
                    else
                        return fail(WebSocketCloseCode::PROTOCOL_ERROR, "unknown data opcode");
                    continue;
                }
                if (mHeaderHave == 2 && (mHeader[1] & 0x80))
                    return fail(WebSocketCloseCode::PROTOCOL_ERROR, "masked frame from the server");
                unsigned char const len7 = mHeader[1] & 0x7F;
                // Size without a mask key, since masked frames were refused just above: 2 bytes,
                // plus 2 or 8 for an extended length.
                std::size_t const headerSize = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
                if (mHeaderHave < headerSize)
                    continue;
                if (!headerComplete())
                    return false;
                mInPayload = true;
                // An empty frame has to end here. The payload branch runs when more input is left,
                // so a ping without payload at the end of a read would otherwise wait for the next
                // one.
                if (mLength == 0 && !endFrame(sink))
                    return false;
                continue;
            }
            std::uint64_t const left = mLength - mHave;
            // Takes the rest of the frame or the rest of the input, whichever is shorter: with 10
            // bytes left and 4 at hand, it takes 4 and the frame goes on in the next call.
            std::size_t const take = left < size - i ? static_cast<std::size_t>(left) : size - i;
            appendPayload(data + i, take);
            i += take;
            if (mHave == mLength && !endFrame(sink))
                return false;
        }
        // Covers calls with size 0, which skip the loop and its own mError test.
        return !mError;
    }
} // namespace Quarnel::Tarvex::Internal
