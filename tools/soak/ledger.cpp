#include "ledger.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// One purchase, refund or authorisation as a PIN pad saw it.
struct Seen {
    std::string kind;
    unsigned long long trace = 0;
    unsigned long long amount = 0;
    long long recvMs = 0;
    long long answerMs = -1;
    Fault fault = Fault::Approve;
    std::vector<long long> reversalsMs;
};

struct Line {
    long long ms = 0;
    std::vector<std::string> words;
};

bool parseLine(const std::string& text, Line& line)
{
    std::istringstream in(text);
    std::string word;
    if (!(in >> line.ms))
        return false;
    line.words.clear();
    while (in >> word)
        line.words.push_back(word);
    return !line.words.empty();
}

// The value of field `tag` (lower-case hex as the log writes it), or "" when absent.
std::string fieldOf(const Line& line, const char* tag)
{
    const std::string prefix = std::string(tag) + "=";
    for (size_t i = 2; i < line.words.size(); ++i)
        if (line.words[i].compare(0, prefix.size(), prefix) == 0)
            return line.words[i].substr(prefix.size());
    return "";
}

unsigned long long number(const std::string& text)
{
    return std::strtoull(text.c_str(), nullptr, 10);
}

bool financial(const std::string& kind)
{
    return kind == "PUR" || kind == "REF" || kind == "AUT";
}

// A register's own cancellation or completion of an operation it got approved, as its PIN
// pad saw it: the message itself and every reversal message with its trace and amount
// that came after the register sent it.
struct Own {
    const Operation* op = nullptr;
    unsigned long long trace = 0;
    long long reachedMs = -1;           // its own message (VOI or CMP) at the PIN pad
    unsigned completions = 0;           // CMP messages
    Fault completionFault = Fault::Approve;  // the PIN pad's step for the first
    std::vector<long long> reversalsMs; // VOI messages, the cancellation's own first
    std::vector<Planned> reversalSteps;
};

// A 912 was certainly sent before a message that reached the PIN pad this much after the
// register had it; a repetition in order comes a whole voi_timeout before the 912.
const long long kAfterFailedMs = 500;

// What one PIN pad's log tells about the reach of a request that it may never have got.
struct PadEvents {
    std::vector<long long> connectsMs;
    std::vector<std::pair<long long, Fault>> pings;
    // When each operation of the terminal began: a purchase, refund, authorisation, or a
    // register's own cancellation or completion.
    std::vector<long long> startsMs;
};

struct Arrival {
    long long ms = 0;
    Fault fault = Fault::Approve;
};

// The latest time at which the server may give a request its first document: its own
// timeout from when its PIN pad got it (or, when it never did, from when it might have
// gone out after a ping), and 20 s from any connect of the PIN pad before that; for a
// register's VOI or CMP each time followed by its repetitions (one more after a late
// approval of a completion).
long long dueMs(const Operation& op, long long reachedMs, const std::vector<long long>& connectsMs, unsigned voiRepeat,
                const DueTimes& t)
{
    const long long own = op.kind == "VOI" ? t.reversalMs : op.kind == "CMP" ? t.completionMs : t.requestMs;
    const long long repeats =
        op.kind == "VOI" || op.kind == "CMP" ? static_cast<long long>(voiRepeat + 2) * t.reversalMs : 0;
    long long due = (reachedMs >= 0 ? reachedMs : op.sentMs + t.queueMs) + own + repeats;
    for (long long c : connectsMs)
        if (c >= op.sentMs && c <= due)
            due = std::max(due, c + t.reconnectMs + repeats);
    return due + t.marginMs;
}

bool began(const std::vector<long long>& startsMs, long long afterMs, long long byMs)
{
    return std::any_of(startsMs.begin(), startsMs.end(), [&](long long ms) { return ms > afterMs && ms <= byMs; });
}

std::string describe(unsigned terminal, const Seen& s)
{
    return "terminal " + std::to_string(terminal) + " " + s.kind + " trace " + std::to_string(s.trace) + " amount " +
           std::to_string(s.amount) + " (" + faultName(s.fault) + ")";
}

}  // namespace

Ledger audit(const std::vector<LogSource>& logs, const std::vector<const Operation*>& ops, unsigned voiRepeat,
             long long marginMs, const DueTimes& times)
{
    Ledger ledger;
    std::map<unsigned, PadEvents> pads;
    std::map<unsigned long long, Arrival> arrivals;  // by amount, the first time a PIN pad got it
    std::map<unsigned long long, const Operation*> byAmount;
    std::map<unsigned, std::vector<long long>> sendsByKkm;
    std::map<unsigned, std::vector<Own>> owns;  // by number, in the order sent
    for (const Operation* op : ops) {
        if (financial(op->kind))
            byAmount[op->amount] = op;
        else {
            Own own;
            own.op = op;
            own.trace = number(op->trace);
            owns[op->kkm].push_back(std::move(own));
        }
        sendsByKkm[op->kkm].push_back(op->sentMs);
    }
    for (auto& entry : owns)
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const Own& a, const Own& b) { return a.op->sentMs < b.op->sentMs; });
    // The register's request that a reversal or completion message at `terminal` carries:
    // the last one sent before it for that trace and amount. The PIN pad's clock may read
    // a little early.
    auto ownOf = [&](unsigned terminal, unsigned long long trace, unsigned long long amount, long long at) -> Own* {
        auto found = owns.find(terminal);
        if (found == owns.end())
            return nullptr;
        Own* hit = nullptr;
        for (Own& o : found->second)
            if (o.trace == trace && o.op->amount == amount && o.op->sentMs <= at + 5)
                hit = &o;
        return hit;
    };
    for (auto& entry : sendsByKkm)
        std::sort(entry.second.begin(), entry.second.end());
    // Another request for the same number in [from, to] registers a connection for it
    // again, so an answer the server got then may have found a cash register after all.
    auto sentBetween = [&](unsigned kkm, long long from, long long to) {
        const std::vector<long long>& sends = sendsByKkm[kkm];
        auto it = std::upper_bound(sends.begin(), sends.end(), from);
        return it != sends.end() && *it <= to;
    };

    for (const LogSource& src : logs) {
        std::ifstream in(src.path);
        std::vector<Seen> seen;
        std::map<std::pair<unsigned long long, unsigned long long>, size_t> index;
        std::map<std::string, size_t> count;
        std::string text;
        Line line;
        while (std::getline(in, text)) {
            if (!parseLine(text, line))
                continue;
            const std::string& event = line.words[0];
            const long long at = src.startMs + line.ms;
            if (event == "closed" && line.words.size() >= 3 && line.words[1] == "by") {
                ++ledger.drops;
                continue;
            }
            if (event == "connect" && line.words.size() >= 2 && line.words[1] != "failed") {
                pads[src.terminal].connectsMs.push_back(at);
                continue;
            }
            if ((event != "recv" && event != "send") || line.words.size() < 2)
                continue;
            const std::string& kind = line.words[1];
            if (event == "recv") {
                const size_t n = count[kind]++;
                const Fault fault = src.plan->step(kind, n).fault;
                const unsigned long long trace = number(fieldOf(line, "03")), amount = number(fieldOf(line, "04"));
                Own* own = kind == "VOI" || kind == "CMP" ? ownOf(src.terminal, trace, amount, at) : nullptr;
                if (own) {
                    // The register asked for it: its own operation, not the server's reversal.
                    if (own->reachedMs < 0 && kind == own->op->kind) {
                        own->reachedMs = at;
                        pads[src.terminal].startsMs.push_back(at);
                    }
                    if (kind == "CMP") {
                        if (++own->completions == 1)
                            own->completionFault = fault;
                    } else {
                        ++ledger.reversalsSeen;
                        ++ledger.ownReversals;
                        ++ledger.reversalFaults[faultName(fault)];
                        own->reversalsMs.push_back(at);
                        own->reversalSteps.push_back(src.plan->step(kind, n));
                    }
                } else if (kind == "CMP") {
                    ledger.violations.push_back("terminal " + std::to_string(src.terminal) +
                                                ": a completion no register asked for: " + text);
                } else if (financial(kind)) {
                    pads[src.terminal].startsMs.push_back(at);
                    Seen s;
                    s.kind = kind;
                    s.trace = number(fieldOf(line, "03"));
                    s.amount = number(fieldOf(line, "04"));
                    s.recvMs = at;
                    s.fault = fault;
                    index[{s.trace, s.amount}] = seen.size();
                    seen.push_back(s);
                    arrivals.emplace(s.amount, Arrival{at, fault});
                    ++ledger.requestFaults[faultName(fault)];
                    ++ledger.requestsAtTerminals;
                } else if (kind == "VOI") {
                    ++ledger.reversalsSeen;
                    ++ledger.reversalFaults[faultName(fault)];
                    auto it = index.find({trace, amount});
                    if (it == index.end())
                        ledger.violations.push_back("terminal " + std::to_string(src.terminal) +
                                                    ": reversal of no request it received: " + text);
                    else
                        seen[it->second].reversalsMs.push_back(at);
                } else if (kind == "PNG") {
                    ++ledger.pingFaults[faultName(fault)];
                    pads[src.terminal].pings.emplace_back(at, fault);
                }
            } else if (financial(kind)) {
                const unsigned long long trace = number(fieldOf(line, "83")), amount = number(fieldOf(line, "84"));
                auto it = index.find({trace, amount});
                if (it != index.end() && seen[it->second].answerMs < 0)
                    seen[it->second].answerMs = at;
            }
        }

        for (size_t i = 0; i < seen.size(); ++i) {
            const Seen& s = seen[i];
            auto found = byAmount.find(s.amount);
            const Operation* op = found == byAmount.end() ? nullptr : found->second;
            const unsigned reversals = static_cast<unsigned>(s.reversalsMs.size());
            ledger.mostReversals = std::max(ledger.mostReversals, reversals);
            // An answer that came after the reversals began may be an approval that none of
            // them could undo yet: one more follows it, beyond the count.
            const bool answeredLate = s.answerMs >= 0 && !s.reversalsMs.empty() && s.reversalsMs.front() < s.answerMs;
            const unsigned allowed = voiRepeat + 1 + (answeredLate ? 1 : 0);
            if (reversals > allowed)
                ledger.violations.push_back(describe(src.terminal, s) + ": " + std::to_string(reversals) +
                                            " reversals, more than " + std::to_string(allowed));
            if (!op) {
                ledger.violations.push_back(describe(src.terminal, s) + ": no cash register sent it");
                continue;
            }
            if (op->kkm != src.terminal)
                ledger.violations.push_back(describe(src.terminal, s) + ": sent for terminal " +
                                            std::to_string(op->kkm));
            if (op->outcome == Operation::Busy || op->outcome == Operation::NotThere) {
                ledger.violations.push_back(describe(src.terminal, s) + ": reached the terminal, but the register got " +
                                            op->code);
                continue;
            }
            if (op->outcome == Operation::Foreign) {
                // A broken promise of its own, which the cash register reports.
                ++ledger.foreignAnswered;
                continue;
            }
            if (op->outcome == Operation::Answered) {
                // Delivered in time: the sale stands and must not be undone.
                ++ledger.deliveredChecked;
                if (reversals > 0)
                    ledger.violations.push_back(describe(src.terminal, s) +
                                                ": reversed although its answer reached the register");
                continue;
            }
            bool must = unanswered(s.fault) || op->outcome == Operation::NoAnswer;
            if (!must && op->closedMs >= 0 && s.answerMs >= 0 && s.answerMs - op->closedMs >= marginMs &&
                !sentBetween(op->kkm, op->closedMs, s.answerMs + marginMs))
                must = true;  // the answer found no cash register
            if (!must)
                continue;
            ++ledger.mustReverse;
            if (reversals == 0)
                ledger.violations.push_back(describe(src.terminal, s) + ", register: " + outcomeName(op->outcome) +
                                            ": never reversed");
            else
                ++ledger.reversed;
            // A late approval came after its 912 and after the reversals sent with it: one
            // of them must follow it, unless the terminal had begun another operation (a
            // request of the server's read before the approval, or key loading after a
            // reconnect) by the time the server could have read it.
            if (s.fault == Fault::Late && s.answerMs >= 0) {
                const long long readBy = s.answerMs + marginMs;
                const bool followed = std::any_of(s.reversalsMs.begin(), s.reversalsMs.end(),
                                                  [&](long long ms) { return ms >= s.answerMs; });
                const bool nextBegan = began(pads[src.terminal].startsMs, s.recvMs, readBy);
                const std::vector<long long>& connects = pads[src.terminal].connectsMs;
                const bool reconnected = std::any_of(connects.begin(), connects.end(),
                                                     [&](long long ms) { return ms > s.recvMs && ms <= readBy; });
                if (!followed && !nextBegan && !reconnected)
                    ledger.violations.push_back(describe(src.terminal, s) +
                                                ": approved after its 912, and no reversal followed the approval");
            }
        }
    }

    // The registers' own cancellations and completions: the first message at most once,
    // repetitions within the limit, an unanswered completion repeated as a reversal, and
    // no cancellation that its register was told had failed carried out after that.
    std::map<const Operation*, Arrival> ownArrivals;
    for (auto& entry : owns) {
        for (const Own& o : entry.second) {
            const Operation& op = *o.op;
            const std::string what = "terminal " + std::to_string(op.kkm) + " register's " + op.kind + " trace " +
                                     op.trace + " amount " + std::to_string(op.amount);
            if (o.reachedMs < 0)
                continue;
            ++ledger.ownAtTerminals;
            if (op.outcome == Operation::Busy || op.outcome == Operation::NotThere)
                ledger.violations.push_back(what + ": reached the terminal, but the register got " + op.code);
            if (o.completions > 1)
                ledger.violations.push_back(what + ": " + std::to_string(o.completions) + " completion messages");
            if (o.reversalsMs.size() > voiRepeat + 2)
                ledger.violations.push_back(what + ": " + std::to_string(o.reversalsMs.size()) +
                                            " reversal messages, more than " + std::to_string(voiRepeat + 2));
            // A completion the terminal left unanswered may have been carried out: it is undone.
            if (op.kind == "CMP" && unanswered(o.completionFault) && o.reversalsMs.empty())
                ledger.violations.push_back(what + " (" + faultName(o.completionFault) +
                                            "): never repeated as a reversal");
            ownArrivals[&op] = Arrival{o.reachedMs, Fault::Approve};
            if (op.kind != "VOI" || op.outcome != Operation::NoAnswer || op.firstMs < 0)
                continue;
            for (size_t k = 0; k < o.reversalsMs.size(); ++k) {
                const long long at = o.reversalsMs[k];
                const Planned& step = o.reversalSteps[k];
                if (at >= op.firstMs + kAfterFailedMs) {
                    ++ledger.repeatedAfterFailed;
                    if (reversalDone(step.fault)) {
                        ++ledger.doneAfterFailed;
                        ledger.violations.push_back(what + ": answered 912, then sent to the terminal again " +
                                                    std::to_string(at - op.firstMs) + " ms later and carried out (" +
                                                    faultName(step.fault) + ")");
                    }
                } else if (step.fault == Fault::Late && at + step.delayMs > op.firstMs) {
                    ++ledger.lateDoneAfterFailed;
                }
            }
        }
    }

    // Every request gets a document while its register waits for it: the first by its due
    // time, unless its connection ended before that.
    for (const Operation* op : ops) {
        if (op->outcome == Operation::Foreign) {
            ++ledger.foreignInstead;
            continue;
        }
        const Arrival* arrival = nullptr;
        if (financial(op->kind)) {
            auto found = arrivals.find(op->amount);
            arrival = found == arrivals.end() ? nullptr : &found->second;
        } else {
            auto found = ownArrivals.find(op);
            arrival = found == ownArrivals.end() ? nullptr : &found->second;
        }
        const PadEvents& pad = pads[op->kkm];
        const long long due = dueMs(*op, arrival ? arrival->ms : -1, pad.connectsMs, voiRepeat, times);
        if (op->firstMs >= 0 && op->firstMs <= due) {
            ++ledger.inTime;
            if (ledger.closestMs < 0 || due - op->firstMs < ledger.closestMs)
                ledger.closestMs = due - op->firstMs;
            continue;
        }
        if (op->firstMs < 0 && op->outcome == Operation::Lost && arrival) {
            // The server had read it, so the connection it closed was owed this answer.
            ++ledger.lostOwed;
            ledger.violations.push_back("a connection closed by the server while it was owed an answer: terminal " +
                                        std::to_string(op->kkm) + " " + op->kind + " amount " +
                                        std::to_string(op->amount) + " on connection " +
                                        std::to_string(op->connection) + ", closed " +
                                        std::to_string(op->closedMs - op->sentMs) +
                                        " ms after its sending; its PIN pad got it after " +
                                        std::to_string(std::max(0LL, arrival->ms - op->sentMs)) + " ms");
            continue;
        }
        if (op->firstMs < 0 && op->closedMs >= 0 && op->closedMs <= due) {
            ++(op->outcome == Operation::Lost ? ledger.lostBeforeDue : ledger.closedBeforeDue);
            continue;
        }
        ++ledger.unanswered;
        std::string text = "terminal " + std::to_string(op->kkm) + " " + op->kind + " amount " +
                           std::to_string(op->amount) + (op->trace.empty() || financial(op->kind) ? "" : " trace " + op->trace) +
                           ": no document within " + std::to_string(due - op->sentMs) +
                           " ms of its sending while its register stayed connected (";
        if (arrival) {
            // The PIN pad's log counts whole milliseconds from a start taken just after ours.
            text += "its PIN pad got it after " + std::to_string(std::max(0LL, arrival->ms - op->sentMs)) + " ms";
            if (financial(op->kind))
                text += std::string(", ") + faultName(arrival->fault);
        } else {
            text += "it never reached its PIN pad";
            for (auto it = pad.pings.rbegin(); it != pad.pings.rend(); ++it)
                if (it->first <= op->sentMs) {
                    text += "; its last ping before it, " + std::to_string(op->sentMs - it->first) +
                            " ms earlier: " + faultName(it->second);
                    break;
                }
        }
        text += "); " + (op->firstMs >= 0 ? "the first came after " + std::to_string(op->firstMs - op->sentMs) + " ms"
                                          : "none came in the " + std::to_string(op->closedMs - op->sentMs) +
                                                " ms until its connection ended");
        ledger.violations.push_back("a request without an answer: " + text);
    }
    return ledger;
}
