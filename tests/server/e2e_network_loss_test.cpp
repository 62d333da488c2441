// The real daemon, simulated PIN pads and cash registers over loopback, on the roads
// a lost terminal connection or one register connection asking for two numbers opens:
// each request still gets exactly one answer, and that answer agrees with what the
// terminal did.
#include <memory>

#include "e2e_pinpad.h"

namespace {

// No ping may come between a request and what the test expects of it.
const char* QUIET = "png_period 120\n";

std::string versionRequest(int n) { return "<type>0600000000</type><kkm>" + std::to_string(n) + "</kkm>"; }

// The milliseconds at the head of a PIN-pad log line.
long long padTime(const std::string& line) { return atoll(line.c_str()); }

// A PIN pad and the monotonic time before it was started: a time in its log plus that
// is never later than the moment the event really happened.
struct pad {
    long long startedMs;
    std::unique_ptr<pinpadRun> run;
    pad(const std::string& dir, int port, const std::vector<std::string>& rules, const std::string& stem = "")
        : startedMs(monoMs()),
          run(new pinpadRun(port, rules, dir + "/pinpad_" + std::to_string(port) + stem, false))
    {
    }
    // Lines holding part whose event came after the monotonic time `after`, at the earliest.
    std::vector<std::string> linesAfter(const std::string& part, long long after) const
    {
        std::vector<std::string> out;
        for (const std::string& line : run->lines(part))
            if (startedMs + padTime(line) > after)
                out.push_back(line);
        return out;
    }
};

// Asks terminal n for its version on the register's connection until it is no longer
// busy. Every document on the way must be a busy refusal and the last the version's
// answer (code 1); anything else is a document the register was not owed.
bool probeUntilIdle(cashRegister& cash, int n, int ms = 40000)
{
    const long long end = monoMs() + ms;
    while (monoMs() < end) {
        const std::string doc = cash.exchange(versionRequest(n));
        const std::string code = element(doc, "code");
        if (code == "1")
            return true;
        if (code != "914") {
            ADD_FAILURE() << "terminal " << n << ": while waiting for it to be free: " << (doc.empty() ? "no answer" : doc);
            return false;
        }
        usleep(200000);
    }
    ADD_FAILURE() << "terminal " << n << " still busy after " << ms << " ms";
    return false;
}

class E2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(pinpadBinary().c_str(), X_OK) != 0)
            FAIL() << "the pinpad program is not built: " << pinpadBinary();
    }
};

// A register's cancellation (or completion) whose terminal connection is lost while it
// is at the terminal: the register gets one 912 at about the request's deadline, and
// once that 912 has gone no repetition of the reversal reaches the terminal, so no
// terminal accepts a cancellation the register was told had failed.
TEST_F(E2E, LostTerminalUnderARegistersCancellation)
{
    const int timeoutMs = 2000;
    e2eServer server(4, std::string(QUIET) + "voi_timeout 2\ncmp_timeout 2\nvoi_repeat 1\n");
    ASSERT_TRUE(server.started);
    struct lossCase {
        const char* name;
        const char* type;               // the register's request
        std::vector<std::string> rules; // its PIN pad's
        bool restart;                   // the PIN pad ends once it has the frame, another starts after the 912
        bool reversalsAllowed;          // VOI messages may follow the 912
    };
    const lossCase cases[] = {
        {"closed, back after the deadline", "0400000000", {"VOI=silent"}, true, false},
        {"back on a new connection before the deadline", "0400000000", {"VOI=disconnect,accept"}, false, false},
        {"lost during the repetition", "0400000000", {"VOI=silent,disconnect,accept"}, false, false},
        // Its repetitions go out as VOI and undo the completion: they may follow.
        {"completion, back before the deadline", "0200940000", {"CMP=disconnect", "VOI=accept"}, false, true},
    };
    const int count = static_cast<int>(sizeof cases / sizeof cases[0]);
    std::vector<std::unique_ptr<pad>> pads;
    std::vector<std::unique_ptr<cashRegister>> registers;
    for (int n = 1; n <= count; ++n) {
        pads.emplace_back(new pad(server.run.dir, server.terminalPort(n), cases[n - 1].rules));
        ASSERT_TRUE(server.connected(n));
        registers.emplace_back(new cashRegister(server.cashPort));
        ASSERT_TRUE(probeUntilIdle(*registers.back(), n));
    }
    std::vector<long long> sentAt(count);
    for (int n = 1; n <= count; ++n) {
        const std::string trace = std::to_string(4100 + n);
        registers[n - 1]->send(std::string("<type>") + cases[n - 1].type + "</type><trace>" + trace +
                               "</trace><amount>1700</amount><kkm>" + std::to_string(n) + "</kkm>");
        sentAt[n - 1] = monoMs();
    }
    for (int n = 1; n <= count; ++n) {
        if (cases[n - 1].restart) {
            ASSERT_TRUE(pads[n - 1]->run->waitLines("recv VOI", 1));
            pads[n - 1]->run->stop();
        }
    }

    std::vector<long long> failedAt(count);
    std::vector<std::unique_ptr<pad>> back(count);
    for (int n = 1; n <= count; ++n) {
        const lossCase& c = cases[n - 1];
        SCOPED_TRACE(c.name);
        const std::string doc = registers[n - 1]->answer(30000);
        failedAt[n - 1] = monoMs();
        const long long took = failedAt[n - 1] - sentAt[n - 1];
        EXPECT_EQ("912", element(doc, "code")) << doc;
        EXPECT_EQ(std::to_string(n), element(doc, "kkm")) << doc;
        EXPECT_LE(timeoutMs - 500, took);
        EXPECT_GT(10000, took);
        if (c.restart)
            back[n - 1].reset(new pad(server.run.dir, server.terminalPort(n), {"VOI=accept"}, "_back"));
    }

    for (int n = 1; n <= count; ++n) {
        const lossCase& c = cases[n - 1];
        SCOPED_TRACE(c.name);
        // Whatever the terminal's record still does, it ends; only the register's own
        // version requests are answered on the way, and nothing comes after.
        EXPECT_TRUE(probeUntilIdle(*registers[n - 1], n));
        EXPECT_EQ("", registers[n - 1]->answer(1000));
        char trace[16];
        snprintf(trace, sizeof trace, "%010d", 4100 + n); // as the terminal message carries it
        std::vector<std::string> reversals = pads[n - 1]->run->lines("recv VOI");
        std::vector<std::string> after = pads[n - 1]->linesAfter("recv VOI", failedAt[n - 1]);
        if (back[n - 1]) {
            const std::vector<std::string> more = back[n - 1]->run->lines("recv VOI");
            reversals.insert(reversals.end(), more.begin(), more.end());
            after.insert(after.end(), more.begin(), more.end());
        }
        if (!c.reversalsAllowed) {
            EXPECT_TRUE(after.empty()) << "a reversal went to the terminal after its 912: " << after.front();
        }
        for (const std::string& r : reversals) {
            EXPECT_EQ(trace, fieldOf(r, "03")) << r;
            EXPECT_EQ("000000001700", fieldOf(r, "04")) << r;
        }
    }
}

// One register connection asks terminal 1 and then terminal 2 for a purchase, and
// terminal 1 drops the purchase with its connection. Each purchase has its own
// deadline: terminal 2's in-time approval is delivered and not reversed, and terminal
// 1's purchase gets its 912 at its own deadline, in whichever order the two come.
TEST_F(E2E, OneConnectionAskingForTwoNumbers)
{
    const int timeoutMs = 4000;
    e2eServer server(4, std::string(QUIET) + "pur_timeout 4\nvoi_timeout 1\n");
    ASSERT_TRUE(server.started);
    struct answerSeen {
        const char* code;
        bool first; // for the first terminal's purchase
    };
    struct twoNumbersCase {
        const char* name;
        int gapMs;              // between the two requests
        const char* secondRule; // the second terminal's PIN pad
        std::vector<answerSeen> answers;
    };
    const twoNumbersCase cases[] = {
        {"second approved before the first's deadline", 300, "PUR=late:500", {{"00", false}, {"912", true}}},
        // Deadlines at 4 s and 6.5 s, the approval at 5.5 s: a second or so from each.
        {"second approved between the two deadlines", 2500, "PUR=late:3000", {{"912", true}, {"00", false}}},
    };
    int first = 1;
    for (const twoNumbersCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int second = first + 1;
        pad lost(server.run.dir, server.terminalPort(first), {"PUR=disconnect"});
        pad approving(server.run.dir, server.terminalPort(second), {c.secondRule});
        ASSERT_TRUE(server.connected(first));
        ASSERT_TRUE(server.connected(second));
        cashRegister cash(server.cashPort);
        ASSERT_TRUE(probeUntilIdle(cash, first));
        ASSERT_TRUE(probeUntilIdle(cash, second));

        cash.send("<type>0200000000</type><amount>1100</amount><kkm>" + std::to_string(first) + "</kkm>");
        const long long sent = monoMs();
        ASSERT_TRUE(lost.run->waitLines("recv PUR", 1)); // each request is a read of its own
        const long long wait = sent + c.gapMs - monoMs();
        if (wait > 0)
            usleep(static_cast<useconds_t>(wait * 1000));
        cash.send("<type>0200000000</type><amount>2200</amount><kkm>" + std::to_string(second) + "</kkm>");

        std::vector<std::string> docs;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            docs.push_back(cash.answer(15000));
            const long long took = monoMs() - sent;
            const answerSeen& want = c.answers[i];
            const std::string& doc = docs.back();
            EXPECT_EQ(want.code, element(doc, "code")) << "answer " << i << ": " << doc;
            EXPECT_EQ(std::to_string(want.first ? first : second), element(doc, "kkm")) << "answer " << i << ": " << doc;
            if (want.first) {
                EXPECT_LE(timeoutMs - 500, took) << "answer " << i;
                EXPECT_GT(10000, took) << "answer " << i;
            }
        }
        EXPECT_EQ("", cash.answer(2500)); // no other document

        const std::vector<std::string> approved = approving.run->lines("recv PUR");
        ASSERT_EQ(1u, approved.size());
        const std::string secondTrace = fieldOf(approved[0], "03");
        for (const std::string& doc : docs) {
            if (element(doc, "code") == "00") {
                EXPECT_EQ(secondTrace, element(doc, "trace"));
                EXPECT_EQ("000000002200", element(doc, "amount"));
            }
        }
        const std::vector<std::string> undone = approving.run->lines("recv VOI");
        EXPECT_TRUE(undone.empty()) << "the delivered approval was reversed: " << undone.front();
        // The lost purchase may be reversed, and only it.
        const std::string firstTrace = fieldOf(lost.run->lines("recv PUR").at(0), "03");
        for (const std::string& r : lost.run->lines("recv VOI"))
            EXPECT_EQ(firstTrace, fieldOf(r, "03")) << r;
        first += 2;
    }
}

// A terminal takes a purchase and comes back on a new connection while the old one
// stays open and silent (a network loss without a FIN). The register's 912 comes at
// the purchase's own deadline, while a register still waits for it.
TEST_F(E2E, TerminalBackWhileItsOldConnectionLooksOpen)
{
    const int timeoutMs = 3000;
    e2eServer server(1, std::string(QUIET) + "pur_timeout 3\nvoi_timeout 1\n");
    ASSERT_TRUE(server.started);
    pad terminal(server.run.dir, server.terminalPort(1), {"PUR=abandon"});
    ASSERT_TRUE(server.connected(1));
    cashRegister cash(server.cashPort);
    ASSERT_TRUE(probeUntilIdle(cash, 1));

    cash.send("<type>0200000000</type><amount>1900</amount><kkm>1</kkm>");
    const long long sent = monoMs();
    const std::string doc = cash.answer(30000);
    const long long took = monoMs() - sent;
    EXPECT_EQ("912", element(doc, "code")) << doc;
    EXPECT_EQ("1", element(doc, "kkm")) << doc;
    EXPECT_LE(timeoutMs - 500, took);
    EXPECT_GT(10000, took);
    EXPECT_EQ("", cash.answer(2000)); // no other document

    // The PIN pad did come back without closing the old connection.
    EXPECT_EQ(1u, terminal.run->lines("abandon").size());
    EXPECT_EQ(2u, terminal.run->lines("connect 127").size());
    EXPECT_TRUE(terminal.run->lines("closed").empty());
    const std::vector<std::string> purchase = terminal.run->lines("recv PUR");
    ASSERT_EQ(1u, purchase.size());
    for (const std::string& r : terminal.run->lines("recv VOI")) {
        EXPECT_EQ(fieldOf(purchase[0], "03"), fieldOf(r, "03")) << r;
        EXPECT_EQ("000000001900", fieldOf(r, "04")) << r;
    }
}

} // namespace
