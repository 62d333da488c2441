/*
 * Checks that epmess, with successLog on, appends one text line per approved purchase answer to a
 * file named after the local date. Each test runs in a scratch directory that is also the working
 * directory, so todaysFile() names the file the codec is expected to write, and written() reads it
 * back. parse() clears inContainer before every parsMessage call. The cases cover the exact line
 * format, answers that must leave no file, missing and masked fields, cutting of long values, a
 * file that cannot be opened, a file already past 2 GiB and the switch read from the
 * configuration.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "epmess.h"
#include "foundation/sparse_file.h"
#include "server/codec_helpers.h"

namespace {

// The name is "success_" plus year, month and day as eight digits, then ".log", taken from the
// clock at each call, so two calls either side of midnight give different names.
std::string todaysFile()
{
    char buf[64];
    time_t now = time(nullptr);
    strftime(buf, sizeof buf, "success_%Y%m%d.log", localtime(&now));
    return buf;
}

// Encodes a complete answer with the kind under tag 0x81 and the code under 0x9B, and fixed values
// for every other item fullLine expects. The two two-byte tags (0x9F 0x06, 0x9F 0x26) are passed
// as byte strings.
bytes answer(const std::string& kind, const std::string& code)
{
    return concat({tlv(0x81, kind), tlv(0x9D, "T0000001"), tlv(0x8D, "1231"), tlv(0x8E, "2359"),
                   tlv(0x84, "000000000100"), tlv(0x89, "4111111111111111"), tlv(0x80, "02"),
                   tlv(0x98, "123456789012"), tlv(0x83, "0000000042"), tlv(0x8C, "A1B2C3"),
                   tlv(0xC1, "IVANOV);I%s"), tlv(bytes{0x9F, 0x06}, textBytes("A0000000031010")),
                   tlv(bytes{0x9F, 0x26}, textBytes("0102030405060708")), tlv(0x9B, code)});
}

// The PAN keeps four leading and four trailing digits with the rest as X, and CARDID follows from
// the PAN. The cardholder value holds ");" and "%s" and appears in the line exactly as sent, so
// values are neither escaped nor used as a format.
const std::string fullLine =
    "TERM(T0000001);DATE(1231);TIME(2359);AMOUNT(000000000100);PAN(4111XXXXXXXX1111);"
    "CARDID(VISA);RRN(123456789012);STRACE(0000000042);AUTH(A1B2C3);CARDHOLDER(IVANOV);I%s);"
    "AID(A0000000031010);TRANCERT(0102030405060708);\n";

class SuccessLog : public ::testing::Test {
protected:
    LogCapture log;
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    epmess codec;

    void SetUp() override { codec.successLog = true; }

    void parse(const bytes& in)
    {
        codec.inContainer = false;
        codec.parsMessage(in);
    }
    // Reads the whole file, so each check sees every line written so far in this test.
    std::string written() const { return readFile(dir.file(todaysFile())); }
};

// Both "00" and "000" count as approved. Each parse appends, so after the second one the file
// holds the line twice.
TEST_F(SuccessLog, OneLinePerApprovedPurchase)
{
    parse(answer("PUR", "00"));
    EXPECT_EQ(written(), fullLine);
    parse(answer("PUR", "000"));
    EXPECT_EQ(written(), fullLine + fullLine);
}

// Every row must leave no file: the switch off, a kind other than exactly "PUR" (the PURX row
// shows that a prefix is not enough), or a code that is not all zeros. No row creates the file, so
// the rows need not delete it between runs.
TEST_F(SuccessLog, NothingForOtherAnswers)
{
    struct Case {
        const char* what;
        bool on;
        const char* kind;
        const char* code;
    } cases[] = {
        {"switched off", false, "PUR", "00"}, {"refund", true, "REF", "00"},
        {"authorisation", true, "AUT", "00"}, {"declined", true, "PUR", "05"},
        {"letters", true, "PUR", "B3"},       {"kind with more text", true, "PURX", "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        codec.successLog = c.on;
        parse(answer(c.kind, c.code));
        EXPECT_FALSE(fileExists(dir.file(todaysFile())));
    }
}

// With only kind and code present, every item still appears with empty parentheses, except CARDID,
// which falls back to UNKNOWN. A one-digit "0" code is also accepted as approved.
TEST_F(SuccessLog, MissingFieldsGiveEmptyItems)
{
    parse(concat({tlv(0x81, "PUR"), tlv(0x9B, "0")}));
    EXPECT_EQ(written(), "TERM();DATE();TIME();AMOUNT();PAN();CARDID(UNKNOWN);RRN();STRACE();"
                         "AUTH();CARDHOLDER();AID();TRANCERT();\n");
}

// maskHead and maskTail set how many leading and trailing digits stay visible. With 6 and 4 on
// sixteen digits the PAN is 411111, then six X, then 1111. A number that already holds X keeps its
// form, and its 5500 prefix still gives MASTERCARD.
TEST_F(SuccessLog, CardNumberItems)
{
    struct Case {
        int head, tail;
        const char* card;
        const char* items;
    } cases[] = {
        {4, 4, "5500XXXXXXXX0004", "PAN(5500XXXXXXXX0004);CARDID(MASTERCARD);"},
        {6, 4, "4111111111111111", "PAN(411111XXXXXX1111);CARDID(VISA);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        // The file is removed before each row, so find() can only match this row's line.
        unlink(dir.file(todaysFile()).c_str());
        codec.maskHead = static_cast<uint8_t>(c.head);
        codec.maskTail = static_cast<uint8_t>(c.tail);
        parse(concat({tlv(0x81, "PUR"), tlv(0x89, c.card), tlv(0x9B, "00")}));
        EXPECT_NE(written().find(c.items), std::string::npos) << written();
    }
}

// A 300-character cardholder comes out as 255 characters. The line still continues with ";AID", so
// cutting one value does not drop the items after it.
TEST_F(SuccessLog, LongValuesAreCutToTheBuffer)
{
    parse(concat({tlv(0x81, "PUR"), tlv(0xC1, std::string(300, 'N')), tlv(0x9B, "00")}));
    EXPECT_NE(written().find("CARDHOLDER(" + std::string(255, 'N') + ");AID"), std::string::npos);
}

// A directory with the log file's name makes opening the file fail. The parse must still return
// its usual result and set field 0xEF, so the line is lost without the message failing.
TEST_F(SuccessLog, FileThatCannotBeOpenedLosesTheLine)
{
    ASSERT_EQ(mkdir(dir.file(todaysFile()).c_str(), 0755), 0);
    codec.inContainer = false;
    EXPECT_EQ(codec.parsMessage(answer("PUR", "00")), 14);
    EXPECT_EQ(textOf(codec.getField(0xEF)), "00");
}

// makeSparse creates a file of kPastTwoGiB bytes without writing them, and the test is skipped
// where that fails. The line must start exactly at that offset and the size must grow by its
// length, which needs file offsets wider than 32 bits.
TEST_F(SuccessLog, LineLandsAtTheEndOfAFileOverTwoGiB)
{
    std::string name;
    // Written across midnight, the line went to the next day's file: once more there.
    for (int attempt = 0; attempt < 2 && name != todaysFile(); ++attempt) {
        name = todaysFile();
        std::string why;
        if (!makeSparse(dir.file(name), kPastTwoGiB, why))
            GTEST_SKIP() << why;
        parse(answer("PUR", "00"));
    }
    ASSERT_EQ(name, todaysFile());
    EXPECT_EQ(readFrom(dir.file(name), kPastTwoGiB), fullLine);
    EXPECT_EQ(fileSize(dir.file(name)), kPastTwoGiB + static_cast<off_t>(fullLine.size()));
}

// The fixture is not used here and successLog is never set by hand, so each codec must take the
// switch from the configuration in effect when it is built. Both 0 and 2 leave no file, and only 1
// writes the line.
TEST(SuccessLogConfig, SwitchComesFromTheConfiguration)
{
    LogCapture log;
    TempDir dir;
    ScopedCwd cwd(dir.path());
    for (const char* value : {"0", "2"}) {
        ScopedConfig cfg(std::string("[dorvish]\nsuccess_log ") + value + "\n");
        epmess codec;
        codec.parsMessage(answer("PUR", "00"));
    }
    EXPECT_FALSE(fileExists(dir.file(todaysFile())));
    ScopedConfig cfg("[dorvish]\nsuccess_log 1\n");
    epmess codec;
    codec.parsMessage(answer("PUR", "00"));
    EXPECT_EQ(readFile(dir.file(todaysFile())), fullLine);
}

}  // namespace
