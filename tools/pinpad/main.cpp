// pinpad: a simulated PIN-pad terminal for testing dorvish without hardware.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link.h"

namespace {

// Written only by the signal handler and read by runLinks on every round.
std::atomic<bool> gStop{false};

void onSignal(int)
{
    gStop.store(true);
}

// Printed for -h and --help, and after every argument error.
const char* kUsage =
    "usage: pinpad --port PORT [options]\n"
    "Connects to a terminal port of dorvish as PIN pad and answers every request.\n"
    "  --host ADDR         server address (default 127.0.0.1)\n"
    "  --port PORT         the terminal's port_N of the server's configuration\n"
    "  --rule KIND=STEPS   how to answer requests of KIND; repeatable\n"
    "  --script FILE       rules from a file, one a line, # starts a comment\n"
    "  --log FILE          event log, one line per message (default: standard output; - too)\n"
    "  --once              exit when the first connection ends instead of reconnecting\n"
    "  --retry MS          pause before connecting again (default 200)\n"
    "  --unsolicited MS    send an unasked purchase answer MS after each connect\n"
    "  --card PAN          card number in answers (default 4111111111111111)\n"
    "  --terminal-id ID    terminal id in answers (default 00012345)\n"
    "KIND: PUR VOI REF STL AUT CMP PNG FUN VER PIN, KEY (key loading), * (any other).\n"
    "STEPS: STEP[,STEP...]; the last step repeats. STEP: [COUNT*]VERB[/MOD...][@DELAY_MS]\n"
    "  approve[:CODE] accept[:CODE]   approved (code 00), a reversal with A1=Y\n"
    "  decline[:CODE] refuse[:CODE]   refused (code 05), a reversal with A1=N\n"
    "  late:MS  approve after MS     silent  never answer\n"
    "  garbage  bytes that are no frame   badtlv  a frame with a broken TLV\n"
    "  disconnect  close the connection\n"
    "  abandon  leave the connection open and silent, connect again on a new one\n"
    "  MOD: split[:GAP_MS] the answer in two writes (gap 50), double  two frames in one write\n"
    "Example: pinpad --port 7001 --rule PUR=silent,approve --rule VOI=2*refuse,accept\n";

// Only a whole decimal text within [low, high] passes, so "7001x", an empty text, an overflow that
// sets errno, or "70000" against 65535 all fail.
bool parseInt(const char* text, long low, long high, long& out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > high)
        return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    pinpad::Script script;
    pinpad::LinkOptions options;
    pinpad::Identity identity;
    std::string logPath = "-";
    std::string error;

    // Options are handled in order; every option other than help and --once takes the next
    // argument as its value, and a later --host or --port replaces an earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--once") {
            options.once = true;
            continue;
        }
        // A value option given as the last argument is reported as an error rather than read past
        // argv.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "pinpad: %s needs a value\n%s", arg.c_str(), kUsage);
            return 2;
        }
        const char* value = argv[++i];
        long n = 0;
        bool ok = true;
        if (arg == "--host") {
            options.host = value;
        } else if (arg == "--port") {
            ok = parseInt(value, 1, 65535, n);
            // The port is assigned even when parsing fails, but the !ok check below exits first.
            options.port = static_cast<uint16_t>(n);
        } else if (arg == "--rule") {
            // Only addRule and load fill error; for a bad numeric value it stays empty, and the
            // message falls back to "bad value for".
            ok = script.addRule(value, error);
        } else if (arg == "--script") {
            ok = script.load(value, error);
        } else if (arg == "--log") {
            logPath = value;
        } else if (arg == "--retry") {
            ok = parseInt(value, 1, 600000, n);
            options.retryMs = static_cast<int>(n);
        } else if (arg == "--unsolicited") {
            ok = parseInt(value, 0, 600000, n);
            options.unsolicitedMs = static_cast<int>(n);
        } else if (arg == "--card") {
            identity.card = value;
        } else if (arg == "--terminal-id") {
            identity.terminalId = value;
        } else {
            std::fprintf(stderr, "pinpad: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "pinpad: %s\n", error.empty() ? ("bad value for " + arg).c_str() : error.c_str());
            return 2;
        }
    }
    // parseInt never yields 0 for --port, so 0 here means the option was never given.
    if (options.port == 0) {
        std::fprintf(stderr, "pinpad: --port is required\n%s", kUsage);
        return 2;
    }

    std::FILE* logFile = stdout;
    if (logPath != "-") {
        // Opened for appending, so an existing log keeps its earlier lines.
        logFile = std::fopen(logPath.c_str(), "a");
        if (!logFile) {
            std::fprintf(stderr, "pinpad: cannot open log %s: %s\n", logPath.c_str(), std::strerror(errno));
            return 2;
        }
    }

    // No SA_RESTART is set, so a signal interrupts poll with EINTR, and runLinks then sees gStop
    // on its next round.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a closed connection must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The log, terminal and link are declared in the order they depend on each other, so the link
    // is destroyed first and closes its sockets while the terminal and log still exist.
    pinpad::TraceLog log(logFile);
    pinpad::Terminal terminal(script, identity, &log);
    pinpad::Link link(options, terminal, &log);
    log.line("start port " + std::to_string(options.port));
    // Returns once a signal sets gStop or the link finishes, either through --once or because the
    // address is bad.
    pinpad::runLinks({&link}, gStop);
    log.line("stop");
    // The log is closed only when this function opened it.
    if (logFile != stdout)
        std::fclose(logFile);
    return 0;
}
