// Forwarding rules and peer selection (see forward.h). The ICP half of the
// selection is in icp.cpp.
#include "forward.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "connection.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"

ForwardSection *forward_section = nullptr;

time_t forward_clock_default(void)
{
    return time(nullptr);
}

time_t (*forward_clock)(void) = forward_clock_default;

// Item field positions of a rule.
enum {
    FORWARD_FIELD_ENABLED = 0,
    FORWARD_FIELD_COMMENT = 1,
    FORWARD_FIELD_GROUPS = 2,
    FORWARD_FIELD_PROFILES = 3,
    FORWARD_FIELD_HOST = 4,
    FORWARD_FIELD_USER = 5,
    FORWARD_FIELD_PASSWORD = 6,
    FORWARD_FIELD_DOMAIN = 7,
    FORWARD_FIELD_PORT = 8,
    FORWARD_FIELD_ICPMODE = 9,
    FORWARD_FIELD_ICPPORT = 10,
    FORWARD_FIELD_TYPE = 11,
    FORWARD_FIELD_PROTOCOLS = 12,
    FORWARD_FIELD_COUNT = 13,
};

// The CARP multiplier.
#define CARP_MULTIPLIER 0x62531966u

Forward::Forward(const Item &item)
{
    // The definitions give every rule item these thirteen fields.
    if (item.fields.size() < FORWARD_FIELD_COUNT)
        FATAL_ASSERT();

    enabled = item.fields[FORWARD_FIELD_ENABLED].ivalue;
    comment = item.fields[FORWARD_FIELD_COMMENT].text;
    groups = item.fields[FORWARD_FIELD_GROUPS].strlist;
    profiles = item.fields[FORWARD_FIELD_PROFILES].strlist;
    host = item.fields[FORWARD_FIELD_HOST].text;
    user = item.fields[FORWARD_FIELD_USER].text;
    password = item.fields[FORWARD_FIELD_PASSWORD].text;
    domain = item.fields[FORWARD_FIELD_DOMAIN].text;
    port = item.fields[FORWARD_FIELD_PORT].ivalue;
    icpmode = item.fields[FORWARD_FIELD_ICPMODE].ivalue;
    icpport = item.fields[FORWARD_FIELD_ICPPORT].ivalue;
    type = item.fields[FORWARD_FIELD_TYPE].ivalue;
    protocols = item.fields[FORWARD_FIELD_PROTOCOLS].ivalue;
    downtime = 0;
}

// The options live in the base's vector, which never changes its size; the
// definitions give the section all three.
ForwardSection::ForwardSection() : Section("forward", SECTION_RWLOCK)
{
    if (options.size() <= FORWARD_OPTION_CARPMODULUS)
        FATAL_ASSERT();
    enabled = &options[FORWARD_OPTION_ENABLED].ivalue;
    carpmode = &options[FORWARD_OPTION_CARPMODE].ivalue;
    carpmodulus = &options[FORWARD_OPTION_CARPMODULUS].uvalue;
    pthread_mutex_init(&downtime_lock, nullptr);
}

ForwardSection::~ForwardSection()
{
    rules.clear();
    pthread_mutex_destroy(&downtime_lock);
}

void ForwardSection::update()
{
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

int ForwardSection::get_status(Forward *rule)
{
    int down;

    pthread_mutex_lock(&downtime_lock);
    down = rule->downtime;
    pthread_mutex_unlock(&downtime_lock);
    return down;
}

void ForwardSection::set_status(Forward *rule, int down)
{
    int now = down ? (int)forward_clock() : 0;

    pthread_mutex_lock(&downtime_lock);
    rule->downtime = now;
    pthread_mutex_unlock(&downtime_lock);
}

// The proxy's own name: -H when given, else the general section's host
// name. Takes the general section's read lock, after this section's.
std::string ForwardSection::ownname_get()
{
    return proxy_hostname();
}

static uint32_t carp_rotl(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

// Bytes count as signed 8-bit values, so a byte of 0x80 or more subtracts.
static uint32_t carp_string_hash(const char *text)
{
    uint32_t hash = 0;

    for (const char *p = text; *p != '\0'; p++) {
        int8_t c = static_cast<int8_t>(*p);
        hash += carp_rotl(hash, 19) + static_cast<uint32_t>(static_cast<int32_t>(c));
    }
    return hash;
}

uint32_t ForwardSection::carp_hash(const char *url, const char *member)
{
    uint32_t url_hash = carp_string_hash(url);
    uint32_t member_hash = carp_string_hash(member);
    uint32_t combined;

    if (member_hash != 0)
        member_hash = carp_rotl(member_hash * CARP_MULTIPLIER, 21);
    combined = carp_rotl((url_hash ^ member_hash) * CARP_MULTIPLIER, 21);
    if (*carpmodulus != 0)
        combined %= *carpmodulus;
    return combined;
}

void ForwardSection::peer_select_carp(CONNECTION_T *connection, CandidateList &candidates)
{
    const char *url = connection->request->url ? connection->request->url : "";

    for (proxy_candidate *candidate : candidates)
        candidate->score = carp_hash(url, candidate->rule->host.c_str());
}

// The log entry's peer code for the chosen rule.
static int forward_peer_code(int carp, const proxy_candidate *chosen)
{
    if (carp)
        return PEER_CODE_NONE;
    switch (chosen->rule->icpmode) {
    case FORWARD_ICP_PARENT:
        return chosen->opcode() == ICP_OP_HIT ? PEER_CODE_PARENT_HIT
                                                  : PEER_CODE_FIRST_PARENT_MISS;
    case FORWARD_ICP_SIBLING:
        return PEER_CODE_SIBLING_HIT;
    default:
        return PEER_CODE_DEFAULT_PARENT;
    }
}

Forward *ForwardSection::proxy_select(CONNECTION_T *connection, CandidateList &candidates,
                                      const std::string &own)
{
    HEADER *request = connection->request;
    uint32_t best = 0;
    int carp = *carpmode != 0;

    // CONNECT requests are not scored: under CARP they go direct.
    if (request->type != HEADER_CONNECT) {
        if (carp)
            peer_select_carp(connection, candidates);
        else
            peer_select_icp(connection, candidates);
    }

    for (proxy_candidate *candidate : candidates) {
        if (!carp && candidate->rule->icpmode == FORWARD_ICP_NONE)
            candidate->score = 1;
        if (candidate->score > best)
            best = candidate->score;
    }

    if (carp) {
        const char *url = request->url ? request->url : "";
        if (carp_hash(url, own.c_str()) >= best)
            return nullptr;
        connection->flags |= CONN_CARP;
    } else if (best == 0) {
        return nullptr;
    }

    putlog(LOG_DEBUG, "[IP:%s] forwarding: highest peer priority: %u", connection->ip, best);

    // Ties: one draw among the best, in list order.
    int count = 0;
    for (proxy_candidate *candidate : candidates)
        if (candidate->score == best)
            count++;
    int pick = rand() % count;
    proxy_candidate *chosen = nullptr;
    for (proxy_candidate *candidate : candidates) {
        if (candidate->score != best)
            continue;
        if (pick-- == 0) {
            chosen = candidate;
            break;
        }
    }

    connection->logentry.set_peercode(forward_peer_code(carp, chosen));
    return chosen->rule;
}

// The upstream login of the connection, dropped before every selection so
// that a peer never sees another peer's credentials.
static void forward_login_clear(CONNECTION_T *connection)
{
    free(connection->proxy_user);
    free(connection->proxy_password);
    free(connection->proxy_domain);
    connection->proxy_user = nullptr;
    connection->proxy_password = nullptr;
    connection->proxy_domain = nullptr;
}

// A copy of the text, or null for an empty one.
static char *forward_text(const std::string &text)
{
    return text.empty() ? nullptr : xstrdup(text.c_str());
}

// 1 when the rule's protocol bits take the request.
static int forward_protocol_match(const Forward &rule, const HEADER *request)
{
    if (request->type == HEADER_CONNECT)
        return (rule.protocols & FORWARD_PROTOCOL_CONNECT) != 0;
    const char *scheme = request->scheme ? request->scheme : "";
    if (strcasecmp(scheme, "http") == 0)
        return (rule.protocols & FORWARD_PROTOCOL_HTTP) != 0;
    if (strcasecmp(scheme, "ftp") == 0)
        return (rule.protocols & FORWARD_PROTOCOL_FTP) != 0;
    return 1;
}

// Writes the chosen rule into the connection.
static void forward_choice_set(CONNECTION_T *connection, const Forward &rule)
{
    int port = rule.port;

    if (port == -1)
        port = rule.type == FORWARD_CONNECT_PROXY ? 443 : 3128;

    connection->forward_type = rule.type;
    free(connection->forward_host);
    connection->forward_host = xstrdup(rule.host.c_str());
    connection->forward_port = port;
    connection->proxy_user = forward_text(rule.user);
    connection->proxy_password = forward_text(rule.password);
    connection->proxy_domain = forward_text(rule.domain);

    putlog(LOG_FORWARD, "[IP:%s] forwarding to %s:%d", connection->ip, rule.host.c_str(), port);
}

int ForwardSection::forward_do(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    CandidateList candidates;
    // Room for every rule, made when the first one applies.
    std::unique_ptr<proxy_candidate[]> room;

    forward_login_clear(connection);

    read_lock();
    if ((connection->bypass & BYPASS_FORWARD) || *enabled == 0 || request == nullptr ||
        rules.empty()) {
        unlock();
        return 0;
    }

    std::string own = ownname_get();

    for (Forward &rule : rules) {
        if (rule.enabled == 0 || rule.host == own)
            continue;
        if (!forward_protocol_match(rule, request))
            continue;
        if (!profile_find(connection->dirlist, rule.groups) ||
            !profile_find(connection->profiles, rule.profiles))
            continue;
        // A rule without a peer ends the walk: what was collected stays.
        if (rule.host.empty())
            break;
        if (rule.type == FORWARD_HTTP_PROXY) {
            if ((connection->flags & CONN_REVALIDATE) && rule.icpmode != FORWARD_ICP_NONE)
                continue;
            if (connection->flags & CONN_HTTPS)
                continue;
        }
        if (room == nullptr) {
            room.reset(new proxy_candidate[rules.size()]);
            candidates.reserve(rules.size());
        }
        proxy_candidate *candidate = &room[candidates.size()];
        candidate->rule = &rule;
        candidates.push_back(candidate);
    }

    if (!candidates.empty()) {
        Forward *chosen = proxy_select(connection, candidates, own);
        if (chosen != nullptr)
            forward_choice_set(connection, *chosen);
    }

    unlock();
    return 0;
}
