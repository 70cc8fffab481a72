// ICP (RFC 2186) over UDP: the message buffer, sending and receiving one
// message, the opcode names and the server thread that answers other
// caches' queries from the object cache.
//
// The client half, ForwardSection::peer_select_icp, is declared with the
// forward section (forward.h) and lives in icp.cpp beside the server.
//
// Every message travels as one datagram. An icp_packet is a plain buffer
// owned by whoever declared it: a proxy_candidate's reply area, the
// server thread's buffer (one for the life of the thread), or the client's
// receive buffer (one per query round). No lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <netinet/in.h>
#include <poll.h>

// Opcodes.
#define ICP_OP_INVALID       0
#define ICP_OP_QUERY         1
#define ICP_OP_HIT           2
#define ICP_OP_MISS          3
#define ICP_OP_ERR           4
#define ICP_OP_SECHO         10
#define ICP_OP_DECHO         11
#define ICP_OP_MISS_NOFETCH  21
#define ICP_OP_DENIED        22
#define ICP_OP_HIT_OBJ       23
// Not an opcode: the reply area of a peer asked that has not answered.
#define ICP_OP_NONE          0xFF

// Version byte of the queries the proxy sends.
#define ICP_VERSION          3

// Bytes of the fixed header, and of the whole buffer.
#define ICP_HEADER_SIZE      20
#define ICP_PACKET_SIZE      65568

// One ICP message: the header fields, then the payload. The multi-byte
// fields are in network order on the wire; icp_packet_receive turns length
// and number into host order in place, and every other field stays as it
// came.
struct icp_packet {
    uint8_t opcode;
    uint8_t version;
    uint16_t length;       // whole message, header included
    uint32_t number;       // request number, chosen by the querier
    uint32_t options;
    uint32_t option_data;
    uint32_t sender;       // sender host address
    // QUERY: requester address (4 bytes), URL, zero byte. HIT and MISS:
    // URL, zero byte. INVALID: nothing.
    char payload[ICP_PACKET_SIZE - ICP_HEADER_SIZE];
};

static_assert(sizeof(icp_packet) == ICP_PACKET_SIZE, "icp_packet is one flat buffer");

// Sends the message as one datagram of exactly its length; the length
// field is read in network order. Returns what sendto() returns.
ssize_t icp_packet_send(int sock, const struct sockaddr_in *address, const icp_packet *packet);

// Receives one datagram into packet (one recvfrom, never blocking) and
// fills address with its sender. A datagram shorter than the header, than
// its declared length, or declaring less than the header is dropped with
// "error: ICP packet too short" (ICP category); bytes beyond the declared
// length are ignored. On success length and number are in host order and
// the declared length is returned; otherwise -1.
int icp_packet_receive(int sock, struct sockaddr_in *address, icp_packet *packet);

// The name of an opcode for log lines; "ICP_OP_UNKNOWN" for any other.
const char *icp_opcode_name(int opcode);

// Turns a query received by icp_packet_receive (length and number in host
// order) into the server's reply in place, fields in network order, and
// logs what the server logs about it. Returns the reply's length. The URL
// of a well-formed query is looked up with icp_calls.exists_call.
int icp_reply_build(icp_packet *packet, int length);

// Body of the ICP server thread (thread_create_internal, no argument):
// listens on the cache section's ICP port and answers every datagram.
// Returns only when the server cannot run (port 0, or no socket).
void *icp_thread(void *argument);

// Test seam: the server's cache look-up (CacheSection::exists on the cache
// section, 0 while there is none), and the clock and the wait of the
// client's reply loop. icp_calls holds the system's; tests swap members and
// put icp_calls_default back. Not a run-time feature.
struct icp_calls_t {
    int (*exists_call)(const char *key);
    int64_t (*clock_ms_call)(void);   // monotonic milliseconds
    int (*poll_call)(struct pollfd *fds, nfds_t count, int timeout_ms);
};
extern icp_calls_t icp_calls;
extern const icp_calls_t icp_calls_default;
