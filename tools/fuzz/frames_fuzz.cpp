// A terminal read is split into its outer frames, which must join back into it, and
// unwrapped from both frames; whatever is accepted must encode back to the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "eposp.h"
#include "epost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> read(data, data + size);

    // The pieces are the read itself, cut at frame bounds: nothing lost, added or moved.
    const std::vector<std::vector<unsigned char>> pieces = outerFrames(read);
    std::vector<unsigned char> joined;
    for (const std::vector<unsigned char>& piece : pieces)
        joined.insert(joined.end(), piece.begin(), piece.end());
    if (joined != read || (read.empty() != pieces.empty()))
        abort();
    // A read cut into several pieces is cut into whole outer frames, none of them empty.
    if (pieces.size() > 1) {
        for (const std::vector<unsigned char>& piece : pieces) {
            epost one;
            piece >> one;
            if (one.payload.empty())
                abort();
        }
    }

    epost outer;
    eposp inner;
    std::vector<unsigned char> work;

    read >> outer;
    if (!outer.payload.empty()) {
        std::vector<unsigned char> again;
        again << outer;
        if (again != read)
            abort();
    }
    outer >> work;

    work >> inner;
    if (!inner.payload.empty()) {
        std::vector<unsigned char> again;
        again << inner;
        // Bytes 0 and 1 of the inner length are not examined on the way in.
        if (again.size() != work.size() || !std::equal(again.begin() + 2, again.end(), work.begin() + 2))
            abort();
    }
    // The same bytes decoded as an inner frame alone.
    read >> inner;
    return 0;
}
