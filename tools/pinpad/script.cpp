/*
 * Turns rule texts of the form KIND=STEPS into a flat list of steps for each kind and hands the
 * steps out one per request. addRule splits at the first '=' and then at each comma, parseStep
 * reads a step's repeat count, delay, verb and modifiers, and a repeated step is stored as that
 * many copies. load passes each line of a file, minus its comment, to addRule. next looks up the
 * rule for a kind, or else the "*" rule, and advances a counter kept per rule that stops on the
 * last step, so that step repeats for good.
 */
#include "script.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace pinpad {

namespace {

// Whole-text decimal, 0 to 10 minutes: wider values are typing errors in a test.
bool parseMs(const std::string& text, int& out)
{
    // Seven or more digits would exceed 600000 anyway, and the length check keeps strtol far from
    // overflow; "600001" passes the length test and fails the value test.
    if (text.empty() || text.size() > 6)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > 600000)
        return false;
    out = static_cast<int>(v);
    return true;
}

// A reply code is one to eight letters or digits, for example "05".
bool validCode(const std::string& code)
{
    if (code.empty() || code.size() > 8)
        return false;
    for (char c : code)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Three capitals, like a kind text, or "-" for a message without a kind.
bool validNotice(const std::string& kind)
{
    if (kind == "-")
        return true;
    if (kind.size() != 3)
        return false;
    for (char c : kind)
        if (!std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A text made only of whitespace becomes empty.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Splits at the first c; when there is none, head is the whole text and tail is empty, which ends
// the callers' loops.
void splitAt(const std::string& s, char c, std::string& head, std::string& tail, bool& found)
{
    size_t at = s.find(c);
    found = at != std::string::npos;
    head = found ? s.substr(0, at) : s;
    tail = found ? s.substr(at + 1) : "";
}

}  // namespace

bool parseStep(const std::string& input, Step& step, int& count, std::string& error)
{
    // Reset first so that no field from an earlier step survives.
    step = Step{};
    count = 1;
    std::string text = trim(input);
    std::string head, tail;
    bool found;

    // The count before the first '*' goes through parseMs's digit checks and is then limited to
    // 10000: "2*refuse" gives count 2 and leaves "refuse", while "refuse*2" fails.
    size_t star = text.find('*');
    if (star != std::string::npos) {
        int n;
        if (!parseMs(text.substr(0, star), n) || n < 1 || n > 10000) {
            error = "bad repeat count in '" + input + "'";
            return false;
        }
        count = n;
        text = text.substr(star + 1);
    }
    // The last '@' marks the delay, so "approve@100" gives delayMs 100 and leaves "approve".
    size_t at = text.rfind('@');
    if (at != std::string::npos) {
        if (!parseMs(text.substr(at + 1), step.delayMs)) {
            error = "bad delay in '" + input + "'";
            return false;
        }
        text = text.substr(0, at);
    }

    // "accept/split:30/double" becomes "accept", "split:30" and "double"; only the first part may
    // name a verb.
    std::vector<std::string> parts;
    std::string rest = text;
    do {
        splitAt(rest, '/', head, tail, found);
        parts.push_back(head);
        rest = tail;
    } while (found);

    for (size_t i = 0; i < parts.size(); ++i) {
        std::string name, arg;
        bool hasArg;
        // Only the first ':' splits, so "split:1:2" has the argument "1:2", which parseMs rejects.
        splitAt(parts[i], ':', name, arg, hasArg);
        bool ok = true;
        bool argUsed = false;
        if (name == "split") {
            step.split = true;
            if (hasArg) {
                ok = parseMs(arg, step.gapMs);
                argUsed = true;
            }
        } else if (name == "double") {
            step.twice = true;
        } else if (name == "notice") {
            ok = hasArg && validNotice(arg);
            step.notice = arg;
            argUsed = true;
        } else if (i > 0) {
            ok = false;
        } else if (name == "approve" || name == "accept" || name == "decline" || name == "refuse") {
            step.verb = name == "approve" || name == "accept" ? Verb::Approve : Verb::Decline;
            if (hasArg) {
                ok = validCode(arg);
                step.code = arg;
                argUsed = true;
            }
        } else if (name == "late") {
            step.verb = Verb::Approve;
            // late overwrites any delay given with '@': "late:300@50" ends with 300.
            ok = hasArg && parseMs(arg, step.delayMs);
            argUsed = true;
        } else if (name == "silent") {
            step.verb = Verb::Silent;
        } else if (name == "garbage") {
            step.verb = Verb::Garbage;
        } else if (name == "badtlv") {
            step.verb = Verb::BadTlv;
        } else if (name == "disconnect") {
            step.verb = Verb::Disconnect;
        } else if (name == "abandon") {
            step.verb = Verb::Abandon;
        } else {
            ok = false;
        }
        // An argument on a name that takes none, such as "double:2" or "silent:1", is an error.
        if (!ok || (hasArg && !argUsed)) {
            error = "bad step '" + input + "'";
            return false;
        }
    }
    return true;
}

bool Script::addRule(const std::string& input, std::string& error)
{
    std::string kind, steps;
    bool found;
    splitAt(trim(input), '=', kind, steps, found);
    kind = trim(kind);
    bool kindOk = kind == "*" || (kind.size() == 3 && std::isupper(static_cast<unsigned char>(kind[0])) &&
                                  std::isupper(static_cast<unsigned char>(kind[1])) &&
                                  std::isupper(static_cast<unsigned char>(kind[2])));
    // An empty step list also fails, later in parseStep, because its only part has an empty name:
    // "PUR=" is rejected.
    if (!found || !kindOk) {
        error = "rule must be KIND=STEPS with KIND three capitals or *: '" + input + "'";
        return false;
    }
    Rule rule;
    std::string rest = steps, head, tail;
    do {
        splitAt(rest, ',', head, tail, found);
        Step step;
        int count;
        if (!parseStep(head, step, count, error))
            return false;
        // "2*refuse,accept" is stored as refuse, refuse, accept.
        rule.steps.insert(rule.steps.end(), static_cast<size_t>(count), step);
        rest = tail;
    } while (found);
    // A later rule for the same kind replaces the earlier one as a whole.
    rules_[kind] = rule;
    return true;
}

bool Script::load(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read script " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Everything from the first '#' is dropped, so a rule cannot contain '#'.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        if (!addRule(line, error)) {
            // The error is prefixed with the path and the line number counted from 1.
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

Step Script::next(const std::string& kind)
{
    auto it = rules_.find(kind);
    if (it == rules_.end())
        it = rules_.find("*");
    // With no rule for the kind and no "*" rule, a default Step is returned.
    if (it == rules_.end())
        return Step{};
    Rule& rule = it->second;
    // addRule always stores at least one step, so size() - 1 is valid; for refuse, refuse, accept
    // the calls give refuse, refuse, accept, accept, and so on.
    const Step& step = rule.steps[rule.used < rule.steps.size() ? rule.used : rule.steps.size() - 1];
    if (rule.used < rule.steps.size())
        ++rule.used;
    return step;
}

}  // namespace pinpad
