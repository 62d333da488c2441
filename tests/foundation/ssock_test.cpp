/*
 * Tests the ssock socket record: its starting state, the write buffer's compaction and
 * whole-or-nothing append, the pending-length clamp, taking back the last unsent bytes, reading
 * the receive buffer without consuming it, address text and parsing, name resolution and timeout
 * arming. Each test builds a fresh ssock and sets its public fields (wrResult, reResult, reBuff)
 * directly to reach a given state before calling the methods. Table-driven cases cover the buffer
 * limits around the 10240-byte maximum.
 */
#include "ssock.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "psnix.h"

namespace {

// Fills n bytes counting up from first and wrapping every 200, so bytes(3, 7) gives 7, 8, 9 and a
// misplaced copy shows up in a memcmp.
std::vector<unsigned char> bytes(size_t n, unsigned char first)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i % 200);
    return v;
}

TEST(SsockTest, NewRecordHoldsNoSocketAndNothingElse)
{
    ssock s;
    EXPECT_EQ(s.getSocket(), -1);
    EXPECT_EQ(s.getWrLen(), 0);
    EXPECT_EQ(s.getReBuff(nullptr, 0), 0);
    EXPECT_EQ(s.getAccept(), 0);
    EXPECT_EQ(s.timeout, 0u);
    EXPECT_FALSE(s.connectPending);
    EXPECT_FALSE(s.writePending);
    EXPECT_EQ(s.getParent(), nullptr);
    EXPECT_EQ(s.getState(), nullptr);
    // The buffer tables below treat this maximum as the write buffer's capacity.
    EXPECT_EQ(s.getMaxLen(), 10240);
}

// One row places `placed` bytes, marks `sent` of them as sent and appends `append` more; setWrBuff
// must return `result` and leave wrLen and wrResult as listed.
struct WrBuffCase {
    const char* name;
    unsigned short placed;   // bytes placed first
    unsigned short sent;     // of those, already sent
    unsigned short append;
    unsigned short result;
    unsigned short wrLen;
    unsigned short wrResult;
};

class SetWrBuffTest : public ::testing::TestWithParam<WrBuffCase> {
};

TEST_P(SetWrBuffTest, CompactsThenAppendsWholeOrNothing)
{
    const WrBuffCase& c = GetParam();
    ssock s;
    std::vector<unsigned char> first = bytes(c.placed, 1);
    if (c.placed > 0) {
        ASSERT_EQ(s.setWrBuff(first.data(), c.placed), c.placed);
    }
    s.wrResult = c.sent;
    std::vector<unsigned char> second = bytes(c.append, 7);

    EXPECT_EQ(s.setWrBuff(second.data(), c.append), c.result);
    EXPECT_EQ(s.wrLen, c.wrLen);
    EXPECT_EQ(s.wrResult, c.wrResult);

    // Unsent bytes stand at the front, followed by what was appended.
    unsigned short unsent = static_cast<unsigned short>(c.placed - c.sent);
    // The unsent prefix is compared only where compaction is visible: after a successful append,
    // or after a refusal that still moved the unsent bytes forward, so wrLen equals unsent.
    if (unsent > 0 && (c.result != 0 || unsent == c.wrLen)) {
        EXPECT_EQ(0, std::memcmp(s.wrBuff, first.data() + c.sent, unsent));
    }
    if (c.result != 0) {
        EXPECT_EQ(0, std::memcmp(s.wrBuff + unsent, second.data(), c.append));
    }
}

// Worked row: 100 placed with 40 sent leaves 60 unsent, and 60 + 10180 = 10240 fits exactly,
// giving wrLen 10240 and wrResult 0. With 10181 the total is 10241, so the append is refused, yet
// compaction has already left wrLen at 60.
INSTANTIATE_TEST_SUITE_P(Table, SetWrBuffTest,
    ::testing::Values(WrBuffCase{ "FullBufferFitsEmpty", 0, 0, 10240, 10240, 10240, 0 },
        WrBuffCase{ "OneByteTooManyRefused", 0, 0, 10241, 0, 0, 0 },
        WrBuffCase{ "UnsentMovedToFront", 100, 40, 10180, 10180, 10240, 0 },
        WrBuffCase{ "RefusedAfterCompaction", 100, 40, 10181, 0, 60, 0 },
        WrBuffCase{ "AllSentStartsOver", 100, 100, 10240, 10240, 10240, 0 },
        WrBuffCase{ "NothingSentAppends", 100, 0, 50, 50, 150, 0 },
        WrBuffCase{ "EmptyMessageAppendsNothing", 100, 40, 0, 0, 60, 0 }),
    [](const ::testing::TestParamInfo<WrBuffCase>& info) { return std::string(info.param.name); });

// getWrLen reads wrLen minus wrResult and clamps at zero: 100 - 150 reads 0, 100 - 30 reads 70.
TEST(SsockTest, WrLenNeverWrapsBelowZero)
{
    ssock s;
    s.wrLen = 100;
    s.wrResult = 100;
    EXPECT_EQ(s.getWrLen(), 0);
    s.wrResult = 150;
    EXPECT_EQ(s.getWrLen(), 0);
    s.wrResult = 30;
    EXPECT_EQ(s.getWrLen(), 70);
    s.buffWrCl();
    EXPECT_EQ(s.wrLen, 0);
    EXPECT_EQ(s.wrResult, 0);
}

TEST(SsockTest, TakeBackRemovesOnlyTheLastUnsentBytes)
{
    ssock s;
    const unsigned char first[] = { 1, 2, 3, 4 };
    const unsigned char last[] = { 5, 6, 7 };
    s.setWrBuff(first, sizeof first);
    s.setWrBuff(last, sizeof last);
    s.wrResult = 2; // part of the first message has gone
    // Seven bytes are held and two are sent, so only five are pending and taking back six is
    // refused. Taking back the three last bytes leaves 3 and 4 at indexes 2 and 3, with two bytes
    // pending.
    EXPECT_FALSE(s.buffWrTakeBack(6));
    EXPECT_EQ(s.getWrLen(), 5);
    EXPECT_TRUE(s.buffWrTakeBack(sizeof last));
    EXPECT_EQ(s.getWrLen(), 2);
    EXPECT_EQ(s.wrBuff[2], 3);
    EXPECT_EQ(s.wrBuff[3], 4);
}

TEST(SsockTest, GetReBuffCopiesAtMostHeldWithoutConsuming)
{
    struct Case {
        unsigned short held;
        unsigned short max;
        unsigned short result;
    };
    // A max of 0 acts as a size query: {8, 0, 8} returns the held count and copies nothing.
    const Case cases[] = { { 3, 5, 3 }, { 8, 5, 5 }, { 8, 0, 8 }, { 0, 5, 0 }, { 10240, 10240, 10240 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << " max " << c.max);
        ssock s;
        std::vector<unsigned char> data = bytes(c.held, 3);
        if (c.held > 0)
            std::memcpy(s.reBuff, data.data(), c.held);
        s.reResult = c.held;
        std::vector<unsigned char> out(c.max + 1, 0xEE);
        EXPECT_EQ(s.getReBuff(out.data(), c.max), c.result);
        unsigned short copied = c.max == 0 ? 0 : c.result;
        if (copied > 0) {
            EXPECT_EQ(0, std::memcmp(out.data(), data.data(), copied));
        }
        // The 0xEE sentinel just past the copied bytes shows nothing beyond the result was
        // written.
        EXPECT_EQ(out[copied], 0xEE);
        EXPECT_EQ(s.getReBuff(nullptr, 0), c.held);
    }
    ssock s;
    s.reResult = 8;
    s.buffReCl();
    EXPECT_EQ(s.getReBuff(nullptr, 0), 0);
}

TEST(SsockTest, IpAndPortReadAsHostOrder)
{
    struct Case {
        const char* ip;
        unsigned short port;
    };
    const Case cases[] = { { "10.0.200.7", 3232 }, { "255.255.255.255", 65535 }, { "0.0.0.0", 0 }, { "192.168.1.10", 1 } };
    for (const Case& c : cases) {
        ssock s;
        // PSFillAddrIn gets network-order values; getIp and getPort must give dotted text and host
        // order. Sixteen chars hold the longest dotted quad plus its terminator.
        PSFillAddrIn(&s.destAddr, inet_addr(c.ip), htons(c.port));
        char out[16];
        s.getIp(out);
        EXPECT_STREQ(out, c.ip);
        EXPECT_EQ(s.getPort(), c.port);
    }
}

TEST(SsockTest, ParsIpPortSplitsAtFirstColon)
{
    struct Case {
        const char* text;
        bool split;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        { "10.1.2.3:8080", true, "10.1.2.3", "8080" },
        { "a:b:c", true, "a", "b:c" },
        { ":5", true, "", "5" },
        { "host:", true, "host", "" },
        { "nocolon", false, "untouched", "untouched" },
        { "", false, "untouched", "untouched" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ssock s;
        char host[32] = "untouched";
        char port[32] = "untouched";
        // Only the first colon splits, so later colons stay in the port part; without any colon
        // both outputs keep their previous text.
        EXPECT_EQ(s.parsIpPort(c.text, host, port), c.split);
        EXPECT_STREQ(host, c.host);
        EXPECT_STREQ(port, c.port);
    }
}

TEST(SsockTest, SetDestAddrResolvesOrLeavesAddressAlone)
{
    ssock s;
    ASSERT_TRUE(s.setDestAddr("127.0.0.1", 3232));
    char out[16];
    s.getIp(out);
    EXPECT_STREQ(out, "127.0.0.1");
    EXPECT_EQ(s.getPort(), 3232);
    EXPECT_EQ(s.destAddr.sin_family, AF_INET);

    sockaddr_in before = s.destAddr;
    // The .invalid domain never resolves, so resolution fails and destAddr must stay bytewise
    // unchanged.
    EXPECT_FALSE(s.setDestAddr("no-such-host.invalid", 80));
    EXPECT_EQ(0, std::memcmp(&before, &s.destAddr, sizeof before));
    EXPECT_FALSE(s.setDestAddr(nullptr, 80));
    EXPECT_EQ(0, std::memcmp(&before, &s.destAddr, sizeof before));
}

// timeoutSeq advances on each setTimeout call, including a repeat of 500 and a disarm with 0, so
// three calls add three.
TEST(SsockTest, SetTimeoutMarksEveryArming)
{
    ssock s;
    unsigned seq = s.timeoutSeq;
    s.setTimeout(500);
    EXPECT_EQ(s.timeout, 500u);
    s.setTimeout(500);
    s.setTimeout(0);
    EXPECT_EQ(s.timeout, 0u);
    // A re-arm with the same value must still be told apart.
    EXPECT_EQ(s.timeoutSeq, seq + 3);
}

} // namespace
