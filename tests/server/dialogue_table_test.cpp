// The terminal record's state machine, one case per transition: a level, one
// event (countdown expiry, terminal answer, cash-register request) and what must
// follow: the next level, the countdown armed, what went to the terminal and
// what went to the cash register.
#include <functional>

#include "dialogue_fixture.h"

namespace {

// Runs every row of the table through one parameterised test. Each run sets the record's level and
// the row's setup, applies the settings, drains both peers and rearms the countdown to KEPT, so
// that only the single event's effects are measured. The event is then fired: an expiry, a
// terminal answer or a cash-register request. Step checks the level, the countdown or the dropped
// connection, the one frame to the terminal, the one document code to the cash register, an
// optional log line and an optional probe. Setup helpers compose by wrapping: the wrapper runs the
// inner setup first and then adds its own condition.
enum eventKind { EXPIRY, ANSWER, REQUEST };

// Runs before apply() and before both received streams are drained, so whatever it sends is not
// counted against the row; only what stays queued in a write buffer survives.
typedef std::function<void(dialogueTest&)> setup;
// Gets the fixture and the frames decoded from what the terminal received during the event. It
// runs after all of Step's own checks, so it may fire further events, as reversalAfter does.
typedef std::function<void(dialogueTest&, const std::vector<message>&)> probe;

// One transition. Its name is also the test name, so it must be unique and made only of letters,
// digits and underscores.
struct row {
    const char* name;
    // Set into uLevel before the setup runs, so a setup may still change it, as queuedBehindPing
    // does; 6 is a level outside the named ones.
    uint8_t level;
    eventKind on;
    setup given;        // settings and record fields before the event
    std::string input;  // answer fields or request body
    // The uLevel expected after the event.
    uint8_t next;
    unsigned countdown; // KEPT: not touched; GONE: connection dropped
    const char* sent;   // kind of the one message sent to the terminal, "" for none
    const char* code;   // code of the one answer to the cash register, "" for none
    // A substring that must appear in the log; nullptr skips the check.
    const char* logLine;
    // An extra probe run last; nullptr skips it.
    probe check;
};

// The terminal's answers.
const std::string PUR_OK = tlv(0x81, "PUR") + tlv(0x9B, "00");
// A key-loading answer has kind "FUN" with the result under 0x9B; only a FUN answer ends STRKEY.
const std::string KEY_OK = tlv(0x81, "FUN") + tlv(0x9B, "00");
const std::string KEY_REFUSED = tlv(0x81, "FUN") + tlv(0x9B, "05");
// Has no 0x9B field, and the key step treats it like a refusal and repeats with countdown 11000.
const std::string KEY_NO_CODE = tlv(0x81, "FUN");
const std::string STL_OK = tlv(0x81, "STL") + tlv(0x9B, "00");
// B3 ends a settlement like 00 does, while 05 repeats it.
const std::string STL_B3 = tlv(0x81, "STL") + tlv(0x9B, "B3");
const std::string STL_REFUSED = tlv(0x81, "STL") + tlv(0x9B, "05");
// Without a code the settlement still counts as done, and the log reports that field 0x9b was not
// found.
const std::string STL_NO_CODE = tlv(0x81, "STL");
// A reversal answer also carries 0xA1; with "Y" and 00 it is accepted.
const std::string VOI_Y = tlv(0x81, "VOI") + tlv(0x9B, "00") + tlv(0xA1, "Y");
// B4 and the three-character 930 are accepted as reversal successes too, and count is reset to 0.
const std::string VOI_B4 = tlv(0x81, "VOI") + tlv(0x9B, "B4");
const std::string VOI_930 = tlv(0x81, "VOI") + tlv(0x9B, "930");
// Refused: code 05 with 0xA1 "N".
const std::string VOI_N = tlv(0x81, "VOI") + tlv(0x9B, "05") + tlv(0xA1, "N");
// Answers the ping and returns STRPING to STRIDLE.
const std::string PNG_OK = tlv(0x81, "PNG") + tlv(0x9B, "00");
// A kind that no operation asks for, so it is logged as unsolicited.
const std::string IND = tlv(0x81, "IND") + tlv(0x9B, "00");

// Cash-register requests for number 1.
const std::string PUR_REQ = "<type>0200000000</type><amount>500</amount><kkm>1</kkm>";
// A type the server answers with code 2 without sending anything to the terminal.
const std::string BAD_TYPE = "<type>0100000000</type><kkm>1</kkm>";

// Puts the record in STRPROC's situation: operation kind sent with trace 123 and amount 500, after
// count reversals, with traces 99 and 123 both remembered.
setup outstanding(typemess kind, uint16_t count)
{
    return [kind, count](dialogueTest& t) {
        t.record->uOper = kind;
        // count 0 means no reversal has been sent yet. For example, outstanding(PUR, 1) passes
        // false to setAsker, so a late PUR approval is not delivered.
        t.record->uVoiCount = count;
        // Trace 123 is what reversal frames must repeat, zero-padded to "0000000123".
        t.record->uTrace = 123;
        t.record->uAmount = 500;
        workPeer::setAsked(t.core, t.record, kind);
        // A purchase, refund or authorisation had its 912 with its first reversal; a
        // reversal or completion of the register waits for its answer to the end.
        workPeer::setAsker(t.core, t.record, t.cashbox.record, count == 0 || kind == VOI || kind == CMP);
        // An earlier operation of this terminal, then the outstanding one.
        workPeer::remember(t.core, t.record, 99);
        // Remembering 99 makes answers carrying EARLIER count as another operation's. A trace
        // never remembered, such as "42", is still taken as this operation's answer.
        workPeer::remember(t.core, t.record, 123);
    };
}

// A purchase whose first reversal was refused: it runs on as VOI.
setup reversedPurchase(uint16_t count)
{
    // The asker flag is decided while uOper is still PUR, so with count above 0 the register
    // counts as already told 912. uOper is then switched to VOI, and the rows show that expiry
    // takes the reversal path without a second 912.
    return [count](dialogueTest& t) {
        outstanding(PUR, count)(t);
        t.record->uOper = VOI;
    };
}

// The codec's last answer passes the reversal success test, and went nowhere.
setup acceptedAnswerParsed(setup then)
{
    // The answer is fed at STRIDLE, where answers change nothing (see idle_answer_ignored), so
    // VOI_Y remains the codec's last parse. Rows using this show that a later expiry ends the
    // repetitions as though the reversal were accepted.
    return [then](dialogueTest& t) {
        t.record->uLevel = STRIDLE;
        t.answer(VOI_Y);
        t.record->uLevel = STRPROC;
        then(t);
    };
}

// Leaves this little room in the cash register's write buffer.
setup cashRegisterBufferFull(setup then, size_t room)
{
    // The inner setup runs first, and then the filler takes all but room bytes. A room of 100 is
    // too small for a PUR answer while 2000 is enough; 400 is too small for the VOI answer.
    return [then, room](dialogueTest& t) {
        then(t);
        const std::vector<unsigned char> filler(ssock::BUFF_SIZE - room, 'x');
        // A failing ASSERT here only leaves the lambda; the test is marked failed but goes on.
        ASSERT_NE(0, t.cashbox.record->setWrBuff(filler.data(), static_cast<unsigned short>(filler.size())));
    };
}

// A request waits behind the ping in the terminal's write buffer; with idle the
// ping has been answered since.
setup queuedBehindPing(bool idle)
{
    // At STRPING a request is not sent but queued in the terminal's write buffer. With idle set,
    // the level moves to STRIDLE so an idle request meets the queued frame and gets 914.
    return [idle](dialogueTest& t) {
        t.record->uLevel = STRPING;
        t.request(PUR_REQ);
        if (idle)
            t.record->uLevel = STRIDLE;
    };
}

probe oneFrameQueued()
{
    return [](dialogueTest& t, const std::vector<message>&) {
        // The unsent bytes begin at wrResult and run getWrLen bytes. Exactly one PUR frame there
        // shows that the second request was refused, not queued behind the first.
        const std::string queued(reinterpret_cast<const char*>(t.terminal.record->wrBuff + t.terminal.record->wrResult),
                                 static_cast<size_t>(t.terminal.record->getWrLen()));
        const std::vector<message> frames = messages(queued);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ("PUR", frames[0].at(0x01));
    };
}

// The outstanding purchase is left exactly as it was.
probe untouched(uint16_t count)
{
    // Trace 123 and PUR are the values outstanding set, so any change means the ignored message
    // reached the record.
    return [count](dialogueTest& t, const std::vector<message>&) {
        EXPECT_EQ(count, t.record->uVoiCount);
        EXPECT_EQ(123u, t.record->uTrace);
        EXPECT_EQ(PUR, t.record->uOper);
    };
}

// A message of many fields, approved: every field counts, the count stops at 255.
std::string manyFields(size_t total)
{
    // PUR_OK's two fields plus the trace make three, so the loop starts at 3. For example,
    // manyFields(256) adds 253 filler fields to reach 256, and the trace matches the outstanding
    // 123.
    std::string out = PUR_OK + tlv(0x83, "0000000123");
    for (size_t i = 3; i < total; ++i)
        out += tlv(0xD0, "A");
    return out;
}

// The trace of the earlier operation that outstanding remembers.
const std::string EARLIER = tlv(0x83, "0000000099");
// These are only prefixes, so rows using them match whatever type and trace follow.
const std::string IGNORED = "ERR: message of another operation (type ";
const std::string UNASKED = "ERR: unsolicited message (type ";

probe voiCount(uint16_t expected)
{
    return [expected](dialogueTest& t, const std::vector<message>&) { EXPECT_EQ(expected, t.record->uVoiCount); };
}

// A reversal frame repeats the request's trace 123 and its amount 500 padded to twelve digits,
// with 0x02 set to "01".
probe reversalOfTheRequest(uint16_t expectedCount)
{
    return [expectedCount](dialogueTest& t, const std::vector<message>& sent) {
        EXPECT_EQ(expectedCount, t.record->uVoiCount);
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ("0000000123", sent[0].at(0x03));
        EXPECT_EQ("000000000500", sent[0].at(0x04));
        EXPECT_EQ("01", sent[0].at(0x02));
    };
}

// An approval came after the 912: the next expiry sends a reversal whatever the count.
probe reversalAfter(uint16_t count)
{
    // Fires the next expiry itself. Even with count 3, where proc_expiry_reversals_used_up goes
    // idle, a reversal of trace 123 goes out, and the register gets nothing.
    return [count](dialogueTest& t, const std::vector<message>&) {
        EXPECT_EQ(count, t.record->uVoiCount);
        t.expire();
        const std::vector<message> sent = messages(t.terminal.received());
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ("VOI", sent[0].at(0x01));
        EXPECT_EQ("0000000123", sent[0].at(0x03));
        EXPECT_TRUE(documents(t.cashbox.received()).empty());
    };
}

// Keeps the documents' order, so one expected code also proves that there was neither a second
// document nor a duplicate.
std::vector<std::string> codes(const std::string& stream)
{
    std::vector<std::string> out;
    for (const std::string& d : documents(stream))
        out.push_back(element(d, "code"));
    return out;
}

probe settledToday(bool done)
{
    // A finished settlement records day 15 and zeroes the idle counter; stl_answer_ok starts from
    // uIdle 7000 and must end at 0.
    return [done](dialogueTest& t, const std::vector<message>&) {
        EXPECT_EQ(done, t.record->bStlDone);
        if (done) {
            EXPECT_EQ(15, t.record->uStlDay);
            EXPECT_EQ(0u, t.record->uIdle);
        }
    };
}

// Grouped by starting level; within a level, expiries come first, then answers, then requests.
const row ROWS[] = {
    // STRNEW: the first expiry picks the start-up step.
    {"new_expiry_loads_keys", STRNEW, EXPIRY, [](dialogueTest& t) { t.settings.loadkeyon = 2; t.settings.stlstarton = true; },
     "", STRKEY, 1000, "", "", nullptr, nullptr},
    {"new_expiry_settles", STRNEW, EXPIRY, [](dialogueTest& t) { t.settings.stlstarton = true; }, "", STRSTL, 1000, "", "",
     nullptr, nullptr},
    {"new_expiry_goes_idle", STRNEW, EXPIRY, nullptr, "", STRIDLE, 1000, "", "", nullptr, nullptr},
    {"new_answer_ignored", STRNEW, ANSWER, nullptr, PUR_OK, STRNEW, KEPT, "", "", nullptr, nullptr},
    {"new_request_busy", STRNEW, REQUEST, nullptr, PUR_REQ, STRNEW, KEPT, "", "914", nullptr, nullptr},

    // STRKEY
    {"key_expiry_loads", STRKEY, EXPIRY, nullptr, "", STRKEY, 11000, "FUN", "", nullptr,
     [](dialogueTest& t, const std::vector<message>& sent) {
         // The key-loading frame carries 0x0D "07", and its trace is uTrace 120000000 printed as
         // ten zero-padded digits.
         EXPECT_EQ("07", sent.at(0).at(0x0D));
         EXPECT_EQ("0120000000", sent.at(0).at(0x03));
         EXPECT_EQ(120000000u, t.record->uTrace);
     }},
    {"key_answer_ok_then_settle", STRKEY, ANSWER, [](dialogueTest& t) { t.settings.stlstarton = true; }, KEY_OK, STRSTL,
     5000, "", "", nullptr, nullptr},
    {"key_answer_ok_then_idle", STRKEY, ANSWER, nullptr, KEY_OK, STRIDLE, 5000, "", "", nullptr, nullptr},
    {"key_answer_refused_repeats", STRKEY, ANSWER, nullptr, KEY_REFUSED, STRKEY, 11000, "", "", nullptr, nullptr},
    {"key_answer_without_code_repeats", STRKEY, ANSWER, nullptr, KEY_NO_CODE, STRKEY, 11000, "", "", nullptr, nullptr},
    {"key_request_busy", STRKEY, REQUEST, nullptr, PUR_REQ, STRKEY, KEPT, "", "914", nullptr, nullptr},
    // ... only a key-loading answer ends it.
    {"key_answer_purchase_ignored", STRKEY, ANSWER, nullptr, PUR_OK, STRKEY, KEPT, "", "",
     "ERR: message of another operation (type PUR, trace ) ignored (OnRead)\n", nullptr},
    {"key_answer_settlement_ignored", STRKEY, ANSWER, nullptr, STL_OK, STRKEY, KEPT, "", "", IGNORED.c_str(), nullptr},
    {"key_answer_unsolicited_ignored", STRKEY, ANSWER, nullptr, IND, STRKEY, KEPT, "", "", UNASKED.c_str(), nullptr},

    // STRSTL
    {"stl_expiry_settles", STRSTL, EXPIRY, nullptr, "", STRSTL, 11000, "STL", "", nullptr,
     [](dialogueTest&, const std::vector<message>& sent) { EXPECT_EQ("0120000000", sent.at(0).at(0x03)); }},
    {"stl_answer_ok", STRSTL, ANSWER, [](dialogueTest& t) { t.record->uIdle = 7000; }, STL_OK, STRIDLE, 5000, "", "",
     nullptr, settledToday(true)},
    {"stl_answer_b3_counts_as_done", STRSTL, ANSWER, nullptr, STL_B3, STRIDLE, 5000, "", "", nullptr, settledToday(true)},
    {"stl_answer_without_code_counts_as_done", STRSTL, ANSWER, nullptr, STL_NO_CODE, STRIDLE, 5000, "", "",
     "ERR: field 0x9b not found. break. (OnRead)\n", settledToday(true)},
    {"stl_answer_refused_repeats", STRSTL, ANSWER, nullptr, STL_REFUSED, STRSTL, 11000, "", "", nullptr, settledToday(false)},
    {"stl_request_busy", STRSTL, REQUEST, nullptr, PUR_REQ, STRSTL, KEPT, "", "914", nullptr, nullptr},
    // ... only a settlement answer ends it, and not one of an earlier settlement.
    {"stl_answer_purchase_ignored", STRSTL, ANSWER, nullptr, PUR_OK, STRSTL, KEPT, "", "", IGNORED.c_str(),
     settledToday(false)},
    {"stl_answer_unsolicited_ignored", STRSTL, ANSWER, nullptr, tlv(0x81, "JRN"), STRSTL, KEPT, "", "",
     "ERR: unsolicited message (type JRN, trace ) ignored (OnRead)\n", settledToday(false)},
    {"stl_answer_earlier_trace_ignored", STRSTL, ANSWER,
     [](dialogueTest& t) {
         // The current trace 124 is not 99, so a settlement answer carrying the remembered 99
         // belongs to another operation.
         workPeer::remember(t.core, t.record, 99);
         t.record->uTrace = 124;
     },
     STL_OK + EARLIER, STRSTL, KEPT, "", "", IGNORED.c_str(), settledToday(false)},
    {"stl_answer_own_trace", STRSTL, ANSWER,
     [](dialogueTest& t) {
         // With the current trace also 99, the same answer is this settlement's own and ends it.
         workPeer::remember(t.core, t.record, 99);
         t.record->uTrace = 99;
     },
     STL_OK + EARLIER, STRIDLE, 5000, "", "", nullptr, settledToday(true)},

    // STRIDLE
    {"idle_expiry_writes_queued_request", STRIDLE, EXPIRY,
     [](dialogueTest& t) {
         // The request is queued at STRPING, and moving to STRIDLE stands for the ping's answer,
         // so the expiry writes the queued frame and zeroes uIdle 4000.
         t.record->uLevel = STRPING;
         t.request(PUR_REQ);
         t.record->uLevel = STRIDLE; // the ping has been answered
         t.record->uIdle = 4000;
     },
     "", STRPROC, 12000, "PUR", "", nullptr,
     [](dialogueTest& t, const std::vector<message>&) { EXPECT_EQ(0u, t.record->uIdle); }},
    {"idle_expiry_pings", STRIDLE, EXPIRY, [](dialogueTest& t) { t.record->uIdle = 29000; }, "", STRPING, 6000, "PNG", "",
     nullptr,
     [](dialogueTest& t, const std::vector<message>& sent) {
         // uIdle 29000 leads to a ping and is reset. The ping frame has 0x02 "01" and, unlike a
         // request, no 0x03 trace.
         EXPECT_EQ(0u, t.record->uIdle);
         EXPECT_EQ("01", sent.at(0).at(0x02));
         EXPECT_EQ(0u, sent.at(0).count(0x03));
     }},
    {"idle_expiry_ticks", STRIDLE, EXPIRY, [](dialogueTest& t) { t.record->uIdle = 5000; }, "", STRIDLE, 1000, "", "",
     nullptr, [](dialogueTest& t, const std::vector<message>&) { EXPECT_EQ(6000u, t.record->uIdle); }},
    {"idle_answer_ignored", STRIDLE, ANSWER, nullptr, PUR_OK, STRIDLE, KEPT, "", "", nullptr, nullptr},
    {"idle_request_sent", STRIDLE, REQUEST, [](dialogueTest& t) { t.record->uIdle = 9000; }, PUR_REQ, STRPROC, 12000,
     "PUR", "", nullptr,
     [](dialogueTest& t, const std::vector<message>& sent) {
         // Sending a request zeroes both the idle counter and the reversal count, and the amount
         // 500 goes out as "000000000500".
         EXPECT_EQ(0u, t.record->uIdle);
         EXPECT_EQ(0u, t.record->uVoiCount);
         EXPECT_EQ("000000000500", sent.at(0).at(0x04));
     }},
    {"idle_request_unknown_type", STRIDLE, REQUEST, nullptr, BAD_TYPE, STRIDLE, KEPT, "", "2", nullptr, nullptr},
    {"idle_request_behind_queued_frame_busy", STRIDLE, REQUEST, queuedBehindPing(true), PUR_REQ, STRIDLE, KEPT, "",
     "914", nullptr, oneFrameQueued()},
    {"idle_request_terminal_not_connected", STRIDLE, REQUEST,
     [](dialogueTest& t) { workPeer::terminals(t.core).del(1u); }, PUR_REQ, STRIDLE, KEPT, "", "911",
     "ERR: 3 (proc)\n", nullptr},

    // STRPROC, expiry of a purchase, refund or authorisation: 912, then reversals.
    {"proc_expiry_first_reversal", STRPROC, EXPIRY, outstanding(PUR, 0), "", STRPROC, 14000, "VOI", "912",
     "ERR: send autoreversal\n", reversalOfTheRequest(1)},
    {"proc_expiry_next_reversal", STRPROC, EXPIRY, outstanding(REF, 2), "", STRPROC, 14000, "VOI", "", nullptr,
     reversalOfTheRequest(3)},
    {"proc_expiry_reversals_used_up", STRPROC, EXPIRY, outstanding(AUT, 3), "", STRIDLE, 1000, "", "", nullptr,
     voiCount(4)},
    {"proc_expiry_count_saturates", STRPROC, EXPIRY,
     [](dialogueTest& t) {
         // count 65535 with voi_repeat 70000 allows another reversal. The count must stay 65535
         // rather than wrap to 0.
         outstanding(PUR, 65535)(t);
         t.settings.voi_repeat = 70000;
     },
     "", STRPROC, 14000, "VOI", "", nullptr, reversalOfTheRequest(65535)},
    // ... of a reversal or completion from the cash register: repeated as reversals.
    {"proc_expiry_void_after_accepted_answer", STRPROC, EXPIRY, acceptedAnswerParsed(outstanding(VOI, 0)),
     "", STRIDLE, 1000, "", "912", "ERR: No answer from pinpad\n", voiCount(0)},
    {"proc_expiry_void_used_up", STRPROC, EXPIRY, outstanding(VOI, 3), "", STRIDLE, 1000, "", "912",
     "ERR: No answer from pinpad\n", voiCount(4)},
    // ... of a purchase that runs on as VOI: its cash register had its 912 already.
    {"proc_expiry_reversed_purchase_used_up", STRPROC, EXPIRY, reversedPurchase(3), "", STRIDLE, 1000, "", "",
     "ERR: No answer from pinpad\n", voiCount(4)},
    {"proc_expiry_reversed_purchase_after_accepted_answer", STRPROC, EXPIRY, acceptedAnswerParsed(reversedPurchase(2)),
     "", STRIDLE, 1000, "", "", "ERR: No answer from pinpad\n", voiCount(2)},
    {"proc_expiry_reversed_purchase_repeated", STRPROC, EXPIRY, reversedPurchase(2), "", STRPROC, 14000, "VOI", "",
     nullptr, reversalOfTheRequest(3)},
    {"proc_expiry_completion_repeated", STRPROC, EXPIRY, outstanding(CMP, 0), "", STRPROC, 14000, "VOI", "", nullptr,
     reversalOfTheRequest(1)},
    // ... of anything else: nothing to reverse, but the request is answered.
    {"proc_expiry_settlement", STRPROC, EXPIRY, outstanding(STL, 0), "", STRIDLE, 1000, "", "912",
     "ERR: No answer from pinpad\n", nullptr},
    {"proc_expiry_version", STRPROC, EXPIRY, outstanding(VER, 0), "", STRIDLE, 1000, "", "912",
     "ERR: No answer from pinpad\n", nullptr},
    {"proc_expiry_diagnostics", STRPROC, EXPIRY, outstanding(FUN, 0), "", STRIDLE, 1000, "", "912",
     "ERR: No answer from pinpad\n", nullptr},
    {"proc_expiry_pin", STRPROC, EXPIRY, outstanding(PIN, 0), "", STRIDLE, 1000, "", "912",
     "ERR: No answer from pinpad\n", nullptr},
    // ... and once only: a request that had its 912 (its terminal was lost) gets none again.
    {"proc_expiry_settlement_answered_before", STRPROC, EXPIRY,
     [](dialogueTest& t) {
         // The register already had its 912 for this settlement, so expiry goes idle and sends
         // nothing.
         outstanding(STL, 0)(t);
         workPeer::setAsker(t.core, t.record, t.cashbox.record, false);
     },
     "", STRIDLE, 1000, "", "", nullptr, nullptr},
    {"proc_expiry_purchase_answered_before", STRPROC, EXPIRY,
     [](dialogueTest& t) {
         // The purchase is still reversed, with count moving 0 to 1 and the log line written, but
         // no second 912 goes out.
         outstanding(PUR, 0)(t);
         workPeer::setAsker(t.core, t.record, t.cashbox.record, false);
     },
     "", STRPROC, 14000, "VOI", "", "ERR: send autoreversal\n", reversalOfTheRequest(1)},
    // A cancellation of the register told 912 is not repeated: a repetition accepted
    // then would make "failed" a lie. A completion told 912 is still undone.
    {"proc_expiry_cancellation_answered_before", STRPROC, EXPIRY,
     [](dialogueTest& t) {
         // outstanding already passes true for VOI, so this call clears it to stand for the 912
         // having been sent.
         outstanding(VOI, 1)(t);
         workPeer::setAsker(t.core, t.record, t.cashbox.record, false);
     },
     "", STRIDLE, 1000, "", "", nullptr, nullptr},
    {"proc_expiry_completion_answered_before", STRPROC, EXPIRY,
     [](dialogueTest& t) {
         outstanding(CMP, 1)(t);
         workPeer::setAsker(t.core, t.record, t.cashbox.record, false);
     },
     "", STRPROC, 14000, "VOI", "", nullptr, reversalOfTheRequest(2)},
    {"proc_answer_cancellation_answered_before", STRPROC, ANSWER,
     [](dialogueTest& t) {
         // The answer's trace matches 123 but the register was already told 912, so it is logged
         // as late, not delivered, and the level goes idle.
         outstanding(VOI, 1)(t);
         workPeer::setAsker(t.core, t.record, t.cashbox.record, false);
     },
     VOI_Y + tlv(0x83, "0000000123"), STRIDLE, 5000, "", "",
     "ERR: late answer not delivered (type VOI, trace 0000000123) (OnRead)\n", nullptr},

    // STRPROC, answers.
    {"proc_answer_reversal_accepted_y", STRPROC, ANSWER, outstanding(PUR, 1), VOI_Y, STRIDLE, 5000, "", "", nullptr,
     voiCount(0)},
    {"proc_answer_reversal_accepted_b4", STRPROC, ANSWER, outstanding(PUR, 1), VOI_B4, STRIDLE, 5000, "", "", nullptr,
     voiCount(0)},
    {"proc_answer_reversal_accepted_930", STRPROC, ANSWER, outstanding(PUR, 1), VOI_930, STRIDLE, 5000, "", "", nullptr,
     voiCount(0)},
    {"proc_answer_reversal_refused_used_up", STRPROC, ANSWER, outstanding(PUR, 3), VOI_N, STRIDLE, 5000, "", "", nullptr,
     voiCount(0)},
    {"proc_answer_reversal_refused", STRPROC, ANSWER, outstanding(PUR, 1), VOI_N, STRPROC, 1000, "", "", nullptr,
     [](dialogueTest& t, const std::vector<message>&) {
         // A refused reversal with count 1 raises it to 2, switches uOper to VOI and waits 1000
         // for the next expiry.
         EXPECT_EQ(2, t.record->uVoiCount);
         EXPECT_EQ(VOI, t.record->uOper);
     }},
    {"proc_answer_delivered", STRPROC, ANSWER, outstanding(PUR, 0), PUR_OK, STRIDLE, 5000, "", "00", nullptr, nullptr},
    // ... after its 912 the request's own answer is not delivered, and an approval
    // gets a reversal after it, also with the reversals used up.
    {"proc_answer_late_after_912_not_delivered", STRPROC, ANSWER, outstanding(PUR, 1), PUR_OK, STRPROC, KEPT, "", "",
     "ERR: late answer not delivered (type PUR, trace ) (OnRead)\n", reversalAfter(1)},
    {"proc_answer_late_after_912_reversals_used_up", STRPROC, ANSWER, outstanding(AUT, 3),
     tlv(0x81, "AUT") + tlv(0x9B, "00"), STRPROC, KEPT, "", "", "ERR: late answer not delivered (type AUT, trace ) (OnRead)\n",
     reversalAfter(3)},
    {"proc_answer_late_refusal_after_912", STRPROC, ANSWER, outstanding(REF, 3), tlv(0x81, "REF") + tlv(0x9B, "05"),
     STRPROC, KEPT, "", "", "ERR: late answer not delivered (type REF, trace ) (OnRead)\n",
     [](dialogueTest& t, const std::vector<message>&) {
         t.expire(); // the count is used up and nothing was approved: no reversal
         // Neither a reversal nor a code follows the expiry.
         EXPECT_TRUE(messages(t.terminal.received()).empty());
         EXPECT_EQ(STRIDLE, t.record->uLevel);
     }},
    {"proc_answer_late_after_912_of_a_lost_terminal", STRPROC, ANSWER,
     [](dialogueTest& t) {
         // A purchase with count 0 whose register was already told 912. The late approval is
         // withheld and the countdown becomes 1000, so reversalAfter(0) then sends the reversal.
         outstanding(PUR, 0)(t);
         workPeer::setAsker(t.core, t.record, t.cashbox.record, false);
     },
     PUR_OK, STRPROC, 1000, "", "", "ERR: late answer not delivered (type PUR, trace ) (OnRead)\n", reversalAfter(0)},
    {"proc_answer_late_version_after_912", STRPROC, ANSWER,
     [](dialogueTest& t) {
         // A version request has nothing to reverse, so its late answer just ends it at STRIDLE.
         outstanding(VER, 0)(t);
         workPeer::setAsker(t.core, t.record, t.cashbox.record, false);
     },
     tlv(0x81, "VER") + tlv(0x9B, "00"), STRIDLE, 5000, "", "", "ERR: late answer not delivered (type VER, trace ) (OnRead)\n",
     nullptr},
    // ... during the undoing of a completion, the completion's approval is not its answer.
    {"proc_answer_completion_during_repetitions", STRPROC, ANSWER, outstanding(CMP, 1), tlv(0x81, "CMP") + tlv(0x9B, "00"),
     STRPROC, KEPT, "", "", "ERR: late answer not delivered (type CMP, trace ) (OnRead)\n", reversalAfter(1)},
    {"proc_answer_cash_register_gone", STRPROC, ANSWER,
     [](dialogueTest& t) {
         // With no register socket, the answer cannot go anywhere; the level stays STRPROC with
         // countdown 1000.
         outstanding(PUR, 0)(t);
         t.hangUp(t.cashbox);
     },
     PUR_OK, STRPROC, 1000, "", "", "ERR: can't find socket for kkm 1\n", nullptr},
    {"proc_answer_cash_register_buffer_full", STRPROC, ANSWER, cashRegisterBufferFull(outstanding(PUR, 0), 100), PUR_OK,
     STRPROC, 1000, "", "", "ERR: can't put answer into socket for kkm 1\n", untouched(0)},
    {"proc_answer_fits_the_cash_register_buffer", STRPROC, ANSWER, cashRegisterBufferFull(outstanding(PUR, 0), 2000),
     PUR_OK, STRIDLE, 5000, "", "00", nullptr, nullptr},
    {"proc_answer_of_256_fields_delivered", STRPROC, ANSWER, outstanding(PUR, 0), manyFields(256), STRIDLE, 5000, "",
     "00", nullptr, nullptr},
    {"proc_answer_of_512_fields_delivered", STRPROC, ANSWER, outstanding(PUR, 0), manyFields(512), STRIDLE, 5000, "",
     "00", nullptr, nullptr},
    {"proc_request_busy", STRPROC, REQUEST, nullptr, PUR_REQ, STRPROC, KEPT, "", "914", nullptr, nullptr},

    // STRPROC, messages of other operations: logged, and nothing else changes.
    {"proc_answer_earlier_purchase_ignored", STRPROC, ANSWER, outstanding(PUR, 0), PUR_OK + EARLIER, STRPROC, KEPT, "",
     "", "ERR: message of another operation (type PUR, trace 0000000099) ignored (OnRead)\n", untouched(0)},
    {"proc_answer_late_reversal_ignored", STRPROC, ANSWER, outstanding(PUR, 0), VOI_Y + EARLIER, STRPROC, KEPT, "", "",
     IGNORED.c_str(), untouched(0)},
    {"proc_answer_reversal_without_trace_ignored", STRPROC, ANSWER, outstanding(PUR, 0), VOI_Y, STRPROC, KEPT, "", "",
     IGNORED.c_str(), untouched(0)},
    {"proc_answer_settlement_ignored", STRPROC, ANSWER, outstanding(PUR, 0), STL_OK, STRPROC, KEPT, "", "",
     IGNORED.c_str(), untouched(0)},
    {"proc_answer_kind_searched_in_table_order", STRPROC, ANSWER, outstanding(REF, 0),
     tlv(0x81, "VOIREF") + tlv(0x9B, "00"), STRPROC, KEPT, "", "", IGNORED.c_str(), nullptr},
    {"proc_answer_earlier_accepted_reversal_ignored", STRPROC, ANSWER, outstanding(PUR, 1), VOI_Y + EARLIER, STRPROC,
     KEPT, "", "", IGNORED.c_str(), untouched(1)},
    {"proc_answer_earlier_purchase_during_reversal_ignored", STRPROC, ANSWER, outstanding(PUR, 1), PUR_OK + EARLIER,
     STRPROC, KEPT, "", "", IGNORED.c_str(), untouched(1)},
    // ... and messages nobody asked for.
    {"proc_answer_unsolicited_ignored", STRPROC, ANSWER, outstanding(PUR, 0), IND, STRPROC, KEPT, "", "",
     "ERR: unsolicited message (type IND, trace ) ignored (OnRead)\n", untouched(0)},
    {"proc_answer_without_kind_ignored", STRPROC, ANSWER, outstanding(PUR, 0), tlv(0x9B, "00") + EARLIER, STRPROC, KEPT,
     "", "", "ERR: unsolicited message (type , trace 0000000099) ignored (OnRead)\n", untouched(0)},
    {"proc_answer_null_kind_ignored", STRPROC, ANSWER, outstanding(PUR, 0), tlv(0x81, "NUL"), STRPROC, KEPT, "", "",
     UNASKED.c_str(), untouched(0)},
    {"proc_answer_unsolicited_during_reversal_ignored", STRPROC, ANSWER, outstanding(PUR, 1), tlv(0x81, "JRN"), STRPROC,
     KEPT, "", "", UNASKED.c_str(), untouched(1)},
    // ... while its own answers are still taken: its trace, a trace this server
    // never sent, no trace, a reversal of its own.
    {"proc_answer_own_trace_delivered", STRPROC, ANSWER, outstanding(PUR, 0), PUR_OK + tlv(0x83, "0000000123"), STRIDLE,
     5000, "", "00", nullptr, nullptr},
    {"proc_answer_terminal_numbering_delivered", STRPROC, ANSWER, outstanding(PUR, 0), PUR_OK + tlv(0x83, "42"),
     STRIDLE, 5000, "", "00", nullptr, nullptr},
    {"proc_answer_trace_not_a_number_delivered", STRPROC, ANSWER, outstanding(PUR, 0), PUR_OK + tlv(0x83, "99A"),
     STRIDLE, 5000, "", "00", nullptr, nullptr},
    {"proc_answer_own_reversal_delivered", STRPROC, ANSWER, outstanding(VOI, 0), VOI_Y + tlv(0x83, "0000000123"),
     STRIDLE, 5000, "", "00", nullptr, nullptr},
    // ... a reversal or completion of the register is answered once, however its repetitions end.
    {"proc_answer_reversal_of_completion_accepted", STRPROC, ANSWER, outstanding(CMP, 1), VOI_Y, STRIDLE, 5000, "", "912",
     "ERR: No answer from pinpad\n", voiCount(0)},
    {"proc_answer_repeated_reversal_accepted", STRPROC, ANSWER, outstanding(VOI, 1), VOI_Y, STRIDLE, 5000, "", "00",
     nullptr, nullptr},
    {"proc_answer_repeated_reversal_refused_used_up", STRPROC, ANSWER, outstanding(VOI, 3), VOI_N, STRIDLE, 5000, "",
     "912", "ERR: No answer from pinpad\n", voiCount(0)},
    {"proc_answer_repeated_completion_refused_used_up", STRPROC, ANSWER, outstanding(CMP, 3), VOI_N, STRIDLE, 5000, "",
     "912", "ERR: No answer from pinpad\n", voiCount(0)},
    {"proc_answer_repeated_reversal_accepted_buffer_full", STRPROC, ANSWER,
     cashRegisterBufferFull(outstanding(VOI, 1), 400), VOI_Y, STRPROC, 1000, "", "",
     "ERR: can't put answer into socket for kkm 1\n",
     [](dialogueTest& t, const std::vector<message>&) {
         // Drains the stream and clears the register's write buffer so the expiry's document has
         // room; exactly one 912 must then arrive.
         t.cashbox.received();
         t.cashbox.record->buffWrCl();
         t.expire(); // the cancellation is done; the register hears that it got no answer
         EXPECT_EQ(std::vector<std::string>{"912"}, codes(t.cashbox.received()));
         EXPECT_EQ(STRIDLE, t.record->uLevel);
         EXPECT_TRUE(messages(t.terminal.received()).empty());
     }},
    // ... one classification of a message's kind: "VOI" anywhere in 0x81 is a reversal answer.
    {"proc_answer_refused_reversal_kind_contains_voi", STRPROC, ANSWER, outstanding(PUR, 1),
     tlv(0x81, "VOI ") + tlv(0x9B, "05") + tlv(0xA1, "N"), STRPROC, 1000, "", "", nullptr, voiCount(2)},

    // STRPING
    {"ping_expiry_drops_the_connection", STRPING, EXPIRY, [](dialogueTest& t) { t.record->uIdle = 3000; }, "", STRIDLE,
     GONE, "", "", "ERR: PING (OnTimeout), IP: 127.0.0.1\n",
     [](dialogueTest& t, const std::vector<message>&) { EXPECT_EQ(0u, t.record->uIdle); }},
    {"ping_answer", STRPING, ANSWER, [](dialogueTest& t) { t.record->uIdle = 3000; }, PNG_OK, STRIDLE, 5000, "", "",
     nullptr, [](dialogueTest& t, const std::vector<message>&) { EXPECT_EQ(0u, t.record->uIdle); }},
    {"ping_request_queued", STRPING, REQUEST, nullptr, PUR_REQ, STRPING, KEPT, "", "", nullptr,
     [](dialogueTest& t, const std::vector<message>&) { EXPECT_GT(t.terminal.record->getWrLen(), 0); }},
    {"ping_request_behind_queued_frame_busy", STRPING, REQUEST, queuedBehindPing(false), PUR_REQ, STRPING, KEPT, "",
     "914", nullptr, oneFrameQueued()},
    {"ping_request_unknown_type", STRPING, REQUEST, nullptr, BAD_TYPE, STRPING, KEPT, "", "2", nullptr,
     [](dialogueTest& t, const std::vector<message>&) { EXPECT_EQ(0, t.terminal.record->getWrLen()); }},

    // A level the machine does not know.
    {"unknown_level_expiry", 6, EXPIRY, nullptr, "", 6, GONE, "", "", "ERR: 3 (OnTimeout), IP: 127.0.0.1\n", nullptr},
    {"unknown_level_answer", 6, ANSWER, nullptr, PUR_OK, 6, KEPT, "", "", nullptr, nullptr},
};

// gtest prints the parameter through this, showing the row's name instead of its raw bytes.
void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

// The fixture plus the row as its parameter.
class TransitionTable : public dialogueTest, public ::testing::WithParamInterface<row> {};

TEST_P(TransitionTable, Step)
{
    // A reference into ROWS, which lives for the whole program.
    const row& r = GetParam();
    record->uLevel = r.level;
    if (r.given)
        r.given(*this);
    // Runs after the setup so the settings it changed take effect.
    apply();
    // Discards what setup and apply() sent.
    terminal.received();
    cashbox.received();
    // A countdown still equal to KEPT afterwards means the event did not rearm it.
    terminal.record->setTimeout(KEPT);

    switch (r.on) {
    case EXPIRY: expire(); break;
    case ANSWER: answer(r.input); break;
    case REQUEST: request(r.input); break;
    }

    EXPECT_EQ(r.next, record->uLevel);
    // Read what the terminal got once: for a dropped connection, the close comes after it.
    const std::string toTerminal = terminal.received();
    // For GONE, the terminal list must be empty and the peer must see the close.
    if (r.countdown == GONE) {
        EXPECT_EQ(0u, workPeer::terminals(core).size());
        EXPECT_TRUE(terminal.peerClosed());
    } else {
        EXPECT_EQ(r.countdown, countdown());
    }
    // Decoded once and also passed to the probe.
    const std::vector<message> sent = messages(toTerminal);
    // An empty string means no frame; the field is dereferenced, so rows must use "" and never
    // nullptr.
    if (*r.sent) {
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(r.sent, sent[0].at(0x01));
    } else {
        EXPECT_TRUE(sent.empty());
    }
    const std::vector<std::string> docs = documents(cashbox.received());
    if (*r.code) {
        ASSERT_EQ(1u, docs.size());
        EXPECT_EQ(r.code, element(docs[0], "code"));
    } else {
        // The streamed docs[0] is only evaluated when the check fails, that is when docs is not
        // empty.
        EXPECT_TRUE(docs.empty()) << docs[0];
    }
    if (r.logLine) {
        // On failure the whole log is printed for comparison.
        EXPECT_TRUE(contains(dir.log(), r.logLine)) << dir.log();
    }
    if (r.check)
        r.check(*this, sent);
}

// Names each case from its row, so renaming a row renames its test.
INSTANTIATE_TEST_SUITE_P(Dialogue, TransitionTable, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<row>& info) { return std::string(info.param.name); });

} // namespace
