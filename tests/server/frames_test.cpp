#include <gtest/gtest.h>

#include "eposp.h"
#include "epost.h"
#include "server/codec_helpers.h"

namespace {

// What the server core does with an outgoing TLV message.
bytes wrap(const bytes& tlvMessage)
{
    eposp inner;
    epost outer;
    bytes work;
    inner << tlvMessage;
    work << inner;
    outer << work;
    work << outer;
    return work;
}

// What the server core does with each outer frame that a terminal's read holds
// (the read is first split with outerFrames).
bytes unwrap(const bytes& outerFrame)
{
    eposp inner;
    epost outer;
    bytes work;
    outerFrame >> outer;
    outer >> work;
    work >> inner;
    inner >> work;
    return work;
}

bytes filled(size_t n, unsigned char c = 'A') { return bytes(n, c); }

TEST(Frames, EncodeBothFramesAroundTheMessage)
{
    struct Case {
        size_t size;
        const char* head;
    } cases[] = {
        {0, "00 04 00 00 00 00"},
        {35, "00 27 00 00 00 23"},
        {300, "01 30 00 00 01 2C"},
        {65531, "FF FF 00 00 FF FB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const bytes message = filled(c.size);
        EXPECT_EQ(wrap(message), concat({hexBytes(c.head), message}));
    }
}

TEST(Frames, OuterLengthKeepsOnlyItsLow16Bits)
{
    epost outer;
    outer << filled(65536 + 3);
    bytes out;
    out << outer;
    ASSERT_EQ(out.size(), 65536u + 5);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x03);
}

TEST(Frames, EncodeDiscardsEarlierOutput)
{
    eposp inner;
    inner << hexBytes("41");
    bytes out = hexBytes("DE AD BE EF");
    out << inner;
    EXPECT_EQ(out, hexBytes("00 00 00 01 41"));
}

TEST(Frames, OuterDecode)
{
    struct Case {
        const char* in;
        const char* payload; // "" when rejected
    } cases[] = {
        {"", ""},
        {"00", ""},
        {"00 01", ""},           // length but no payload: too short
        {"00 01 41", "41"},
        {"00 02 41", ""},        // one byte less than announced
        {"00 00 41", ""},        // one byte more than announced
        {"01 00 41", ""},        // high byte of the length counts
        {"00 01 41 00 01 42", ""}, // two frames: a decode takes exactly one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        epost outer;
        hexBytes(c.in) >> outer;
        EXPECT_EQ(outer.payload, hexBytes(c.payload));
    }
}

TEST(Frames, InnerDecode)
{
    struct Case {
        const char* in;
        const char* payload;
    } cases[] = {
        {"", ""},
        {"00 00 00 00", ""},
        {"00 00 00 01 41", "41"},
        {"01 00 00 05 41 42 43 44 45", "41 42 43 44 45"}, // high half is not examined
        {"FF FF 00 01 41", "41"},
        {"00 00 00 02 41", ""},
        {"00 00 01 01 41", ""},
        {"00 00 00 01 41 42", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        eposp inner;
        hexBytes(c.in) >> inner;
        EXPECT_EQ(inner.payload, hexBytes(c.payload));
    }
}

TEST(Frames, UnwrapWholeReads)
{
    const bytes ping = hexBytes("01 03 50 4E 47 02 02 30 35");
    EXPECT_EQ(unwrap(wrap(ping)), ping);
    // An empty message looks the same as a rejected read to the caller.
    EXPECT_TRUE(unwrap(hexBytes("00 04 00 00 00 00")).empty());

    // The decoders take exactly one frame: each half of a split frame, and two frames
    // together, are rejected. The server core hands them one frame at a time, as
    // outerFrames splits the read; the halves of a split frame stay lost.
    const bytes framed = wrap(ping);
    const bytes first(framed.begin(), framed.begin() + 7), second(framed.begin() + 7, framed.end());
    EXPECT_TRUE(unwrap(first).empty());
    EXPECT_TRUE(unwrap(second).empty());
    EXPECT_TRUE(unwrap(concat({framed, framed})).empty());
}

// How a terminal's read is split before decoding: into its frames when it is an
// exact run of whole outer frames, else not at all, so that the whole read is
// refused as one broken frame would be.
TEST(Frames, OuterFramesOfARead)
{
    const bytes small = hexBytes("00 01 41");
    // Lengths of two bytes: read from the low byte alone they would say 0 and 44.
    const bytes of256 = concat({hexBytes("01 00"), filled(256)});
    const bytes of300 = concat({hexBytes("01 2C"), filled(300, 'B')});
    struct Case {
        const char* name;
        bytes in;
        std::vector<bytes> frames;
        bool whole; // the read comes back as it is
    } cases[] = {
        {"empty", {}, {}, false},
        {"one frame", small, {small}, false},
        {"two frames", hexBytes("00 01 41 00 02 42 43"), {small, hexBytes("00 02 42 43")}, false},
        {"three frames", hexBytes("00 01 41 00 01 42 00 01 43"),
         {small, hexBytes("00 01 42"), hexBytes("00 01 43")}, false},
        {"a frame of 256 bytes, then a frame", concat({of256, small}), {of256, small}, false},
        {"a frame of 300 bytes, then a frame", concat({of300, small}), {of300, small}, false},
        {"a frame, then one of 300 bytes", concat({small, of300}), {small, of300}, false},
        {"a length of 300 over 44 bytes and a frame", concat({hexBytes("01 2C"), filled(44), small}), {}, true},
        {"zero length alone", hexBytes("00 00"), {}, true},
        {"zero length, then a frame", hexBytes("00 00 00 01 41"), {}, true},
        {"a frame, 00 00, a frame", hexBytes("00 01 41 00 00 00 01 42"), {}, true},
        {"length overruns the read", hexBytes("00 05 41 42"), {}, true},
        {"a frame, then one that overruns", hexBytes("00 01 41 00 05 42"), {}, true},
        {"one byte after a frame", hexBytes("00 01 41 42"), {}, true},
        {"two bytes after a frame", hexBytes("00 01 41 00 01"), {}, true},
        {"a whole frame and part of the next", hexBytes("00 01 41 00 03 42"), {}, true},
        {"part of a frame alone", hexBytes("00 03 41"), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outerFrames(c.in), c.whole ? std::vector<bytes>{c.in} : c.frames);
    }
}

TEST(Frames, RejectedDecodeNeverKeepsAnEarlierPayload)
{
    eposp inner;
    epost outer;
    hexBytes("00 00 00 01 41") >> inner;
    hexBytes("00 01 41") >> outer;
    ASSERT_FALSE(inner.payload.empty());
    ASSERT_FALSE(outer.payload.empty());
    hexBytes("00 00 00 07 41") >> inner;
    hexBytes("00") >> outer;
    EXPECT_TRUE(inner.payload.empty());
    EXPECT_TRUE(outer.payload.empty());
}

TEST(Frames, MemberOperatorsCopyThePayload)
{
    eposp inner;
    bytes v = hexBytes("01 02");
    inner << v;
    v.push_back(3); // the frame holds its own copy
    bytes back = hexBytes("FF");
    inner >> back;
    EXPECT_EQ(back, hexBytes("01 02"));

    epost outer;
    outer << hexBytes("03");
    outer >> back;
    EXPECT_EQ(back, hexBytes("03"));
}

}  // namespace
