// ICP messages, the ICP server thread and the ICP half of peer selection
// (see icp.h and forward.h).
#include "icp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "forward.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

// Longest URL text of a query: the rebuilt form of a default-port request,
// and any URL, whose message must fit the 16-bit length field and one UDP
// datagram over IPv4 (65507 bytes, the smaller of the two).
#define ICP_URL_SHORT_MAX   1022
#define ICP_DATAGRAM_MAX    65507
#define ICP_URL_MAX         (ICP_DATAGRAM_MAX - ICP_HEADER_SIZE - 4 - 1)

// Scores of the replies.
#define ICP_SCORE_PARENT_HIT    100
#define ICP_SCORE_PARENT_MISS   10
#define ICP_SCORE_SIBLING_HIT   1000

static int icp_exists(const char *key)
{
    return cache_section != nullptr ? cache_section->exists(key) : 0;
}

static int64_t icp_now_ms(void)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

icp_calls_t icp_calls = {icp_exists, icp_now_ms, poll};
const icp_calls_t icp_calls_default = {icp_exists, icp_now_ms, poll};

const char *icp_opcode_name(int opcode)
{
    switch (opcode) {
    case ICP_OP_INVALID:      return "ICP_OP_INVALID";
    case ICP_OP_QUERY:        return "ICP_OP_QUERY";
    case ICP_OP_HIT:          return "ICP_OP_HIT";
    case ICP_OP_MISS:         return "ICP_OP_MISS";
    case ICP_OP_ERR:          return "ICP_OP_ERR";
    case ICP_OP_SECHO:        return "ICP_OP_SECHO";
    case ICP_OP_DECHO:        return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED:       return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ:      return "ICP_OP_HIT_OBJ";
    default:                  return "ICP_OP_UNKNOWN";
    }
}

ssize_t icp_packet_send(int sock, const struct sockaddr_in *address, const icp_packet *packet)
{
    return sendto(sock, packet, ntohs(packet->length), 0,
                  reinterpret_cast<const struct sockaddr *>(address), sizeof(*address));
}

// One datagram is one message: it is never completed by, or merged with,
// the datagrams that follow. MSG_TRUNC gives the datagram's real size, so a
// datagram larger than the buffer is seen as such (it can only carry bytes
// beyond any length it can declare, which are ignored).
int icp_packet_receive(int sock, struct sockaddr_in *address, icp_packet *packet)
{
    socklen_t size = sizeof(*address);
    ssize_t received = recvfrom(sock, packet, sizeof(*packet), MSG_DONTWAIT | MSG_TRUNC,
                                reinterpret_cast<struct sockaddr *>(address), &size);
    if (received < 0)
        return -1;

    size_t have = (size_t)received < sizeof(*packet) ? (size_t)received : sizeof(*packet);
    if (have < ICP_HEADER_SIZE) {
        putlog(LOG_ICP, "error: ICP packet too short");
        return -1;
    }
    uint16_t length = ntohs(packet->length);
    if (length < ICP_HEADER_SIZE || length > have) {
        putlog(LOG_ICP, "error: ICP packet too short");
        return -1;
    }
    packet->length = length;
    packet->number = ntohl(packet->number);
    return length;
}

// The received header as an INVALID reply without payload.
static int icp_invalid(icp_packet *packet)
{
    packet->opcode = ICP_OP_INVALID;
    packet->length = htons(ICP_HEADER_SIZE);
    return ICP_HEADER_SIZE;
}

int icp_reply_build(icp_packet *packet, int length)
{
    // Echoed unchanged: back into network order.
    packet->number = htonl(packet->number);

    if (packet->opcode != ICP_OP_QUERY) {
        putlog(LOG_ICP, "error: unhandled ICP opcode: %s", icp_opcode_name(packet->opcode));
        return icp_invalid(packet);
    }
    // The requester address, then a URL ended by a zero byte inside the
    // message.
    if (length <= ICP_HEADER_SIZE + 4 ||
        memchr(packet->payload + 4, '\0', (size_t)length - ICP_HEADER_SIZE - 4) == nullptr) {
        putlog(LOG_ICP, "error: received ICP QUERY with no payload");
        return icp_invalid(packet);
    }
    URL *url = url_parse(packet->payload + 4);
    if (url == nullptr) {
        putlog(LOG_ICP, "error: received invalid URL in query");
        return icp_invalid(packet);
    }

    // The reply carries the URL as sent, without the requester address.
    length -= 4;
    memmove(packet->payload, packet->payload + 4, (size_t)length - ICP_HEADER_SIZE);
    packet->length = htons((uint16_t)length);

    char *key = url_create(url);
    if (key == nullptr)
        fatal_assert("src/forward", __LINE__, "icp_thread");
    if (icp_calls.exists_call(key)) {
        packet->opcode = ICP_OP_HIT;
        putlog(LOG_ICP, "hit: %s", key);
    } else {
        packet->opcode = ICP_OP_MISS;
        putlog(LOG_ICP, "miss: %s", key);
    }
    free(key);
    url_free(url);
    return length;
}

// The server socket: UDP, bound to every local address at the port; -1
// when it cannot be made or bound.
static int icp_server_socket(int port)
{
    struct sockaddr_in local;
    int sock;

    if (port <= 0 || port > 65535)
        return -1;
    sock = s_socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return -1;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons((uint16_t)port);
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// The socket and the buffer live as long as the thread, that is, as long
// as the process.
void *icp_thread(void *argument)
{
    (void) argument;
    int port = cache_section != nullptr ? cache_section->icpport_get() : 0;
    if (port == 0)
        return nullptr;

    int sock = icp_server_socket(port);
    if (sock < 0) {
        putlog(LOG_ERROR, "ICP: failed to start ICP thread");
        return nullptr;
    }
    putlog(LOG_ICP, "network: listening on port *:%d", port);

    icp_packet *packet = new icp_packet;
    for (;;) {
        struct pollfd wait = {sock, POLLIN, 0};
        if (poll(&wait, 1, -1) <= 0)
            continue;

        struct sockaddr_in from;
        int length = icp_packet_receive(sock, &from, packet);
        if (length < 0)
            continue;
        icp_reply_build(packet, length);
        icp_packet_send(sock, &from, packet);
    }
    return nullptr;
}

/* ----------------------------------------------------- peer selection --- */

// The address of a dotted IPv4 text in network order, or 0 for anything
// else.
static uint32_t icp_dotted(const char *text)
{
    struct in_addr address;

    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1)
        return 0;
    return address.s_addr;
}

// The rule's ICP destination. 0 when the host is no dotted IPv4 address
// (no name is looked up), is the any or the broadcast address, or the ICP
// port is out of range: the peer is not asked.
static int icp_peer_address(const Forward *rule, struct sockaddr_in *address)
{
    uint32_t host = icp_dotted(rule->host.c_str());

    if (host == 0 || host == htonl(INADDR_BROADCAST))
        return 0;
    if (rule->icpport <= 0 || rule->icpport > 65535)
        return 0;
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = host;
    address->sin_port = htons((uint16_t)rule->icpport);
    return 1;
}

// The query for the connection's request, request number still 0. Made
// here, freed by the caller with delete.
static icp_packet *icp_query_build(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    const char *scheme = request->scheme ? request->scheme : "";
    char shortform[ICP_URL_SHORT_MAX + 1];
    const char *url;
    size_t length;

    if (request->port == protocol_port(scheme)) {
        snprintf(shortform, sizeof(shortform), "%s://%s%s", scheme,
                 request->host ? request->host : "", request->path ? request->path : "");
        url = shortform;
    } else {
        url = request->url ? request->url : "";
    }
    length = strnlen(url, ICP_URL_MAX);

    icp_packet *query = new icp_packet;
    uint32_t requester = icp_dotted(connection->ip);
    query->opcode = ICP_OP_QUERY;
    query->version = ICP_VERSION;
    query->length = htons((uint16_t)(ICP_HEADER_SIZE + 4 + length + 1));
    query->number = 0;
    query->options = 0;
    query->option_data = 0;
    query->sender = icp_dotted(connection->interface);
    memcpy(query->payload, &requester, 4);
    memcpy(query->payload + 4, url, length);
    query->payload[4 + length] = '\0';
    return query;
}

// The client socket of one request: UDP, any local address, a port the
// system chooses; -1 when it cannot be made or bound.
static int icp_client_socket(void)
{
    struct sockaddr_in local;
    int sock = s_socket(AF_INET, SOCK_DGRAM, 0);

    if (sock < 0)
        return -1;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// The candidate still awaiting the reply: an ICP rule, the same request
// number, and the sender its peer's address and ICP port (any host can
// guess a number, not send from the peer's address). Null when none.
static proxy_candidate *icp_reply_owner(CandidateList &candidates, const icp_packet *reply,
                                        const struct sockaddr_in *from)
{
    for (proxy_candidate *candidate : candidates) {
        struct sockaddr_in peer;
        if (candidate->rule->icpmode == FORWARD_ICP_NONE ||
            candidate->opcode() != ICP_OP_NONE ||
            (uint32_t)candidate->number != reply->number)
            continue;
        if (!icp_peer_address(candidate->rule, &peer) ||
            peer.sin_addr.s_addr != from->sin_addr.s_addr || peer.sin_port != from->sin_port)
            continue;
        return candidate;
    }
    return nullptr;
}

// Reads replies until none is outstanding or the time-out (milliseconds,
// for the whole wait) has passed.
static void icp_replies_wait(CONNECTION_T *connection, CandidateList &candidates, int sock,
                             int outstanding, int timeout)
{
    int64_t deadline = icp_calls.clock_ms_call() + (timeout > 0 ? timeout : 0);
    icp_packet *reply = new icp_packet;

    while (outstanding > 0) {
        int64_t left = deadline - icp_calls.clock_ms_call();
        if (left <= 0)
            break;
        struct pollfd wait = {sock, POLLIN, 0};
        int ready = icp_calls.poll_call(&wait, 1, (int)left);
        if (ready == 0)
            break;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }

        struct sockaddr_in from;
        int length = icp_packet_receive(sock, &from, reply);
        if (length < 0) {
            putlog(LOG_ICP, "error: [IP:%s] failed to receive ICP packet", connection->ip);
            continue;
        }
        char sender[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof(sender));
        putlog(LOG_ICP, "[IP:%s] response opcode from %s:%d: %s", connection->ip, sender,
               ntohs(from.sin_port), icp_opcode_name(reply->opcode));

        proxy_candidate *owner = icp_reply_owner(candidates, reply, &from);
        if (owner == nullptr) {
            putlog(LOG_ICP, "error: [IP:%s] received unknown ICP response number",
                   connection->ip);
            continue;
        }
        memcpy(owner->reply, reply, (size_t)length);
        // A reply whose opcode byte reads "no reply" still is one.
        if (owner->reply->opcode == ICP_OP_NONE)
            owner->reply->opcode = ICP_OP_INVALID;
        outstanding--;
    }
    delete reply;
}

// The score of an answered ICP candidate.
static uint32_t icp_score(const proxy_candidate *candidate)
{
    int opcode = candidate->opcode();

    switch (candidate->rule->icpmode) {
    case FORWARD_ICP_PARENT:
        if (opcode == ICP_OP_HIT)
            return ICP_SCORE_PARENT_HIT;
        return opcode == ICP_OP_MISS ? ICP_SCORE_PARENT_MISS : 0;
    case FORWARD_ICP_SIBLING:
        return opcode == ICP_OP_HIT ? ICP_SCORE_SIBLING_HIT : 0;
    default:
        return 0;
    }
}

// A candidate skipped as down gets no reply area; one asked gets one, with
// the opcode ICP_OP_NONE until its reply comes.
void ForwardSection::peer_select_icp(CONNECTION_T *connection, CandidateList &candidates)
{
    icp_packet *query = nullptr;
    int sock = -1;
    int outstanding = 0;

    for (proxy_candidate *candidate : candidates) {
        Forward *rule = candidate->rule;
        if (rule->icpmode == FORWARD_ICP_NONE)
            continue;
        int down = get_status(rule);
        if (down != 0) {
            if ((int)forward_clock() - down < FORWARD_DOWN_SECONDS)
                continue;
            set_status(rule, 0);
        }
        candidate->reply = new icp_packet;
        candidate->reply->opcode = ICP_OP_NONE;

        struct sockaddr_in peer;
        if (!icp_peer_address(rule, &peer))
            continue;
        if (sock < 0 && (sock = icp_client_socket()) < 0)
            continue;
        if (query == nullptr)
            query = icp_query_build(connection);
        candidate->number = rand();
        query->number = htonl((uint32_t)candidate->number);
        if (icp_packet_send(sock, &peer, query) < 0)
            continue;
        outstanding++;
    }

    if (outstanding > 0) {
        int timeout = cache_section != nullptr ? cache_section->icptimeout_get() : 0;
        icp_replies_wait(connection, candidates, sock, outstanding, timeout);
    }
    if (sock >= 0)
        close(sock);
    delete query;

    for (proxy_candidate *candidate : candidates) {
        if (candidate->rule->icpmode == FORWARD_ICP_NONE || candidate->reply == nullptr)
            continue;
        if (candidate->opcode() == ICP_OP_NONE) {
            putlog(LOG_FORWARD, "error: [IP:%s] no ICP response received from %s",
                   connection->ip, candidate->rule->host.c_str());
            set_status(candidate->rule, 1);
        }
        candidate->score = icp_score(candidate);
    }
}
