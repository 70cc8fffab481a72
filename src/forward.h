// Forwarding rules and peer selection: the "forward" section.
//
// Before the proxy connects for a request, forward_do decides whether to go
// to the origin directly or through a peer (an HTTP proxy, a SOCKS 4 or
// SOCKS 5 server, or an HTTP proxy reached with CONNECT). It collects the
// rules that apply, scores their peers over ICP (icp.cpp) or with the CARP
// hash, picks the best (a random one among equals) and leaves the choice in
// the connection for protocol_start.
//
// ForwardSection is made once by system construction as the 19th built-in
// section and stored in forward_section; never freed. Its reader/writer
// lock guards the options and the rule list: update() runs under the write
// lock held by the configuration framework; forward_do holds the read lock
// for the whole selection, ICP exchange included. The section's own
// downtime_lock guards the rules' down times. Lock order: this section,
// then the general section.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <pthread.h>
#include <string>
#include <vector>

#include "icp.h"
#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;

// Option positions.
enum {
    FORWARD_OPTION_ENABLED = 0,
    FORWARD_OPTION_CARPMODE = 1,
    FORWARD_OPTION_CARPMODULUS = 2,
};

// Protocol bits of a rule.
#define FORWARD_PROTOCOL_HTTP     0x1
#define FORWARD_PROTOCOL_FTP      0x2
#define FORWARD_PROTOCOL_CONNECT  0x4

// ICP roles of a rule's peer.
#define FORWARD_ICP_NONE          0
#define FORWARD_ICP_PARENT        1
#define FORWARD_ICP_SIBLING       2

// Seconds a peer that failed to answer ICP is left out.
#define FORWARD_DOWN_SECONDS      30

// One forwarding rule, built from an item of the first subsection by
// ForwardSection::update() and destroyed with the rule list (next update()
// or never), under the write lock. Read under the read lock; downtime only
// through get_status/set_status.
class Forward {
public:
    explicit Forward(const Item &item);

    int enabled;
    std::string comment;
    StringList groups;      // matched against the connection's dirlist
    StringList profiles;    // matched against the connection's profiles
    std::string host;       // the peer; empty ends the search
    std::string user;       // login to the peer
    std::string password;
    std::string domain;     // NTLM domain
    int port;               // -1: 3128, or 443 for a CONNECT peer
    int icpmode;            // FORWARD_ICP_*
    int icpport;            // the peer's UDP port
    int type;               // FORWARD_HTTP_PROXY .. FORWARD_CONNECT_PROXY
    int protocols;          // FORWARD_PROTOCOL_* bits
    int downtime;           // last ICP failure (epoch seconds), 0 = up
};

typedef std::list<Forward> ForwardList;

// One peer under consideration for one request. forward_do makes one
// array of them for its walk (no allocation per rule) and frees it when it
// returns; owned by that call. The
// reply area, room for a whole ICP message, is made only when the peer is
// asked over ICP (its opcode ICP_OP_NONE until the reply comes) and freed
// with the candidate: most candidates are never asked, and a 64 KiB area
// for each of them would cost every request with many rules.
struct proxy_candidate {
    proxy_candidate() : number(0), score(0), reply(nullptr), rule(nullptr) {}
    explicit proxy_candidate(Forward *forward)
        : number(0), score(0), reply(nullptr), rule(forward)
    {
    }
    ~proxy_candidate() { delete reply; }
    proxy_candidate(const proxy_candidate &) = delete;
    proxy_candidate &operator=(const proxy_candidate &) = delete;

    // The opcode of its reply; ICP_OP_INVALID for a peer not asked.
    int opcode() const { return reply != nullptr ? reply->opcode : ICP_OP_INVALID; }

    int number;             // request number of the ICP query sent to it
    uint32_t score;
    icp_packet *reply;      // its ICP reply, or null when not asked
    Forward *rule;          // points into the section's rule list
};

typedef std::vector<proxy_candidate *> CandidateList;

class ForwardSection : public Section {
public:
    // "forward" with a reader/writer lock and no rules.
    ForwardSection();
    ~ForwardSection() override;

    // Rebuilds the rules from the items of the first subsection, in order,
    // disabled items included, every down time 0. The caller holds the
    // write lock.
    void update() override;

    // Picks a peer proxy or direct access and leaves the choice in the
    // connection (forward kind, host, port and login); always 0. Clears the
    // connection's peer login first, so one peer's credentials never reach
    // another. The caller sets the forward kind to FORWARD_DIRECT before.
    int forward_do(CONNECTION_T *connection);

    // Scores the candidates and returns the chosen rule, or null for direct
    // access; sets CONN_CARP and the log entry's peer code. own is the
    // proxy's own name (the CARP member it scores for itself). The caller
    // holds the read lock.
    Forward *proxy_select(CONNECTION_T *connection, CandidateList &candidates,
                          const std::string &own);
    // Every candidate's score is its CARP hash for the request URL.
    void peer_select_carp(CONNECTION_T *connection, CandidateList &candidates);
    // Asks the candidates with ICP rules and scores them by their replies
    // (icp.cpp); down times are honoured and updated.
    void peer_select_icp(CONNECTION_T *connection, CandidateList &candidates);

    // The CARP hash of the URL for a member name, modulo the CARP modulus
    // when that is not 0. The caller holds the lock (it reads option 2).
    uint32_t carp_hash(const char *url, const char *member);

    // The rule's down time; set_status makes it now (down non-zero) or 0.
    int get_status(Forward *rule);
    void set_status(Forward *rule, int down);

    // The options (pointers into the options vector) and the rules.
    int *enabled;
    int *carpmode;
    uint32_t *carpmodulus;
    ForwardList rules;
    pthread_mutex_t downtime_lock;

private:
    std::string ownname_get();
};

extern ForwardSection *forward_section;

// Test seam, not a run-time feature: the clock of the down times (seconds
// since the epoch). Tests move it and restore forward_clock_default.
extern time_t (*forward_clock)(void);
time_t forward_clock_default(void);
