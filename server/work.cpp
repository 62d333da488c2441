/*
 * Runs the server's event handlers. init reads the dorvish section, opens the cash-register
 * listener, an optional service listener and one terminal listener per port_N key, and creates one
 * state record per terminal number. Each socket carries its kind as an int owned by kinds;
 * accepted sockets copy their listener's kind, and OnRead dispatches on it. A cash-register XML
 * request is parsed and tied through kkm to its record and terminal, and proc sends or queues a
 * frame for it. Answers and errors go back as XML with an MD5 crc, in UTF-8 when utf is set, and
 * drop and OnClose remove a socket from every map that names it.
 */
#include "work.h"

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <time.h>

#include "confnum.h"
#include "config.h"
#include "log.h"
#include "md5.h"
#include "myfunc.h"
#include "preg.h"

// Sent as is to every service connection when it is accepted, and again for the h command.
const char SERVICE_COMMANDS[] =
    "\n"
    "\n"
    "--------------------------------------------\n"
    "COMMANDS:\n"
    "h                                   - show this help\n"
    "c                                   - get config\n"
    "p                                   - put config\n"
    "v                                   - get version\n"
    "l                                   - logs list\n"
    "s [file] [start byte] [end byte]    - show log\n"
    "q                                   - quit\n"
    "\n"
    "\n";
// sizeof counts the closing NUL, so subtracting one sends the text without it.
const size_t SERVICE_COMMANDS_LEN = sizeof SERVICE_COMMANDS - 1;

namespace {

// Written to each cash-register connection as soon as the reactor has taken it, without its
// closing NUL.
const char GREETING[] = "EFT-server. dorvish 0.481\r\n";

// Answer texts sent unchanged for the request types 0900100000 and 0900200000, whatever kkm, card
// or amount the request held; their crc is part of the text, not computed.
const char FIXED_CHECK[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"><mess><kkm>1</kkm><code>912</code>"
    "<type>0910100000</type><card>123456789012345</card>"
    "<resp>account number is not found</resp>"
    "<crc>01020304050607080910111213141516</crc></mess>";
const char FIXED_REPAY[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"><mess><kkm>1</kkm><code>912</code>"
    "<type>0910200000</type><card>123456789012345</card><amount>1000</amount>"
    "<resp>account number is not found</resp>"
    "<crc>01020304050607080910111213141516</crc></mess>";

// Error texts, code page 866.
const char TEXT_RRN_NOT_FOUND[] = "RRN \xAD\xA5 \xAD\xA0\xA9\xA4\xA5\xAD";                       // RRN не найден
const char TEXT_NO_ANSWER[] = "\x8D\xA5\xE2 \xAE\xE2\xA2\xA5\xE2\xA0 \xAE\xE2 \xAF\xA8\xAD\xAF\xA0\xA4\xA0"; // Нет ответа от пинпада
const char TEXT_INCORRECT[] = "\x8D\xA5\xA2\xA5\xE0\xAD\xEB\xA9 \xA7\xA0\xAF\xE0\xAF\xAE\xE1";    // Неверный запрпос
const char TEXT_BUSY[] = "\x8F\xA8\xAD\xAF\xA0\xA4 \xA7\xA0\xAD\xEF\xE2";                        // Пинпад занят

// Picks the resp text of an error answer: ERR_NO_CONNECTION gets an empty one, and any code not
// listed here gets the busy text.
const char* errorText(unsigned code)
{
    switch (code) {
    case ERR_RRN_NOT_FOUND: return TEXT_RRN_NOT_FOUND;
    case ERR_NO_CONNECTION: return "";
    case ERR_NO_ANSWER: return TEXT_NO_ANSWER;
    case ERR_INCORRECT_REQUEST: return TEXT_INCORRECT;
    default: return TEXT_BUSY;
    }
}

// strtol with the 32-bit long of the deployed build, whatever the build's own long.
int32_t number(const std::string& text) { return confNumber(text); }

// Turns seconds from the configuration into milliseconds: "90" gives 90000, while an empty or
// non-numeric text, read as 0, gives the fallback.
uint32_t millis(const std::string& text, uint32_t fallback)
{
    uint32_t v = static_cast<uint32_t>(number(text));
    return v ? v * 1000u : fallback;
}

// Wraps the value in an opening and a closing tag without escaping it; the reserve covers the
// value, both copies of the name and the five bracket and slash characters.
std::string element(const char* name, const std::string& value)
{
    std::string out;
    out.reserve(value.size() + 2 * strlen(name) + 5);
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += '>';
    return out;
}

// Numbers placed into answers; every one of them fits an int.
std::string decimal(unsigned value)
{
    char buf[34];
    return ps::itoa(static_cast<int>(value), buf, 10);
}

// One row of ANSWER_TYPES: the text looked for in field 0x81, the type code the answer XML
// carries, and the operation it is tied to.
struct kindCode {
    const char* text;
    const char* answer;
    typemess kind;
};
// Answer type codes by the kind text of field 0x81, searched in this order.
const kindCode ANSWER_TYPES[] = {
    {"PUR", "0210000000", PUR}, {"VOI", "0410000000", VOI}, {"REF", "0210200000", REF},
    {"AUT", "0210930000", AUT}, {"CMP", "0210940000", CMP}, {"STL", "0530000000", STL},
    {"VER", "0610000000", VER}, {"FUN", "0610100000", FUN}, {"PIN", "0700100000", PIN},
};

// The first kind of the table that occurs in the text of field 0x81; null for none.
const kindCode* answerKind(const std::string& text)
{
    // Each row's text is tried as a pattern against the field text in table order, so a text
    // holding both PUR and REF yields the PUR row.
    for (const kindCode& k : ANSWER_TYPES)
        if (reg::preg_match(k.text, text))
            return &k;
    return nullptr;
}

} // namespace

// Sets kind only when a row matched and leaves it untouched otherwise; the result tells the caller
// which happened.
bool work::answerKindOf(const std::string& text, typemess& kind)
{
    const kindCode* found = answerKind(text);
    if (found)
        kind = found->kind;
    return found != nullptr;
}

namespace {

// One row of DIAGNOSTICS: the element name in a FUN answer and the key that getField reads its
// value with.
struct diagElement {
    const char* name;
    unsigned key;
};
// createXml walks these rows in order for a FUN answer, writing one element per row, left empty
// when the field is missing or holds no data byte.
const diagElement DIAGNOSTICS[] = {
    {"APPNAME", 0x100},        {"EMVKERNEL", 0x200},      {"CHECKSUM", 0x300},
    {"TERM1GENAC", 0x400},     {"CARD1GENAC", 0x500},     {"TERM2GENAC", 0x600},
    {"CARD2GENAC", 0x700},     {"L2DEBUG", 0x800},        {"RRN", 0x900},
    {"INVOICENUM", 0xA00},     {"AIP", 0x8200},           {"EMVAID", 0x8400},
    {"API", 0x8700},           {"RC", 0x8A00},            {"MASKAPPPAN", 0x5A00},
    {"TRANDATE", 0x9A00},      {"TSI", 0x9B00},           {"TVR", 0x9500},
    {"TRANTYPE", 0x9C00},      {"TRANCURCOD", 0x5F2A00},  {"APPPAN", 0x5F3400},
    {"AUTHAMOUNT", 0x9F0200},  {"AUTHAMOUNTOTHR", 0x9F0300}, {"AUC", 0x9F0700},
    {"IACDEFAULT", 0x9F0D00},  {"IACDENIAL", 0x9F0E00},   {"IACONLINE", 0x9F0F00},
    {"IAD", 0x9F1000},         {"TCC", 0x9F1A00},         {"PUBKEYIND", 0x9F2200},
    {"APPCRYPTO", 0x9F2600},   {"CID", 0x9F2700},         {"TERMCAPABLS", 0x9F3300},
    {"UNPREDNUM", 0x9F3700},   {"CVM", 0x9F3400},         {"APPTRANCAP", 0x9F3600},
    {"ADDTERMCOD", 0x9F4000},  {"DAC", 0x9F4500},         {"ADDTAGS", 0x9F5300},
    {"SCRIPTRESULTS", 0xDF5200},
};

// One row of REQUEST_TYPES: the request type pattern and the operation proc stores in uOper.
struct requestKind {
    const char* code;
    typemess kind;
};
// Type codes of cash-register requests, tested in this order.
const requestKind REQUEST_TYPES[] = {
    {"0200000000", PUR}, {"0400000000", VOI}, {"0200200000", REF},
    {"0200930000", AUT}, {"0200940000", CMP}, {"0520000000", STL},
    {"0600000000", VER}, {"0600100000", FUN}, {"0700000000", PIN},
};

} // namespace

// The timeouts, in milliseconds, equal the fallbacks init uses, so they hold before init and for
// keys that read as 0; the destructor calls PSCleanup after the two calls made here.
work::work()
    : bInitDone(0), psInfo(), loglevel(0), stlHour(0), stlMin(0), stl_timeout(60000), pur_timeout(60000),
      ref_timeout(60000), voi_timeout(60000), cmp_timeout(60000), png_timeout(5000), voi_repeat(0),
      png_period(30000), loadkeyon(0), stlstarton(false), stltimeon(false), utf(false), xmlport(0),
      serviceport(0)
{
    PSInit(&psInfo);
    PSStartUp(&psInfo);
}

work::~work()
{
    // Kills every process listed in lPID, then deletes the state records, which addRecord
    // allocated and mState holds.
    for (int pid : lPID)
        ps::kill(pid);
    lPID.clear();
    for (mymap<state*>::iterator it = mState.begin(); it != mState.end(); ++it)
        delete it->second;
    mState.clear();
    PSCleanup();
}

int work::init()
{
    // A second call after success returns 1 without rereading the configuration; a failure returns
    // 0 with bInitDone still 0, so a later call starts again from the top.
    if (bInitDone)
        return 1;
    config* cfg = config::getInstance();
    if (cfg)
        cfg->confInit(cfg->getPath());
    // Every key comes from the dorvish section; without a config instance each reads as empty,
    // which number turns into 0.
    auto key = [cfg](const std::string& name) { return cfg ? cfg->getParam("dorvish", name) : std::string(); };

    loglevel = static_cast<uint8_t>(number(key("loglevel")));
    stl_timeout = millis(key("stl_timeout"), 60000);
    pur_timeout = millis(key("pur_timeout"), 60000);
    ref_timeout = millis(key("ref_timeout"), 60000);
    voi_timeout = millis(key("voi_timeout"), 60000);
    cmp_timeout = millis(key("cmp_timeout"), 60000);
    png_timeout = millis(key("png_timeout"), 5000);
    voi_repeat = static_cast<uint32_t>(number(key("voi_repeat")));
    png_period = millis(key("png_period"), 30000);
    loadkeyon = static_cast<uint8_t>(number(key("loadkeyon")));
    // Each flag is on only when the value, cut to its low 8 bits, is exactly 1, so "257" also
    // turns it on.
    stlstarton = static_cast<uint8_t>(number(key("stlstarton"))) == 1;
    stltimeon = static_cast<uint8_t>(number(key("stltimeon"))) == 1;
    utf = static_cast<uint8_t>(number(key("utf"))) == 1;
    std::string stlTime = key("stl_time");
    stlHour = 0;
    stlMin = 0;
    if (!stlTime.empty()) {
        // Split into at most two parts at the colon: "23:5" gives hour 23 and minute 5, and a text
        // without a colon sets only the hour.
        char** parts = ps::explode(':', stlTime.c_str(), 2, false);
        if (parts) {
            if (parts[0]) {
                stlHour = static_cast<uint8_t>(number(parts[0]));
                if (parts[1])
                    stlMin = static_cast<uint8_t>(number(parts[1]));
            }
            // Each part and then the array are released with free; the list ends at a null entry.
            for (char** p = parts; *p; ++p)
                free(*p);
            free(parts);
        }
    }
    logsave("INF: time stl %02d:%02d - %s", stlHour, stlMin, stltimeon ? "on" : "off");

    // A zero cash-register port is fatal, while a zero service port below only leaves the service
    // console without a listener.
    xmlport = number(key("xmlport"));
    if (xmlport == 0) {
        logsave("ERR: Not specified port number (xmlport=0)");
        return 0;
    }
    // The limit handed to setAccept is 50 for the cash-register and service listeners and 2 for
    // each terminal listener.
    if (!openListener(xmlport, CONN_CASHBOX, 50))
        return 0;
    serviceport = number(key("serviceport"));
    if (serviceport != 0 && !openListener(serviceport, CONN_SERVICE, 50))
        return 0;

    // Terminal ports are found in the section's raw text, so a port_N named only
    // in a comment still gets a listener.
    std::string body = cfg ? cfg->getSection("dorvish") : std::string();
    std::vector<std::vector<reg::group>> found;
    // Group 0 is the whole match, e.g. port_7, read back as the key that holds the port; group 1
    // is its digits, the terminal number.
    reg::preg_match_all("port_([0-9]+)", body, found);
    for (size_t i = 0; i < found.size(); ++i) {
        unsigned n = static_cast<unsigned>(number(found[i][1].first));
        int port = number(key(found[i][0].first));
        ssock* listener = openListener(port, CONN_TERMINAL, 2);
        if (!listener)
            return 0;
        // Ties the listener to its number so that OnAccept can tell which terminal a new
        // connection belongs to.
        mListen.insert(n, listener);
        // A number named twice keeps its first record.
        if (!mState.get(n) && !addRecord(n)) {
            logsave("ERR: Failed to allocate memory (init)");
            return 0;
        }
    }
    bInitDone = 1;
    return 1;
}

state* work::addRecord(unsigned n)
{
    // Returns null both for a number that has a record and for a failed allocation; init checks
    // mState first, so there null means only the latter.
    if (mState.get(n))
        return nullptr;
    state* record = new (std::nothrow) state(n);
    if (!record)
        return nullptr;
    // The record gets its default progress entry before it becomes reachable through mState.
    mProgress[record];
    mState.insert(n, record);
    return record;
}

ssock* work::openListener(int port, int kind, unsigned short limit)
{
    ssock* listener = createTcp();
    if (!listener) {
        logsave("ERR: Failed to create socket (init)");
        return nullptr;
    }
    listener->setAccept(limit);
    // The kind attached to the listener is what every socket it accepts copies in OnAccept.
    if (!attachKind(listener, kind)) {
        logsave("ERR: Failed to allocate memory (init)");
    } else if (!listen(listener, static_cast<unsigned short>(port)) || !addSock(listener)) {
        logsave("ERR: Failed to create listening socket, port: %d", port);
    } else {
        return listener;
    }
    // Not registered: the reactor does not own it, so it is ours to close and free.
    releaseKind(listener);
    PSClose(listener->getSocket());
    delete listener;
    return nullptr;
}

int* work::attachKind(ssock* record, int kind)
{
    // kinds holds the int, replacing any earlier one for the same socket; the socket keeps only
    // the raw pointer, which OnAccept, OnRead and OnClose read back as its kind.
    int* copy = new (std::nothrow) int(kind);
    if (!copy)
        return nullptr;
    kinds[record].reset(copy);
    record->setState(copy);
    return copy;
}

void work::releaseKind(ssock* record)
{
    // The socket's pointer is cleared before kinds erases the int it points at, so the socket
    // never keeps a pointer to a freed int; OnClose then finds no kind and stops after logging.
    record->setState(nullptr);
    kinds.erase(record);
}

void work::drop(ssock* record)
{
    // Unregisters the socket from every number and from any owed answer before close; unlike
    // refuse, it does not delete the socket here.
    mTerminal.delAll(record);
    mCashbox.delAll(record);
    forgetAsker(record);
    releaseKind(record);
    close(record);
}

void work::refuse(ssock* record)
{
    // Used for sockets the reactor has not taken, either before addSock or after it failed, so
    // after closing this frees the socket itself.
    releaseKind(record);
    close(record);
    delete record;
}

void work::run(unsigned char* running)
{
    startThread();
    // The daemon stops on SIGTERM; one that arrives just before a wait must end it.
    wakeOn(SIGTERM);
    asock::run(running);
}

void work::OnAccept(ssock* record)
{
    char ip[16] = "";
    record->getIp(ip);
    // An accepted socket starts with its listener's state pointer; its kind is copied into an int
    // of its own, so releasing this connection never frees the listener's int.
    int* inherited = static_cast<int*>(record->getState());
    if (!inherited) {
        logsave("ERR: getState()=NULL (OnAccept), IP: %s", ip);
        refuse(record);
        return;
    }
    int kind = *inherited;
    if (!attachKind(record, kind)) {
        logsave("ERR: Failed to allocate memory (OnAccept), IP: %s", ip);
        record->setState(nullptr);
        refuse(record);
        return;
    }
    switch (kind) {
    case CONN_TERMINAL: {
        ssock* parent = record->getParent();
        if (!parent) {
            logsave("ERR: 1 (OnAccept), IP: %s", ip);
            refuse(record);
            return;
        }
        // 0 means the listener is not in mListen, so the connection cannot be tied to a terminal
        // number.
        unsigned n = mListen.get(parent);
        if (n == 0) {
            logsave("ERR: 2 (OnAccept), IP: %s", ip);
            refuse(record);
            return;
        }
        // A reconnecting terminal takes the place of its earlier connection, which
        // stays open until it closes or its countdown finds it orphaned.
        state* st = mState.get(n);
        // A request queued on the replaced connection will never go out from there.
        // One at the terminal now has its deadline kept, as for a connection that closed:
        // the old one may never be seen closing.
        if (st && mTerminal.get(n)) {
            loseQueued(st);
            terminalLost(st);
        }
        // From here the earlier connection is no longer found under the number, so its close logs
        // no number and leaves the record alone.
        mTerminal.del(n);
        mTerminal.insert(n, record);
        record->setTimeout(st && (st->uLevel == STRSTL || st->uLevel == STRPROC) ? 20000 : 1000);
        // If the reactor does not take the socket, the number is removed again so that mTerminal
        // never points at the freed socket.
        if (!addSock(record)) {
            mTerminal.del(n);
            refuse(record);
            return;
        }
        logsave("Connected terminal: %08d, IP: %s", static_cast<int>(n), ip);
        break;
    }
    case CONN_CASHBOX:
        if (!addSock(record)) {
            refuse(record);
            return;
        }
        logsave("Connected cashbox, IP: %s", ip);
        record->setWrBuff(reinterpret_cast<const unsigned char*>(GREETING), sizeof GREETING - 1);
        write(record);
        break;
    case CONN_SERVICE:
        if (!addSock(record)) {
            refuse(record);
            return;
        }
        logsave("Connected service, IP: %s", ip);
        record->setWrBuff(reinterpret_cast<const unsigned char*>(SERVICE_COMMANDS),
                          static_cast<unsigned short>(SERVICE_COMMANDS_LEN));
        write(record);
        break;
    default:
        // An unknown kind is still registered but gets no greeting, and OnRead passes its reads to
        // no handler.
        if (!addSock(record))
            refuse(record);
        break;
    }
}

void work::OnConnect(ssock*) {}

void work::OnWrite(ssock*) {}

void work::OnError(ssock*, short, const char*) {}

void work::OnClose(ssock* record)
{
    char ip[16] = "";
    record->getIp(ip);
    unsigned n = mTerminal.get(record);
    if (n)
        logsave("Close connect, terminal: %08d, IP: %s", static_cast<int>(n), ip);
    else
        logsave("Close connect, IP: %s", ip);
    // A socket whose kind drop or refuse already released was cleaned up there, so only the log
    // line remains.
    int* kind = static_cast<int*>(record->getState());
    if (!kind)
        return;
    // Every entry goes: a cash register that asked for several numbers is held
    // under each of them, and none may outlive the record.
    if (*kind == CONN_TERMINAL) {
        // n is 0 when this socket is not under any number, e.g. after a reconnect replaced it, and
        // then the record is left to the newer connection.
        state* st = n ? mState.get(n) : nullptr;
        if (st) {
            loseQueued(st);
            terminalLost(st);
        }
        mTerminal.delAll(record);
    } else if (*kind == CONN_CASHBOX) {
        mCashbox.delAll(record);
        forgetAsker(record);
    }
    releaseKind(record);
}

unsigned work::numberOf(const state* record)
{
    // Searches by value; 0 when the record is not in mState.
    for (mymap<state*>::iterator it = mState.begin(); it != mState.end(); ++it)
        if (it->second == record)
            return it->first;
    return 0;
}

void work::OnRead(ssock* record)
{
    inContainer = false;
    int* kind = static_cast<int*>(record->getState());
    // A socket without a kind cannot be dispatched, so it is dropped.
    if (!kind) {
        logsave("ERR: pStateTemp=NULL (OnRead)");
        drop(record);
        return;
    }
    switch (*kind) {
    case CONN_CASHBOX: readCashbox(record); break;
    case CONN_TERMINAL: readTerminal(record); break;
    case CONN_SERVICE: procService(record); break;
    default: break;
    }
    // Nothing of a read is kept for the next one: a message split across reads is
    // lost, as it always was.
    record->buffReCl();
}

void work::readCashbox(ssock* connection)
{
    char text[4096];
    memset(text, 0, sizeof text);
    // At most 4095 bytes are copied into the zeroed buffer, so the text always ends in a NUL for
    // parsXml.
    connection->getReBuff(reinterpret_cast<unsigned char*>(text), sizeof text - 1);

    xmlfield request;
    // 0 means no mess element or no counted field filled; the error answer is built from whatever
    // parsXml did fill.
    if (parsXml(text, sizeof text - 1, &request) == 0) {
        logsave("ERR: incorrect query");
        sendErr(connection, &request, ERR_INCORRECT_REQUEST);
        return;
    }
    if (loglevel > 6)
        logsave("RequestXML=%s", text);
    // These two types are answered from fixed texts before kkm is read, so they need neither a
    // record nor a terminal.
    if (reg::preg_match("0900100000", request.type)) {
        logsave("INF: check repayment");
        sendText(connection, std::string(FIXED_CHECK, sizeof FIXED_CHECK - 1));
        return;
    }
    if (reg::preg_match("0900200000", request.type)) {
        logsave("INF: make repayment");
        sendText(connection, std::string(FIXED_REPAY, sizeof FIXED_REPAY - 1));
        return;
    }
    unsigned n = static_cast<unsigned>(number(request.kkm));
    // A kkm of 0, whether missing or non-numeric, gets no answer at all, only a log line.
    if (n == 0) {
        logsave("ERR: The field is not filled kkm");
        return;
    }
    state* record = mState.get(n);
    if (!record) {
        sendErr(connection, &request, ERR_NO_CONNECTION);
        logsave("ERR: cant find state object for cash number %d", static_cast<int>(n));
        return;
    }
    progress& p = progressOf(record);
    if (p.awaiting) {
        // A request of the number owes its answer to the connection that sent it, so
        // that one keeps its registration, and this one is refused on its own, also
        // when the same connection asks again. The record keeps the owed request's
        // declaration, which its answer carries; the refusal carries this request's own.
        xmlfield refused;
        refused.xmlDecl = request.xmlDecl;
        refused.kkm = decimal(record->uEcr);
        sendErr(connection, &refused, ERR_PINPAD_BUSY);
        return;
    }
    record->strXmlHead = request.xmlDecl;
    ssock* old = mCashbox.get(n);
    // Sockets are compared by descriptor, so the same connection asking again is neither dropped
    // nor moved.
    if (old && old->getSocket() != connection->getSocket()) {
        if (owed(old)) {
            // It still waits for an answer of another number: it stays open, and this
            // connection takes the number.
            mCashbox.del(n);
        } else {
            logsave("kkm %d already connected with socket %d! Close old connection", static_cast<int>(n),
                    old->getSocket());
            drop(old);
        }
    }
    mCashbox.insert(n, connection);

    // A request queued behind a ping is owed its answer, so it was refused above.
    if (record->uLevel == STRIDLE || record->uLevel == STRPING) {
        record->uVoiCount = 0;
        // proc returns 0 once the frame went out or was queued; only then is this connection
        // remembered as the one owed the answer.
        unsigned short result = proc(&request, record);
        if (result) {
            sendErr(connection, &request, result);
        } else {
            p.asker = connection;
            p.awaiting = true;
        }
    } else {
        // The terminal is busy with a request: the refusal goes to the connection now registered
        // under the record's number, which the insert above made this one.
        sendErr(record, ERR_PINPAD_BUSY);
    }
}

// Fills the record from the request, builds the terminal frame and hands it to the terminal
// connection; returns 0 when it was sent or queued, otherwise the error code that the caller
// answers with.
unsigned short work::proc(xmlfield* request, state* record)
{
    const requestKind* row = nullptr;
    for (size_t i = 0; i < sizeof REQUEST_TYPES / sizeof REQUEST_TYPES[0] && !row; ++i)
        if (reg::preg_match(REQUEST_TYPES[i].code, request->type))
            row = &REQUEST_TYPES[i];
    if (!row) {
        logsave("ERR: 2 (proc)");
        return ERR_UNKNOWN_TYPE;
    }
    record->uOper = row->kind;
    switch (row->kind) {
    // Voids and completions carry the cash register's own trace; every other kind draws a new one
    // from getTrace.
    case VOI:
        record->uTrace = static_cast<uint32_t>(number(request->trace));
        record->uTimeout = voi_timeout;
        break;
    case CMP:
        record->uTrace = static_cast<uint32_t>(number(request->trace));
        record->uTimeout = cmp_timeout;
        break;
    case REF:
        record->uTrace = getTrace();
        record->uTimeout = ref_timeout;
        break;
    case STL:
    case VER:
    case FUN:
        record->uTrace = getTrace();
        record->uTimeout = stl_timeout;
        break;
    default: // PUR, AUT, PIN
        record->uTrace = getTrace();
        record->uTimeout = pur_timeout;
        break;
    }
    // A missing or non-numeric amount reads as 0, and then no amount field is added below.
    record->uAmount = static_cast<uint32_t>(number(request->amount));

    // clBuffer empties what the add calls then fill, and creatData writes the result into tlv, so
    // these steps stay together in this order.
    clBuffer();
    addECRnumber(record->uEcr);
    addMessageId(record->uOper);
    addTraceNumber(record->uTrace);
    if (record->uOper == FUN)
        addFuncGetDiag();
    if (!request->invoice.empty())
        addInvoice(request->invoice);
    if (!request->carddataenc.empty())
        addCardDataEnc(request->carddataenc);
    if (request->chained)
        addChainedFlag();
    if (!request->currency.empty())
        addCurrency(request->currency);
    if (record->uAmount != 0)
        addTransactionAmount(record->uAmount);
    std::vector<unsigned char> tlv;
    creatData(tlv);

    // Found by the same kkm under which readCashbox found the record; a number that has a record
    // but no connected terminal gets ERR_NO_CONNECTION.
    ssock* terminal = mTerminal.get(static_cast<unsigned>(number(request->kkm)));
    if (!terminal) {
        logsave("ERR: 3 (proc)");
        return ERR_NO_CONNECTION;
    }
    if (loglevel > 6)
        logsave("INF1: arState = 0x%08lx, uLevel = %d (proc)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record)),
                record->uLevel);
    progress& p = progressOf(record);
    p.accepted = false;
    p.asked = record->uOper;
    p.lost = false;
    remember(record, record->uTrace);
    // readCashbox calls proc only at STRIDLE or STRPING, so any other level here means a ping is
    // out and the frame must wait behind it.
    const bool queue = record->uLevel != STRIDLE;
    if (queue && loglevel > 6)
        logsave("INF1: createRequest (proc)");
    // A frame the connection's buffer cannot take never reaches the terminal: its
    // register hears 912 at once, and there is nothing to reverse.
    const unsigned short before = terminal->getWrLen();
    if (!createRequest(terminal, tlv))
        return ERR_NO_ANSWER;
    if (queue) {
        // Behind a ping: the frame waits in the write buffer for the ping's answer,
        // and the request begins only when it goes out.
        p.queued = true;
        p.queuedBytes = static_cast<unsigned short>(terminal->getWrLen() - before);
    } else {
        beginRequest(terminal, record);
        write(terminal);
    }
    return 0;
}

// Texts over 65535 bytes are refused before the cast could cut their length, e.g. 70000 to 4464;
// setWrBuff decides about the rest.
bool work::placeText(ssock* connection, const std::string& text)
{
    // A text the write buffer cannot take is refused whole.
    return text.size() <= USHRT_MAX &&
           connection->setWrBuff(reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<unsigned short>(text.size())) != 0;
}

void work::sendText(ssock* connection, const std::string& text)
{
    // What is pending goes out even when the text itself was refused.
    placeText(connection, text);
    write(connection);
}

unsigned short work::parsXml(char* text, unsigned short, xmlfield* out)
{
    // All matching runs on the text after ps::utfToAscii, so field values come out of that
    // conversion.
    const std::string subject = ps::utfToAscii(std::string(text));
    std::vector<std::string> groups;

    out->xmlDecl.clear();
    // The lazy match stops at the first '>', e.g. taking the whole <?xml version="1.0"?>, which
    // the replies then carry unchanged.
    if (reg::preg_match("<\\?xml.+?>", subject, groups))
        out->xmlDecl = groups[0];
    if (!reg::preg_match("<mess>", subject))
        return 0;
    groups.clear();
    if (!reg::preg_match("<mess>(.+)</mess>", subject, groups))
        return 0;
    const std::string body = groups[1];

    struct item {
        const char* name;
        const char* value;
        std::string xmlfield::*member;
        // Only counted fields add to the result, so an invoice alone does not make a request
        // valid.
        bool counted;
    };
    static const item items[] = {
        {"type", "[0-9]+", &xmlfield::type, true},
        {"kkm", "[0-9]+", &xmlfield::kkm, true},
        {"amount", "[0-9]+", &xmlfield::amount, true},
        {"currency", "[0-9]+", &xmlfield::currency, true},
        {"trace", "[0-9]+", &xmlfield::trace, true},
        {"invoice", ".+", &xmlfield::invoice, false},
        {"carddataenc", ".+", &xmlfield::carddataenc, true},
        {"card", "[0-9X]+", &xmlfield::card, true},
        {"crc", "[0-9a-f]+", &xmlfield::crc, true},
        {"cardholder", ".+", &xmlfield::cardholder, true},
        {"applabel", ".+", &xmlfield::applabel, true},
        {"aid", ".+", &xmlfield::aid, true},
        {"trancert", ".+", &xmlfield::trancert, true},
        {"pem", "[0-9]+", &xmlfield::pem, true},
        {"cardid", ".+", &xmlfield::cardid, true},
    };
    unsigned short count = 0;
    for (const item& it : items) {
        groups.clear();
        std::string pattern = std::string("<") + it.name + ">(" + it.value + ")</" + it.name + ">";
        std::string& member = out->*(it.member);
        // A field whose text does not fit its pattern, e.g. <kkm>12a</kkm>, comes out empty, and
        // every member is assigned, so nothing stays from an earlier use.
        member = reg::preg_match(pattern, body, groups) ? groups[1] : std::string();
        if (it.counted && !member.empty())
            ++count;
    }
    groups.clear();
    // Only a chained value of exactly 1 sets the flag: "01" or "10" leave it false.
    out->chained = reg::preg_match("<chained>([0-1]+)</chained>", body, groups) && groups[1] == "1";
    return count;
}

// Returns the text unchanged unless utf is set; otherwise converts it and pads it with NULs up to
// twice the input length, at most 1024.
std::string work::toWire(const std::string& text, const char* from, const char* to)
{
    if (!utf || text.empty())
        return text;
    // E.g. 300 bytes that convert to 400 go out as 600, 700 that convert to 900 go out as 1024,
    // and 600 that convert to 1100 go out as 1100, unpadded.
    const size_t limit = text.size() * 2 < 1024 ? text.size() * 2 : 1024;
    // Every code page 866 character takes at most 3 bytes in UTF-8. The text holds
    // no NUL, so the converted length is where the zeroed buffer's NULs begin.
    std::vector<char> out(text.size() * 3 + 1, '\0');
    std::vector<char> in(text.begin(), text.end());
    ps::codepage(from, in.data(), static_cast<unsigned>(in.size()), to, out.data(),
                 static_cast<unsigned>(out.size() - 1));
    size_t used = strnlen(out.data(), out.size());
    // The padded fixed length when the text fits it; otherwise the whole text, so
    // no document is ever cut short of its closing tag.
    std::string wire(out.data(), used);
    if (used < limit)
        wire.append(limit - used, '\0');
    return wire;
}

void work::sendErr(ssock* connection, xmlfield* request, unsigned code)
{
    // The crc is the MD5 of the code's digits followed by kkm, e.g. code 5 and kkm 12 hash the
    // text 512.
    std::string built = request->xmlDecl;
    built += "<mess>";
    built += element("code", decimal(code));
    built += element("kkm", request->kkm);
    built += element("resp", errorText(code));
    CMD5 md5;
    built += element("crc", md5.getHashFromString(decimal(code) + request->kkm));
    built += "</mess>\r\n\r\n";
    std::string wire = toWire(built, "cp866", "utf-8");
    // The log gets the code page 866 text, and the socket gets the converted one.
    if (loglevel != 0)
        logsave("ResponseXML=%s", built.c_str());
    sendText(connection, wire);
}

void work::sendErr(state* record, unsigned code)
{
    // The register of the full number: uEcr is all the document carries, but
    // terminal 101 is not register 1.
    ssock* connection = mCashbox.get(numberOf(record));
    if (connection)
        recordErr(connection, record, code);
}

// Builds the smallest request an error answer needs from the record: the stored declaration and
// uEcr.
void work::recordErr(ssock* connection, const state* record, unsigned code)
{
    xmlfield request;
    request.xmlDecl = record->strXmlHead;
    request.kkm = decimal(record->uEcr);
    sendErr(connection, &request, code);
}

// Builds the answer XML for the record from fields read by key through fieldText and getField; a
// kind text in field 0x81 that no row matches gives an empty string.
std::string work::createXml(state* record)
{
    auto text = [this](unsigned key) { return fieldText(key); };

    const kindCode* kind = answerKind(text(0x81));
    if (!kind) {
        logsave("ERR: uncknowb ans type message");
        return std::string();
    }
    const char* answerType = kind->answer;

    // VER and FUN answers always carry code 1, whatever field 0xEF holds.
    const std::string code = (record->uOper == VER || record->uOper == FUN) ? std::string("1") : text(0xEF);
    const std::string card = text(0x89);
    std::string scheme = card;
    // getCardType works in place on a NUL-ended buffer of at least 11 bytes, or one past the card
    // number, e.g. 17 for 16 digits; the string is then cut at the first NUL.
    scheme.resize(scheme.size() < 11 ? 11 : scheme.size() + 1, '\0');
    getCardType(&scheme[0]);
    scheme.resize(strlen(scheme.c_str()));
    const std::string amount = text(0x84);
    const std::string kkm = decimal(record->uEcr);
    std::string trace = text(0x83);
    // Without a trace in the answer, the one proc stored for the request is used.
    if (trace.empty())
        trace = decimal(record->uTrace);
    const std::string tdt = text(0xEE);
    const std::string expdt = text(0x8A);
    const std::string rrn = text(0x98);
    const std::string auth = text(0x8C);
    const std::string invoice = text(0x8B);
    field cardId = getField(0x80);
    char cardIdHex[3] = "00";
    // Without field 0x80, cardid stays 00; otherwise it is the first value byte as two lowercase
    // hex digits.
    if (cardId.tag != 0)
        snprintf(cardIdHex, sizeof cardIdHex, "%02x", cardId.value[0]);

    std::string xml = record->strXmlHead;
    xml += "<mess>";
    xml += element("code", code);
    xml += element("type", answerType);
    xml += element("cardtype", scheme);
    // Only the element gets the masked number; the crc below is computed over the card as read.
    xml += element("card", maskCard(card));
    xml += element("amount", amount);
    xml += element("currency", text(0x1B));
    xml += element("kkm", kkm);
    xml += element("track3", text(0x87));
    xml += element("trace", trace);
    xml += element("tdt", tdt);
    xml += element("expdt", expdt);
    xml += element("rrn", rrn);
    xml += element("auth", auth);
    xml += element("termid", text(0x9D));
    xml += element("resp", text(0xA0));
    xml += element("cardholder", text(0xC1));
    xml += element("carddataenc", text(0xC0));
    xml += element("applabel", text(0x50));
    xml += element("aid", text(0x9F06));
    xml += element("trancert", text(0x9F26));
    xml += element("pem", text(0x92));
    xml += element("hash", text(0xC2));
    xml += element("cardid", cardIdHex);
    xml += element("invoice", invoice);
    if (record->uOper == FUN) {
        for (const diagElement& d : DIAGNOSTICS) {
            field f = getField(d.key);
            std::string hex;
            // Needs at least one data byte before the stored NUL: a 3-byte value gives 2 data
            // bytes and 4 hex characters in a 5-byte buffer.
            if (f.tag != 0 && f.value.size() > 1) {
                // The reader stores a NUL behind every value; it is not part of the data.
                const size_t n = f.value.size() - 1;
                std::vector<char> out(2 * n + 1);
                ps::hexToStr(f.value.data(), static_cast<unsigned short>(n), out.data(),
                             static_cast<unsigned short>(out.size()));
                hex.assign(out.data(), 2 * n);
            }
            xml += element(d.name, hex);
        }
    }
    CMD5 md5;
    // The crc runs over these values in this order, with invoice before auth, unlike the order of
    // their elements.
    xml += element("crc", md5.getHashFromString(code + answerType + card + amount + kkm + tdt + expdt + rrn + invoice + auth));
    xml += "</mess>\r\n\r\n";
    return toWire(xml, "CP866", "UTF-8");
}
