// The terminal dialogue: the steps of a terminal record (request, answer and
// expiry), the server's own requests, the reversals, the one answer of a
// cash-register request and the deadline of a request whose terminal is gone.
#include "work.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <time.h>

#include "log.h"

namespace {

// A trace number as a terminal writes it, digits only; false for anything else.
bool traceNumber(const std::string& text, uint32_t& out)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT32_MAX)
            return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// The kinds a terminal charges a card for: one that was not delivered is reversed.
bool financial(typemess kind)
{
    return kind == PUR || kind == REF || kind == AUT || kind == CMP;
}

// A response code that approves.
bool approvalCode(const std::string& code)
{
    return code == "0" || code == "00" || code == "000";
}

// The count saturates: wrapping to 0 would answer 912 a second time and start
// the reversals over.
void raiseVoiCount(state* record)
{
    if (record->uVoiCount < UINT16_MAX)
        ++record->uVoiCount;
}

} // namespace

void work::OnTimeout(ssock* terminal)
{
    if (!terminal) {
        logsave("ERR: arSocket == NULL (OnTimeout)");
        return;
    }
    const int* kind = static_cast<const int*>(terminal->getState());
    if (kind && *kind == CONN_CASHBOX) {
        // Armed only while its request's terminal is gone.
        askerExpired(terminal);
        return;
    }
    // The tick; the level's actions may arm something else.
    terminal->setTimeout(1000);
    char ip[16] = "";
    terminal->getIp(ip);
    unsigned n = mTerminal.get(terminal);
    if (!n) {
        // An older connection of a terminal that has connected again.
        logsave("ERR: 1 (OnTimeout), IP: %s", ip);
        drop(terminal);
        return;
    }
    state* record = mState.get(n);
    if (!record) {
        logsave("ERR: 2 (OnTimeout), IP: %s", ip);
        drop(terminal);
        return;
    }
    std::vector<unsigned char> tlv;
    switch (record->uLevel) {
    case STRNEW:
        record->uLevel = loadkeyon ? STRKEY : stlstarton ? STRSTL : STRIDLE;
        break;
    case STRKEY:
        progressOf(record).reversible = false;
        doLoadKey(record, tlv);
        send(terminal, record, tlv, stl_timeout, true);
        break;
    case STRSTL:
        progressOf(record).reversible = false;
        doStl(record, tlv);
        send(terminal, record, tlv, stl_timeout, true);
        break;
    case STRIDLE:
        idleTick(terminal, record, n);
        break;
    case STRPROC:
        expireProc(terminal, record);
        break;
    case STRPING:
        record->uIdle = 0;
        logsave("ERR: PING (OnTimeout), IP: %s", ip);
        record->uLevel = STRIDLE;
        loseQueued(record);
        drop(terminal);
        break;
    default:
        logsave("ERR: 3 (OnTimeout), IP: %s", ip);
        drop(terminal);
        break;
    }
}

void work::beginRequest(ssock* terminal, state* record)
{
    // The terminal's next operation: an earlier failed one is past undoing.
    progress& p = progressOf(record);
    p.reversible = false;
    p.reverseAfter = false;
    p.deadline = monoNow() + record->uTimeout;
    record->uLevel = STRPROC;
    record->uIdle = 0;
    terminal->setTimeout(record->uTimeout);
}

void work::idleTick(ssock* terminal, state* record, unsigned number)
{
    progress& p = progressOf(record);
    if (p.queued) {
        // The request that waited behind the ping's answer goes out now.
        p.queued = false;
        p.accepted = false;
        beginRequest(terminal, record);
        write(terminal);
        return;
    }
    // Bytes of a message the kernel could not take whole (a ping, a reversal) are no
    // request: taking them for one would restart, and reverse, the last operation.
    if (terminal->getWrLen() != 0)
        write(terminal);
    record->uIdle += 1000;
    if (record->uIdle >= png_period) {
        std::vector<unsigned char> tlv;
        doPng(number, tlv);
        record->uLevel = STRPING;
        record->uIdle = 0;
        send(terminal, record, tlv, png_timeout, false); // a ping carries no trace
        return;
    }
    if (stltimeon)
        stlTimeCheck(record);
}

void work::expireProc(ssock* terminal, state* record)
{
    const uint32_t count = record->uVoiCount;
    progress& p = progressOf(record);
    switch (record->uOper) {
    case PUR:
    case REF:
    case AUT:
        // An approval that came after the 912 gets its reversal even when the count is used up.
        if (count <= voi_repeat || p.reverseAfter) {
            if (count == 0) {
                answerFailed(record);
                logsave("ERR: send autoreversal");
            }
            raiseVoiCount(record);
            sendReversal(terminal, record);
        } else {
            raiseVoiCount(record);
            record->uIdle = 0;
            record->uLevel = STRIDLE;
        }
        break;
    case VOI:
    case CMP:
        if (loglevel > 6)
            logsave("OnTimeout: need send VOI (1)");
        if (p.asked == VOI && !p.awaiting) {
            // The register was told its cancellation failed: a repetition accepted
            // now would make it done behind that answer.
            record->uIdle = 0;
            record->uLevel = STRIDLE;
        } else if (p.asked == VOI && p.lost) {
            // Its terminal went away under it and is back: the 912 comes at the
            // deadline whatever happens, so a repetition sent before then could be
            // done behind it. The cancellation's own answer may still come until then.
            const uint64_t now = monoNow();
            if (p.deadline > now) {
                const uint64_t left = p.deadline - now;
                terminal->setTimeout(left < UINT_MAX ? static_cast<unsigned>(left) : UINT_MAX);
                break;
            }
            closingAnswer(record);
            record->uIdle = 0;
            record->uLevel = STRIDLE;
        } else if (p.reverseAfter) {
            raiseVoiCount(record);
            sendReversal(terminal, record);
        } else if (p.accepted) {
            closingAnswer(record);
            record->uIdle = 0;
            record->uLevel = STRIDLE;
        } else if (count > voi_repeat) {
            raiseVoiCount(record);
            closingAnswer(record);
            record->uIdle = 0;
            record->uLevel = STRIDLE;
        } else {
            raiseVoiCount(record);
            sendReversal(terminal, record);
        }
        break;
    default:
        // STL, FUN, VER, PIN: nothing to reverse, but the request is answered.
        closingAnswer(record);
        record->uIdle = 0;
        record->uLevel = STRIDLE;
        break;
    }
}

void work::sendReversal(ssock* terminal, state* record)
{
    std::vector<unsigned char> tlv;
    doVoi(record, tlv);
    record->uIdle = 0;
    progressOf(record).reverseAfter = false;
    send(terminal, record, tlv, voi_timeout, true);
}

void work::closingAnswer(state* record)
{
    // A purchase, refund or authorisation whose reversal was refused runs on as
    // VOI; its cash register had its 912 when the reversals began, and gets none again.
    answerFailed(record);
    logsave("ERR: No answer from pinpad");
}

void work::answerFailed(const state* record)
{
    progress& p = progressOf(record);
    if (!p.awaiting)
        return;
    p.awaiting = false;
    // A financial request told "failed" must not keep an approval that comes later.
    // One still queued never reached the terminal: there is nothing to undo.
    if (financial(p.asked) && !p.queued) {
        p.reversible = true;
        p.failedKind = p.asked;
        p.failedTrace = record->uTrace;
        p.failedAmount = record->uAmount;
    }
    if (p.asker) {
        ssock* asker = p.asker;
        armAsker(asker);
        recordErr(asker, record, ERR_NO_ANSWER);
    }
}

void work::terminalLost(state* record)
{
    progress& p = progressOf(record);
    if (record->uLevel != STRPROC || !p.awaiting || !p.asker)
        return;
    p.lost = true;
    armAsker(p.asker);
}

void work::askerExpired(ssock* connection)
{
    // Only the requests whose own deadline has come: a connection may ask for
    // several numbers, each with its own.
    const uint64_t now = monoNow();
    for (auto& entry : mProgress) {
        const progress& p = entry.second;
        if (p.asker == connection && p.awaiting && p.lost && p.deadline <= now) {
            answerFailed(entry.first);
            logsave("ERR: No answer from pinpad");
        }
    }
    armAsker(connection);
}

void work::armAsker(ssock* connection)
{
    bool armed = false;
    uint64_t first = 0;
    for (const auto& entry : mProgress) {
        const progress& p = entry.second;
        if (p.asker == connection && p.awaiting && p.lost && (!armed || p.deadline < first)) {
            first = p.deadline;
            armed = true;
        }
    }
    if (!armed) {
        connection->setTimeout(0);
        return;
    }
    const uint64_t now = monoNow();
    const uint64_t left = first > now ? first - now : 1;
    connection->setTimeout(left < UINT_MAX ? static_cast<unsigned>(left) : UINT_MAX);
}

bool work::owed(const ssock* connection)
{
    for (const auto& entry : mProgress)
        if (entry.second.asker == connection && entry.second.awaiting)
            return true;
    return false;
}

void work::forgetAsker(const ssock* connection)
{
    for (auto& entry : mProgress)
        if (entry.second.asker == connection)
            entry.second.asker = nullptr;
}

void work::send(ssock* terminal, state* record, std::vector<unsigned char>& tlv, unsigned countdown, bool traced)
{
    progressOf(record).accepted = false;
    if (traced)
        remember(record, record->uTrace);
    terminal->setTimeout(countdown);
    sendRequest(terminal, tlv);
}

void work::remember(state* record, uint32_t trace)
{
    // Zero is what a message without a trace reads as: it proves nothing.
    if (trace == 0)
        return;
    std::vector<uint32_t>& traces = progressOf(record).traces;
    // A trace sent again becomes the newest, never a second entry.
    traces.erase(std::remove(traces.begin(), traces.end(), trace), traces.end());
    traces.push_back(trace);
    if (traces.size() > TRACES_KEPT)
        traces.erase(traces.begin());
}

bool work::earlierTrace(state* record, const std::string& text)
{
    return otherTrace(record, text, record->uTrace);
}

bool work::otherTrace(state* record, const std::string& text, uint32_t own)
{
    uint32_t trace = 0;
    if (!traceNumber(text, trace) || trace == 0 || trace == own)
        return false;
    const std::vector<uint32_t>& traces = progressOf(record).traces;
    return std::find(traces.begin(), traces.end(), trace) != traces.end();
}

bool work::ownMessage(state* record)
{
    const std::string text = fieldText(0x81);
    const std::string trace = fieldText(0x83);
    typemess kind = NUL;
    if (!answerKindOf(text, kind)) {
        logsave("ERR: unsolicited message (type %s, trace %s) ignored (OnRead)", text.c_str(), trace.c_str());
        return false;
    }
    const typemess own = record->uLevel == STRKEY ? FUN : record->uLevel == STRSTL ? STL : progressOf(record).asked;
    const bool reversing = record->uLevel == STRPROC && record->uVoiCount > 0;
    const bool ownKind = kind == own || (reversing && kind == VOI);
    if (!ownKind || earlierTrace(record, trace)) {
        logsave("ERR: message of another operation (type %s, trace %s) ignored (OnRead)", text.c_str(), trace.c_str());
        return false;
    }
    return true;
}

void work::loseQueued(state* record)
{
    progress& p = progressOf(record);
    if (!p.queued)
        return;
    answerFailed(record);
    p.queued = false;
}

uint64_t work::monoNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
}

struct timeval work::wallNow()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

void work::localNow(struct tm& local, unsigned& millis)
{
    const struct timeval now = wallNow();
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    millis = static_cast<unsigned>(now.tv_usec / 1000);
}

void work::stlTimeCheck(state* record)
{
    struct tm local;
    unsigned millis = 0;
    localNow(local, millis);
    if (local.tm_hour < stlHour || (local.tm_hour == stlHour && local.tm_min < stlMin)) {
        record->bStlDone = false;
        return;
    }
    if (!record->bStlDone) {
        record->uLevel = STRSTL;
    } else if (record->uStlDay != local.tm_mday) {
        record->bStlDone = false;
        record->uLevel = STRSTL;
    }
}

void work::settled(state* record)
{
    struct tm local;
    unsigned millis = 0;
    localNow(local, millis);
    record->bStlDone = true;
    record->uStlDay = static_cast<uint8_t>(local.tm_mday);
    record->uIdle = 0;
}

void work::doLoadKey(state* record, std::vector<unsigned char>& tlv)
{
    clBuffer();
    record->uTrace = getTrace();
    addECRnumber(record->uEcr);
    addMessageId(FUN);
    addTraceNumber(record->uTrace);
    addFuncUpdateKey();
    creatData(tlv);
}

void work::doStl(state* record, std::vector<unsigned char>& tlv)
{
    clBuffer();
    record->uTrace = getTrace();
    addECRnumber(record->uEcr);
    addMessageId(STL);
    addTraceNumber(record->uTrace);
    creatData(tlv);
}

void work::doPng(unsigned number, std::vector<unsigned char>& tlv)
{
    clBuffer();
    addECRnumber(static_cast<unsigned char>(number % 100));
    addMessageId(PNG);
    creatData(tlv);
}

void work::doVoi(state* record, std::vector<unsigned char>& tlv)
{
    // The trace and amount of the request being reversed; the amount goes even when 0.
    clBuffer();
    addECRnumber(record->uEcr);
    addMessageId(VOI);
    addTraceNumber(record->uTrace);
    addTransactionAmount(record->uAmount);
    creatData(tlv);
}

bool work::createRequest(ssock* connection, std::vector<unsigned char>& tlv)
{
    std::vector<unsigned char> frame;
    mEposp << tlv;
    frame << mEposp;
    mEpost << frame;
    frame << mEpost;
    if (frame.size() > USHRT_MAX)
        return false;
    return connection->setWrBuff(frame.data(), static_cast<unsigned short>(frame.size())) != 0;
}

void work::sendRequest(ssock* connection, std::vector<unsigned char>& tlv)
{
    createRequest(connection, tlv);
    write(connection);
}

uint32_t work::getTrace()
{
    struct tm local;
    unsigned millis = 0;
    localNow(local, millis);
    char hms[16];
    strftime(hms, sizeof hms, "%H%M%S", &local);
    logsave("getTraceTime: %s", hms);
    return static_cast<uint32_t>(strtoul(hms, nullptr, 10) * 1000u + millis % 1000u);
}

void work::readTerminal(ssock* connection)
{
    unsigned char buffer[10240];
    unsigned short held = connection->getReBuff(buffer, sizeof buffer);
    if (held == 0)
        return;
    // A terminal that answers twice in quick succession (a late approval, then the
    // answer to the reversal it had waiting) can have both arrive in one read, and
    // neither may be lost: each message in turn, as if it had come in a read of its
    // own, until one of them ends the connection.
    for (const std::vector<unsigned char>& bytes : outerFrames(std::vector<unsigned char>(buffer, buffer + held))) {
        if (connection->getSocket() < 0)
            return;
        inContainer = false;
        terminalMessage(connection, bytes);
    }
}

void work::terminalMessage(ssock* connection, const std::vector<unsigned char>& bytes)
{
    std::vector<unsigned char> inner;
    std::vector<unsigned char> tlv;
    bytes >> mEpost;
    mEpost >> inner;
    inner >> mEposp;
    mEposp >> tlv;
    if (tlv.empty()) {
        logsave("Could not parse answer from port (2): %d", connection->getPort());
        return;
    }
    if (parsMessage(tlv) == 0) {
        logsave("Could not parse answer from port (1): %d", connection->getPort());
        return;
    }
    unsigned n = mTerminal.get(connection);
    if (!n) {
        logsave("ERR: socket has no cashbox number");
        drop(connection);
        return;
    }
    state* record = mState.get(n);
    if (!record) {
        logsave("ERR: not found state for pinpad");
        drop(connection);
        return;
    }
    if (loglevel > 6)
        logsave("INF1: trState = 0x%08lx, uLevel = %d (OnRead)",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record)), record->uLevel);
    // While a step waits for its answer, only its own answer moves it on.
    if ((record->uLevel == STRKEY || record->uLevel == STRSTL || record->uLevel == STRPROC) && !ownMessage(record))
        return;
    progressOf(record).accepted = reversalAccepted();
    switch (record->uLevel) {
    case STRKEY: answerKey(connection, record); break;
    case STRSTL: answerStl(connection, record); break;
    case STRPROC: answerProc(connection, record, n); break;
    case STRPING:
        // A ping may go out between a failed purchase's last reversal and its late
        // approval: that approval is no answer to the ping, and is reversed.
        if (approvalAtRest(connection, record))
            break;
        record->uIdle = 0;
        record->uLevel = STRIDLE;
        connection->setTimeout(5000);
        break;
    case STRIDLE: approvalAtRest(connection, record); break;
    default: break; // STRNEW: parsed, nothing else
    }
}

void work::answerKey(ssock* terminal, state* record)
{
    const bool present = getField(0xEF).tag != 0;
    if (!present)
        logsave("ERR: field 0xef not found. break. (OnRead)");
    if (!present || strtol(fieldText(0xEF).c_str(), nullptr, 10) == 0) {
        record->uLevel = stlstarton ? STRSTL : STRIDLE;
        terminal->setTimeout(5000);
    } else {
        // Refused: the next expiry loads the keys again.
        terminal->setTimeout(stl_timeout);
    }
}

void work::answerStl(ssock* terminal, state* record)
{
    const bool present = getField(0x9B).tag != 0;
    const std::string code = fieldText(0x9B);
    if (!present)
        logsave("ERR: field 0x9b not found. break. (OnRead)");
    if (!present || approvalCode(code) || code == "B3") {
        settled(record);
        record->uLevel = STRIDLE;
        terminal->setTimeout(5000);
    } else {
        // Refused: the next expiry settles again.
        terminal->setTimeout(stl_timeout);
    }
}

void work::answerProc(ssock* terminal, state* record, unsigned number)
{
    if (loglevel > 6)
        logsave("INF1: case STRPROC (OnRead)");
    progress& p = progressOf(record);
    if (record->uVoiCount > 0) {
        if (loglevel > 6)
            logsave("INF1: trState->uVoiCount > 0 (OnRead)");
        typemess kind = NUL;
        if (answerKindOf(fieldText(0x81), kind) && kind == VOI) {
            if (p.asked == VOI && !p.awaiting) {
                // The register was told its cancellation failed: whatever the
                // repetition did, it is not delivered and nothing more is repeated.
                lateAnswer(terminal, record);
                return;
            }
            if (p.accepted && p.asked == VOI && p.awaiting) {
                // The register's own cancellation, done on a repetition: that is its answer.
                deliver(terminal, record, number);
                return;
            }
            if (p.accepted && !p.reverseAfter) {
                // A completion undone by its repetitions has failed.
                if (p.awaiting)
                    closingAnswer(record);
                endReversals(terminal, record);
                return;
            }
            if (p.reverseAfter || record->uVoiCount <= voi_repeat) {
                raiseVoiCount(record);
                if (loglevel > 6)
                    logsave("INF1: send VOI (1)");
                record->uOper = VOI;
                terminal->setTimeout(1000);
                return;
            }
            // Refused with the reversals used up: a register still waiting hears 912.
            raiseVoiCount(record);
            if (p.awaiting)
                closingAnswer(record);
            endReversals(terminal, record);
            return;
        }
    }
    // The request's own answer. After its 912, or while a completion is being
    // undone, it is no longer the answer to give.
    if (!p.awaiting || (record->uVoiCount > 0 && p.asked == CMP)) {
        lateAnswer(terminal, record);
        return;
    }
    deliver(terminal, record, number);
}

void work::endReversals(ssock* terminal, state* record)
{
    if (loglevel > 6)
        logsave("INF1: success VOI");
    record->uVoiCount = 0;
    record->uIdle = 0;
    record->uLevel = STRIDLE;
    terminal->setTimeout(5000);
}

void work::lateAnswer(ssock* terminal, state* record)
{
    progress& p = progressOf(record);
    logLateAnswer();
    if (!financial(p.asked)) {
        // Nothing to undo: the step is over.
        record->uIdle = 0;
        record->uLevel = STRIDLE;
        terminal->setTimeout(5000);
        return;
    }
    if (!approved())
        return; // the reversals go on as they were
    // The reversals sent so far may have reached the terminal before this approval
    // existed; one more must follow it.
    p.reverseAfter = true;
    if (record->uVoiCount == 0)
        terminal->setTimeout(1000);
}

bool work::approvalAtRest(ssock* terminal, state* record)
{
    progress& p = progressOf(record);
    if (!p.reversible)
        return false;
    typemess kind = NUL;
    if (!answerKindOf(fieldText(0x81), kind) || kind != p.failedKind ||
        otherTrace(record, fieldText(0x83), p.failedTrace) || !approved())
        return false;
    logLateAnswer();
    if (p.queued) {
        // A request queued behind the ping has not begun, and the reversal must reach
        // the terminal before anything else does: the queued frame never leaves the
        // server, and its register hears 912 now. Only its frame goes: what is
        // still unsent of the ping before it belongs on the link.
        terminal->buffWrTakeBack(p.queuedBytes);
        loseQueued(record);
    }
    // The reversal carries the failed request's own trace and amount.
    record->uOper = p.failedKind;
    record->uTrace = p.failedTrace;
    record->uAmount = p.failedAmount;
    p.asked = p.failedKind;
    // Its reversals have ended; one more goes at the next expiry, and only that
    // one: the count stays used up.
    p.reverseAfter = true;
    if (record->uVoiCount <= voi_repeat)
        record->uVoiCount = voi_repeat < UINT16_MAX ? static_cast<uint16_t>(voi_repeat + 1) : UINT16_MAX;
    record->uLevel = STRPROC;
    record->uIdle = 0;
    terminal->setTimeout(1000);
    return true;
}

void work::logLateAnswer()
{
    logsave("ERR: late answer not delivered (type %s, trace %s) (OnRead)", fieldText(0x81).c_str(),
            fieldText(0x83).c_str());
}

bool work::approved()
{
    return approvalCode(fieldText(0xEF));
}

bool work::reversalAccepted()
{
    const std::string code = fieldText(0x9B);
    return fieldText(0xA1) == "Y" || code == "B4" || code == "930";
}

void work::deliver(ssock* terminal, state* record, unsigned number)
{
    // Only the connection that asked; a register that connected since did not.
    progress& p = progressOf(record);
    ssock* cashbox = p.asker;
    if (!cashbox) {
        logsave("ERR: can't find socket for kkm %d", static_cast<int>(number));
        terminal->setTimeout(1000);
        return;
    }
    if (loglevel > 6)
        logsave("INF1: createXml (OnRead)");
    std::string xml = createXml(record);
    if (loglevel != 0)
        logsave("ResponseXML=%s", xml.c_str());
    const bool placed = placeText(cashbox, xml);
    if (loglevel > 6)
        logsave("INF1: write(sockTemp) (OnRead)");
    write(cashbox);
    if (!placed) {
        // Not delivered: as for a cash register that is gone, the next expiry
        // answers 912 and reverses.
        logsave("ERR: can't put answer into socket for kkm %d", static_cast<int>(number));
        terminal->setTimeout(1000);
        return;
    }
    p.awaiting = false;
    armAsker(cashbox);
    record->uIdle = 0;
    record->uLevel = STRIDLE;
    terminal->setTimeout(5000);
    if (getField(0x9B).tag == 0)
        logsave("ERR: field 0x9B not found. break. (OnRead)");
}

