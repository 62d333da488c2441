/*
 * Keeps the buffers, countdown and peer address of one reactor socket record. The write buffer
 * holds wrLen placed bytes, of which the first wrResult have been sent. setWrBuff drops or shifts
 * the sent prefix before appending, getWrLen reports the unsent rest, and buffWrTakeBack trims
 * from the tail. The read buffer's reResult bytes are filled elsewhere and only copied out here.
 * The address helpers resolve a host into destAddr and render it back as text and port.
 */
#include "ssock.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "psnix.h"

ssock::ssock()
    : sock(-1)
    , sockKind(0)
    , type(0)
    , connectPending(false)
    , writePending(false)
    , acceptLimit(0)
    , acceptCount(0)
    , wrLen(0)
    , wrResult(0)
    , reResult(0)
    , timeout(0)
    , parent(nullptr)
    , sockState(nullptr)
    , gen(0)
    , timeoutSeq(0)
    , deadline(0)
    , deadlineSeq(0)
{
    std::memset(&destAddr, 0, sizeof destAddr);
}

// The descriptor's lifetime belongs to the reactor.
ssock::~ssock() = default;

int ssock::getSocket() const
{
    return sock;
}

void ssock::setSocket(int fd)
{
    sock = fd;
}

unsigned short ssock::getType() const
{
    return type;
}

void ssock::setType(unsigned short role)
{
    type = role;
}

unsigned short ssock::getMaxLen() const
{
    return BUFF_SIZE;
}

unsigned short ssock::getWrResult() const
{
    return wrResult;
}

unsigned short ssock::getReResult() const
{
    return reResult;
}

unsigned short ssock::setWrBuff(const unsigned char* data, unsigned short length)
{
    // Everything placed has gone out, so both counters restart at 0. Example: wrLen 100 and
    // wrResult 100 give 0 and 0.
    if (wrResult >= wrLen) {
        wrLen = 0;
        wrResult = 0;
    } else if (wrResult > 0) {
        // Unsent bytes must leave before anything appended after them.
        std::memmove(wrBuff, wrBuff + wrResult, wrLen - wrResult);
        // Example: wrLen 100 and wrResult 40 move 60 bytes to the front, leaving wrLen 60 and
        // wrResult 0.
        wrLen = static_cast<unsigned short>(wrLen - wrResult);
        wrResult = 0;
    }
    // A message that does not fit is refused whole: a cut one would corrupt
    // the stream.
    if (length == 0 || data == nullptr || static_cast<unsigned>(wrLen) + length > BUFF_SIZE)
        return 0;
    // Reached only when the whole message fits. The sum on the line above is taken in unsigned so
    // it cannot wrap: wrLen 10000 plus length 300 is 10300, which exceeds 10240 and is refused.
    std::memcpy(wrBuff + wrLen, data, length);
    wrLen = static_cast<unsigned short>(wrLen + length);
    return length;
}

unsigned short ssock::getWrLen() const
{
    return wrLen > wrResult ? static_cast<unsigned short>(wrLen - wrResult) : 0;
}

unsigned short ssock::getReBuff(unsigned char* out, unsigned short max) const
{
    if (max == 0)
        return reResult;
    // Copies at most max bytes from the start and advances nothing. Example: max 100 with reResult
    // 250 copies 100 and leaves all 250 held. With a null out it returns 0.
    unsigned short n = max < reResult ? max : reResult;
    if (out != nullptr)
        std::memcpy(out, reBuff, n);
    return out != nullptr ? n : 0;
}

void ssock::buffReCl()
{
    reResult = 0;
}

void ssock::buffWrCl()
{
    wrLen = 0;
    wrResult = 0;
}

bool ssock::buffWrTakeBack(unsigned short length)
{
    // Checking against the unsent count keeps sent bytes from being taken. Example: wrLen 50 and
    // wrResult 20 allow up to 30, and taking 30 leaves wrLen 20.
    if (getWrLen() < length)
        return false;
    wrLen = static_cast<unsigned short>(wrLen - length);
    return true;
}

void ssock::setTimeout(unsigned ms)
{
    timeout = ms;
    ++timeoutSeq;
}

void ssock::setAccept(unsigned short n)
{
    acceptLimit = n;
}

unsigned short ssock::getAccept() const
{
    return acceptCount;
}

void ssock::getIp(char* out) const
{
    unsigned long address = ntohl(destAddr.sin_addr.s_addr);
    std::snprintf(out, 16, "%d.%d.%d.%d", static_cast<int>((address >> 24) & 0xff),
        static_cast<int>((address >> 16) & 0xff), static_cast<int>((address >> 8) & 0xff),
        static_cast<int>(address & 0xff));
}

unsigned short ssock::getPort() const
{
    return ntohs(destAddr.sin_port);
}

ssock* ssock::getParent() const
{
    return parent;
}

void ssock::setState(void* state)
{
    sockState = state;
}

void* ssock::getState() const
{
    return sockState;
}

bool ssock::setDestAddr(const char* host, unsigned short port)
{
    hostent* entry = PSGetHostByName(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr
        || entry->h_addr_list[0] == nullptr)
        return false;
    // The port is stored in network order; getPort converts it back.
    PSFillAddrIn(&destAddr, entry, htons(port));
    return true;
}

bool ssock::parsIpPort(const char* text, char* host, char* port) const
{
    if (text == nullptr)
        return false;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        return false;
    size_t hostLen = static_cast<size_t>(colon - text);
    // The host gets everything before the first colon and the port everything after it, so "a:b:c"
    // gives host "a" and port "b:c".
    std::memcpy(host, text, hostLen);
    host[hostLen] = '\0';
    std::strcpy(port, colon + 1);
    return true;
}
