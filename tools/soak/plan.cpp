/*
 * Draws from a seeded generator the fault each simulated PIN pad plays for each request of each
 * kind, and turns those plans into rule text. The constructor fills one step list per kind by
 * calling that kind's drawer once per step, in a fixed order, so the same generator state and
 * request count give the same plan. rules() writes the lists out through stepText, and step() lets
 * the checks look up the fault that the n-th request of a kind got. faultName, unanswered and
 * reversalDone sort faults for those checks.
 */
#include "plan.h"

namespace {

// Slow and Late both become "late:<ms>" and differ only by their delay: Slow's lies below the
// request timeout, Late's above it. A Slow step with 700 gives "late:700".
std::string stepText(const Planned& p)
{
    switch (p.fault) {
    case Fault::Approve:
        return "approve";
    case Fault::Decline:
        return "decline:51";
    case Fault::Slow:
    case Fault::Late:
        return "late:" + std::to_string(p.delayMs);
    case Fault::Silent:
        return "silent";
    case Fault::Garbage:
        return "garbage";
    case Fault::BadTlv:
        return "badtlv";
    case Fault::Split:
        return "split:" + std::to_string(p.delayMs);
    case Fault::Disconnect:
        return "disconnect";
    case Fault::Refuse:
        return "refuse:05";
    case Fault::AcceptCode:
        // Refused by 0xA1, accepted by the response code all the same.
        return std::string("decline:") + p.code;
    }
    // Reached only for a value outside the enumerators.
    return "approve";
}

int between(std::mt19937& random, int low, int high)
{
    // Both bounds are inclusive, and low must not exceed high. For Slow this means
    // requestTimeoutMs must be at least 300.
    return std::uniform_int_distribution<int>(low, high)(random);
}

// One purchase, refund or authorisation. The weights give a fault to about one request in
// four, and keep drops rare since each holds its terminal for the server's 20 s reconnect wait.
Planned financialStep(std::mt19937& random, const Timing& t)
{
    // The thresholds are cumulative per mille. Approve takes 620, decline 50, slow 80, silent 40,
    // garbage 30, badtlv 20, late 30, split 40 and disconnect 5, and the last 85 approve again.
    // With the default 2000 ms timeout, Slow waits 150 to 1000 ms and Late waits 3000 to 4000 ms.
    const int r = between(random, 0, 999);
    if (r < 620)
        return {Fault::Approve, 0};
    if (r < 670)
        return {Fault::Decline, 0};
    if (r < 750)
        return {Fault::Slow, between(random, 150, t.requestTimeoutMs / 2)};
    if (r < 790)
        return {Fault::Silent, 0};
    if (r < 820)
        return {Fault::Garbage, 0};
    if (r < 840)
        return {Fault::BadTlv, 0};
    if (r < 870)
        return {Fault::Late, between(random, t.requestTimeoutMs + 1000, t.requestTimeoutMs + 2000)};
    // The halves far enough apart that no read of the server can hold both.
    if (r < 910)
        return {Fault::Split, between(random, 300, 600)};
    if (r < 915)
        return {Fault::Disconnect, 0};
    return {Fault::Approve, 0};
}

Planned reversalStep(std::mt19937& random, const Timing& t)
{
    // Approve takes 600, refuse 100, accept-by-code 100, silent 70, garbage 50, late 40 and
    // disconnect 15, and the last 25 approve. Late with the default 1000 ms waits 1500 to 2500 ms.
    const int r = between(random, 0, 999);
    if (r < 600)
        return {Fault::Approve, 0};
    if (r < 700)
        return {Fault::Refuse, 0};
    // Choosing the code takes one more draw, which shifts every later draw from the shared
    // generator.
    if (r < 800)
        return {Fault::AcceptCode, 0, between(random, 0, 1) ? "B4" : "930"};
    if (r < 870)
        return {Fault::Silent, 0};
    if (r < 920)
        return {Fault::Garbage, 0};
    if (r < 960)
        return {Fault::Late, between(random, t.reversalTimeoutMs + 500, t.reversalTimeoutMs + 1500)};
    // A network loss under a reversal, automatic or a register's own: the register's 912
    // then comes at its deadline while the terminal is away.
    if (r < 975)
        return {Fault::Disconnect, 0};
    return {Fault::Approve, 0};
}

// A register's completion of an authorisation it got approved; one left unanswered is
// repeated as reversals.
Planned completionStep(std::mt19937& random, const Timing& t)
{
    // Approve takes 700, decline 80, silent 80, late 70 and disconnect 20, and the last 50
    // approve.
    const int r = between(random, 0, 999);
    if (r < 700)
        return {Fault::Approve, 0};
    if (r < 780)
        return {Fault::Decline, 0};
    if (r < 860)
        return {Fault::Silent, 0};
    if (r < 930)
        return {Fault::Late, between(random, t.completionTimeoutMs + 500, t.completionTimeoutMs + 1500)};
    if (r < 950)
        return {Fault::Disconnect, 0};
    return {Fault::Approve, 0};
}

// Takes no Timing because no ping step carries a delay: approve 900, silent 60, disconnect 40.
Planned pingStep(std::mt19937& random)
{
    const int r = between(random, 0, 999);
    if (r < 900)
        return {Fault::Approve, 0};
    if (r < 960)
        return {Fault::Silent, 0};
    return {Fault::Disconnect, 0};
}

}  // namespace

// Report labels, which are not the rule tokens: Slow is "slow" here but "late" in a rule.
const char* faultName(Fault fault)
{
    switch (fault) {
    case Fault::Approve: return "approve";
    case Fault::Decline: return "decline";
    case Fault::Slow: return "slow";
    case Fault::Silent: return "silent";
    case Fault::Garbage: return "garbage";
    case Fault::BadTlv: return "badtlv";
    case Fault::Late: return "late";
    case Fault::Split: return "split";
    case Fault::Disconnect: return "disconnect";
    case Fault::Refuse: return "refuse";
    case Fault::AcceptCode: return "accept-by-code";
    }
    return "?";
}

// Approve, Decline, Slow, Refuse and AcceptCode count as answered.
bool unanswered(Fault fault)
{
    switch (fault) {
    case Fault::Silent:
    case Fault::Garbage:
    case Fault::BadTlv:
    case Fault::Late:
    case Fault::Split:
    case Fault::Disconnect:
        return true;
    default:
        return false;
    }
}

bool reversalDone(Fault fault)
{
    // Late counts because the terminal carried the reversal out, even though its answer came after
    // the timeout.
    return fault == Fault::Approve || fault == Fault::AcceptCode || fault == Fault::Late;
}

TerminalPlan::TerminalPlan(std::mt19937& random, const Timing& timing, size_t requests)
{
    // Each financial kind gets requests + 1 steps: the warm-up approve, requests - 1 drawn steps,
    // and a closing approve. With requests 0 it still gets two approves.
    for (const char* name : {"PUR", "REF", "AUT"}) {
        Kind k{name, {}};
        // The first purchase is the warm-up's and must come back.
        k.steps.push_back({Fault::Approve, 0});
        for (size_t i = 1; i < requests; ++i)
            k.steps.push_back(financialStep(random, timing));
        k.steps.push_back({Fault::Approve, 0});
        kinds_.push_back(std::move(k));
    }
    Kind voi{"VOI", {}};
    for (size_t i = 0; i < requests; ++i)
        voi.steps.push_back(reversalStep(random, timing));
    voi.steps.push_back({Fault::Approve, 0});
    kinds_.push_back(std::move(voi));

    Kind cmp{"CMP", {}};
    // With requests 400 this draws 150 steps, then the closing approve.
    for (size_t i = 0; i < requests / 4 + 50; ++i)
        cmp.steps.push_back(completionStep(random, timing));
    cmp.steps.push_back({Fault::Approve, 0});
    kinds_.push_back(std::move(cmp));

    Kind png{"PNG", {}};
    // The first three pings always answer. Drawing then continues up to the same requests / 4 + 50
    // count.
    for (size_t i = 0; i < 3; ++i)
        png.steps.push_back({Fault::Approve, 0});
    for (size_t i = 3; i < requests / 4 + 50; ++i)
        png.steps.push_back(pingStep(random));
    png.steps.push_back({Fault::Approve, 0});
    kinds_.push_back(std::move(png));
}

std::vector<std::string> TerminalPlan::rules() const
{
    std::vector<std::string> out;
    for (const Kind& k : kinds_) {
        // One rule per kind, in constructor order, such as "PNG=approve,approve,approve,silent,…".
        std::string rule = k.name + "=";
        for (size_t i = 0; i < k.steps.size(); ++i)
            rule += (i ? "," : "") + stepText(k.steps[i]);
        out.push_back(std::move(rule));
    }
    return out;
}

const TerminalPlan::Kind* TerminalPlan::find(const std::string& kind) const
{
    for (const Kind& k : kinds_)
        if (k.name == kind)
            return &k;
    return nullptr;
}

const Planned& TerminalPlan::step(const std::string& kind, size_t index) const
{
    // A default Planned is Approve, so an unknown kind reads as approved.
    static const Planned approve;
    const Kind* k = find(kind);
    if (!k || k->steps.empty())
        return approve;
    // Past the end it clamps to the last step, as the pad repeats it. With 5 steps, index 9 gives
    // steps[4].
    return k->steps[index < k->steps.size() ? index : k->steps.size() - 1];
}
