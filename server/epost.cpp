/*
 * Puts an inner message behind a two-byte big-endian length and takes such frames apart. The
 * member operators copy the payload in and out, and the free ones encode into or decode from a
 * buffer. outerFrames cuts one read into whole frames so that each can be decoded on its own.
 */
#include "epost.h"

epost& epost::operator<<(const std::vector<unsigned char>& v)
{
    payload = v;
    return *this;
}

epost& epost::operator>>(std::vector<unsigned char>& v)
{
    v = payload;
    return *this;
}

epost& operator<<(std::vector<unsigned char>& out, epost& frame)
{
    const size_t n = frame.payload.size();
    out.clear();
    out.reserve(n + 2);
    out.push_back(static_cast<unsigned char>((n >> 8) & 0xFF));
    out.push_back(static_cast<unsigned char>(n & 0xFF));
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return frame;
}

epost& operator>>(const std::vector<unsigned char>& in, epost& frame)
{
    frame.payload.clear();
    if (in.size() <= 2)
        return frame;
    // The length must match the rest exactly: 00 05 followed by four bytes leaves the payload
    // empty.
    const size_t len = static_cast<size_t>(in[0]) * 256 + in[1];
    if (len == in.size() - 2)
        frame.payload.assign(in.begin() + 2, in.end());
    return frame;
}

std::vector<std::vector<unsigned char>> outerFrames(const std::vector<unsigned char>& read)
{
    std::vector<std::vector<unsigned char>> frames;
    size_t at = 0;
    while (read.size() - at > 2) {
        const size_t length = static_cast<size_t>(read[at]) * 256 + read[at + 1];
        const size_t end = at + 2 + length;
        // A zero length, or a frame running past the read, ends the scan, and the leftover bytes
        // make the whole read come back as one piece.
        if (length == 0 || end > read.size())
            break;
        frames.emplace_back(read.begin() + static_cast<std::ptrdiff_t>(at),
                            read.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    if (at != read.size())
        return {read};
    return frames;
}
