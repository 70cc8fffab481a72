// The shared records: member order and types of CONNECTION_T, HEADER,
// HTTP_HEADER, LogEntry and GLOBAL_T (the plug-in reaches members by their
// place), the values of their constants, the values a new record starts
// with, global_create(), and the defaults of the command-line settings.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <grp.h>
#include <string>
#include <type_traits>
#include <vector>

#include "connection.h"
#include "global.h"
#include "globals.h"
#include "header.h"
#include "logentry.h"
#include "password_cache.h"

// The records hold library strings, lists and maps, so they are not
// standard-layout; offsetof still gives the place of each member, which is
// exactly what the plug-in relies on.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// Holds one member as seen from outside the record: its name as written, its byte offset and its
// size, which is all expect_in_order needs to check that each member comes after the one before
// it.
struct member_t {
    const char *name;
    size_t offset;
    size_t size;
};

// The field name is turned into a string for failure messages. The size comes from a null pointer
// inside sizeof, which is never evaluated, so no record has to exist. For example, MEMBER(HEADER,
// url) yields {"url", offsetof(HEADER, url), sizeof of url}.
#define MEMBER(type, field) \
    member_t{#field, offsetof(type, field), sizeof(((type *)nullptr)->field)}

// Each member starts after the previous one ends, in the listed order.
void expect_in_order(const std::vector<member_t> &members, size_t record_size)
{
    // The loop starts at 1 because each member is checked against the one before it. GE rather
    // than EQ allows padding, so the order is enforced but not tight packing. For example, a
    // 4-byte member at offset 8 lets the next start at 12 or later, but not at 10. A member added
    // to the record between two listed ones still passes; swapping two listed ones fails.
    for (size_t i = 1; i < members.size(); i++)
        EXPECT_GE(members[i].offset, members[i - 1].offset + members[i - 1].size)
            << members[i].name << " does not follow " << members[i - 1].name;
    // The last listed member must end within the record, with trailing padding allowed. Together
    // with the loop, this puts every listed member in order inside sizeof the record.
    EXPECT_LE(members.back().offset + members.back().size, record_size);
}

// Checks the relative places of 50 CONNECTION_T members. Their types are checked separately below.
TEST(RecordsTest, ConnectionMembersInOrder)
{
    // The order of this list is the order the test enforces. Moving a line here, or moving the
    // member in the record, changes what must hold.
    std::vector<member_t> members = {
        MEMBER(CONNECTION_T, slot),
        MEMBER(CONNECTION_T, clientid),
        MEMBER(CONNECTION_T, flags),
        MEMBER(CONNECTION_T, authflags),
        MEMBER(CONNECTION_T, client),
        MEMBER(CONNECTION_T, server),
        MEMBER(CONNECTION_T, prefetch_depth),
        MEMBER(CONNECTION_T, authservice_state),
        MEMBER(CONNECTION_T, ip),
        MEMBER(CONNECTION_T, port),
        MEMBER(CONNECTION_T, interface),
        MEMBER(CONNECTION_T, requests),
        MEMBER(CONNECTION_T, keepalive_client),
        MEMBER(CONNECTION_T, keepalive_server),
        MEMBER(CONNECTION_T, buffer_deadline),
        MEMBER(CONNECTION_T, server_bytes),
        MEMBER(CONNECTION_T, download_allowance),
        MEMBER(CONNECTION_T, body_size),
        MEMBER(CONNECTION_T, upload_allowance),
        MEMBER(CONNECTION_T, proxy_authorization),
        MEMBER(CONNECTION_T, forward_host),
        MEMBER(CONNECTION_T, forward_port),
        MEMBER(CONNECTION_T, forward_type),
        MEMBER(CONNECTION_T, user),
        MEMBER(CONNECTION_T, authservice_user),
        MEMBER(CONNECTION_T, authservice_challenge),
        MEMBER(CONNECTION_T, dn),
        MEMBER(CONNECTION_T, dirlist),
        MEMBER(CONNECTION_T, proxy_user),
        MEMBER(CONNECTION_T, proxy_password),
        MEMBER(CONNECTION_T, proxy_domain),
        MEMBER(CONNECTION_T, interface_user),
        MEMBER(CONNECTION_T, interface_password),
        MEMBER(CONNECTION_T, permissions),
        MEMBER(CONNECTION_T, bypass),
        MEMBER(CONNECTION_T, url_commands),
        MEMBER(CONNECTION_T, profiles),
        MEMBER(CONNECTION_T, cache_entry),
        MEMBER(CONNECTION_T, request),
        MEMBER(CONNECTION_T, response),
        MEMBER(CONNECTION_T, body),
        MEMBER(CONNECTION_T, htmlstream),
        MEMBER(CONNECTION_T, variables),
        MEMBER(CONNECTION_T, logentry),
        MEMBER(CONNECTION_T, userstats),
        MEMBER(CONNECTION_T, auth_scheme),
        MEMBER(CONNECTION_T, category_scores),
        MEMBER(CONNECTION_T, server_owner),
        MEMBER(CONNECTION_T, timeout),
        MEMBER(CONNECTION_T, keeptimeout),
    };
    // The count guards the list itself against an accidental edit, such as a dropped or duplicated
    // line. It does not prove the record has exactly 50 members. ASSERT stops the test so the
    // order check never runs on a list of the wrong length.
    ASSERT_EQ(members.size(), 50u);
    expect_in_order(members, sizeof(CONNECTION_T));
}

// The unsigned members are 32 bits, the int ones signed 32 bits.
TEST(RecordsTest, ConnectionMemberTypes)
{
    // Each static_assert is checked at compile time, so a changed member type breaks the build of
    // this test rather than failing when it runs. The SUCCEED at the end gives the test a recorded
    // result.
    static_assert(std::is_same_v<decltype(CONNECTION_T::slot), int>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::clientid), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::flags), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::authflags), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::server_bytes), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::download_allowance), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::body_size), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::upload_allowance), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::permissions), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::bypass), uint32_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::server_owner), uint32_t>);
    // category_scores must be exactly 32 ints, not a pointer or an array of another length, so its
    // size and the places after it stay fixed.
    static_assert(std::is_same_v<decltype(CONNECTION_T::category_scores), int[32]>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::buffer_deadline), time_t>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::interface_user), std::string>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::logentry), LogEntry>);
    static_assert(std::is_same_v<decltype(CONNECTION_T::url_commands), url_command_t **>);
    // With int at 4 bytes, the int members such as slot are signed 32 bits, matching the uint32_t
    // members in width.
    static_assert(sizeof(int) == 4);
    SUCCEED();
}

// The record is built with plain new, so the values checked here come from the record's own
// initialisers or constructor, not from any set-up function.
TEST(RecordsTest, NewConnectionStartsWithTheTableValues)
{
    CONNECTION_T *c = new CONNECTION_T;

    EXPECT_EQ(c->flags, 0u);
    EXPECT_EQ(c->authflags, 0u);
    EXPECT_EQ(c->client, nullptr);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(c->ip, nullptr);
    EXPECT_EQ(c->port, 0);
    EXPECT_EQ(c->requests, 0);
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(c->keepalive_server, 0);
    EXPECT_EQ(c->server_bytes, 0u);
    // Both allowances start at all bits set, the largest uint32_t, while the byte counters beside
    // them start at 0.
    EXPECT_EQ(c->download_allowance, 0xFFFFFFFFu);
    EXPECT_EQ(c->body_size, 0u);
    EXPECT_EQ(c->upload_allowance, 0xFFFFFFFFu);
    EXPECT_EQ(c->forward_type, FORWARD_DIRECT);
    EXPECT_EQ(c->bypass, 0u);
    EXPECT_TRUE(c->dn.empty());
    EXPECT_TRUE(c->dirlist.empty());
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_TRUE(c->interface_user.empty());
    EXPECT_TRUE(c->variables.empty());
    EXPECT_EQ(c->request, nullptr);
    EXPECT_EQ(c->userstats, nullptr);
    // Every one of the CATEGORY_SCORES entries must start at -1, not 0. The index is streamed in,
    // so a failure names the entry.
    for (int i = 0; i < CATEGORY_SCORES; i++)
        EXPECT_EQ(c->category_scores[i], -1) << i;
    // server_owner also starts at all bits set, unlike the other uint32_t fields checked above,
    // which start at 0.
    EXPECT_EQ(c->server_owner, 0xFFFFFFFFu);

    // The record was made with new, so delete runs its destructor over the strings, lists and maps
    // it holds.
    delete c;
}

// Each row pairs a constant's real value with the number it must have. One loop checks them all,
// and the row's name in the message tells which one differs.
TEST(RecordsTest, ConnectionConstants)
{
    // The columns are uint32_t, so flags compare as unsigned. The two combined rows check that
    // flags do not overlap: 0x4000 | 0x8000 must give 0xC000, and 0x4000 | 0x200 must give 0x4200.
    struct {
        const char *name;
        uint32_t value;
        uint32_t expected;
    } rows[] = {
        {"CONN_BUFFERING", CONN_BUFFERING, 0x1},
        {"CONN_REVALIDATE", CONN_REVALIDATE, 0x2},
        {"CONN_VALIDATED", CONN_VALIDATED, 0x4},
        {"CONN_FETCHED", CONN_FETCHED, 0x8},
        {"CONN_PROXYAUTH_TRIED", CONN_PROXYAUTH_TRIED, 0x10},
        {"CONN_OFFLINE", CONN_OFFLINE, 0x20},
        {"CONN_PROCESSING", CONN_PROCESSING, 0x40},
        {"CONN_POOLED_SERVER", CONN_POOLED_SERVER, 0x80},
        {"CONN_LIMIT_CACHED", CONN_LIMIT_CACHED, 0x100},
        {"CONN_PREFETCH", CONN_PREFETCH, 0x200},
        {"CONN_ENCODE_ASKED", CONN_ENCODE_ASKED, 0x400},
        {"CONN_FAILED", CONN_FAILED, 0x800},
        {"CONN_HTTPS", CONN_HTTPS, 0x1000},
        {"CONN_SSL", CONN_SSL, 0x2000},
        {"CONN_NOCLIENT", CONN_NOCLIENT, 0x4000},
        {"CONN_INTERNAL", CONN_INTERNAL, 0x8000},
        {"CONN_HEAD", CONN_HEAD, 0x10000},
        {"CONN_CARP", CONN_CARP, 0x20000},
        {"CONN_STREAMED_BODY", CONN_STREAMED_BODY, 0x40000},
        {"internal fetch", CONN_NOCLIENT | CONN_INTERNAL, 0xC000},
        {"prefetcher", CONN_NOCLIENT | CONN_PREFETCH, 0x4200},
        {"AUTH_EXTERNAL_DENIED", AUTH_EXTERNAL_DENIED, 0x1},
        {"AUTH_REQUIRED", AUTH_REQUIRED, 0x2},
        {"PERMIT_INTERFACE", PERMIT_INTERFACE, 0x1},
        {"PERMIT_PROXY", PERMIT_PROXY, 0x2},
        {"PERMIT_TRANSPARENT", PERMIT_TRANSPARENT, 0x4},
        {"PERMIT_HOSTHEADER", PERMIT_HOSTHEADER, 0x8},
        {"PERMIT_CONNECT", PERMIT_CONNECT, 0x10},
        {"PERMIT_BYPASS", PERMIT_BYPASS, 0x20},
        {"PERMIT_URLCOMMANDS", PERMIT_URLCOMMANDS, 0x40},
        {"BYPASS_URLFILTER", BYPASS_URLFILTER, 0x1},
        {"BYPASS_HEADERFILTER", BYPASS_HEADERFILTER, 0x2},
        {"BYPASS_MIMEFILTER", BYPASS_MIMEFILTER, 0x4},
        {"BYPASS_REDIRECT", BYPASS_REDIRECT, 0x8},
        {"BYPASS_COOKIEFILTER", BYPASS_COOKIEFILTER, 0x10},
        {"BYPASS_LETTER_W", BYPASS_LETTER_W, 0x20},
        {"BYPASS_EXTERNAL", BYPASS_EXTERNAL, 0x40},
        {"BYPASS_FORWARD", BYPASS_FORWARD, 0x80},
        {"BYPASS_KEYWORD", BYPASS_KEYWORD, 0x100},
        {"BYPASS_DNSBL", BYPASS_DNSBL, 0x200},
        {"BYPASS_LIMITS", BYPASS_LIMITS, 0x400},
        {"BYPASS_ANTIVIRUS", BYPASS_ANTIVIRUS, 0x800},
        {"BYPASS_LETTER_I", BYPASS_LETTER_I, 0x1000},
        {"BYPASS_URLBL", BYPASS_URLBL, 0x2000},
        {"FORWARD_HTTP_PROXY", FORWARD_HTTP_PROXY, 0},
        {"FORWARD_SOCKS4", FORWARD_SOCKS4, 1},
        {"FORWARD_SOCKS5", FORWARD_SOCKS5, 2},
        {"FORWARD_CONNECT_PROXY", FORWARD_CONNECT_PROXY, 3},
        {"FORWARD_DIRECT", FORWARD_DIRECT, 4},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.value, row.expected) << row.name;
}

// Checks the order of HEADER's members and of HTTP_HEADER's, and the exact types of two HEADER
// counters.
TEST(RecordsTest, HeaderMembersInOrder)
{
    std::vector<member_t> members = {
        MEMBER(HEADER, header),
        MEMBER(HEADER, url),
        MEMBER(HEADER, type),
        MEMBER(HEADER, version),
        MEMBER(HEADER, port),
        MEMBER(HEADER, status),
        MEMBER(HEADER, content_length),
        MEMBER(HEADER, chunked),
        MEMBER(HEADER, keepalive),
        MEMBER(HEADER, proxy_keepalive),
        MEMBER(HEADER, url_user),
        MEMBER(HEADER, url_password),
        MEMBER(HEADER, method),
        MEMBER(HEADER, scheme),
        MEMBER(HEADER, host),
        MEMBER(HEADER, path),
        MEMBER(HEADER, referer),
        MEMBER(HEADER, user_agent),
        MEMBER(HEADER, location),
        MEMBER(HEADER, content_type),
        MEMBER(HEADER, content_encoding),
        MEMBER(HEADER, accept_encoding),
        MEMBER(HEADER, www_authenticate),
        MEMBER(HEADER, authorization),
        MEMBER(HEADER, range),
        MEMBER(HEADER, proxy_authenticate),
        MEMBER(HEADER, proxy_authorization),
        MEMBER(HEADER, host_header),
        MEMBER(HEADER, content_type_bare),
        MEMBER(HEADER, cache_control),
        MEMBER(HEADER, expires),
        MEMBER(HEADER, if_modified_since),
        MEMBER(HEADER, last_modified),
        MEMBER(HEADER, warning),
        MEMBER(HEADER, age),
        MEMBER(HEADER, x_cache),
        MEMBER(HEADER, x_forwarded_for),
        MEMBER(HEADER, via),
        MEMBER(HEADER, encapsulated),
        MEMBER(HEADER, lines),
        MEMBER(HEADER, filtered_lines),
        MEMBER(HEADER, flags),
    };
    expect_in_order(members, sizeof(HEADER));
    // content_length and flags must be exactly unsigned 32 bits. A wider or signed type would move
    // later members and change their arithmetic.
    static_assert(std::is_same_v<decltype(HEADER::content_length), uint32_t>);
    static_assert(std::is_same_v<decltype(HEADER::flags), uint32_t>);

    // Each HTTP_HEADER holds pass, name and value in that order.
    std::vector<member_t> line = {
        MEMBER(HTTP_HEADER, pass),
        MEMBER(HTTP_HEADER, name),
        MEMBER(HTTP_HEADER, value),
    };
    expect_in_order(line, sizeof(HTTP_HEADER));
}

// The empty record that header_new() hands out.
TEST(RecordsTest, NewHeaderIsEmpty)
{
    // Three fields start at -1 rather than 0: status, keepalive and proxy_keepalive. Every other
    // number starts at 0, every pointer at null, and both line lists empty.
    HEADER *h = new HEADER;

    EXPECT_EQ(h->status, -1);
    EXPECT_EQ(h->keepalive, -1);
    EXPECT_EQ(h->proxy_keepalive, -1);
    EXPECT_EQ(h->type, 0);
    EXPECT_EQ(h->version, 0);
    EXPECT_EQ(h->port, 0);
    EXPECT_EQ(h->content_length, 0u);
    EXPECT_EQ(h->chunked, 0);
    EXPECT_EQ(h->flags, 0u);
    EXPECT_EQ(h->header, nullptr);
    EXPECT_EQ(h->host, nullptr);
    EXPECT_EQ(h->encapsulated, nullptr);
    EXPECT_TRUE(h->lines.empty());
    EXPECT_TRUE(h->filtered_lines.empty());

    delete h;
}

// The type codes count up from 0 while the HEADER_ flags are single bits. The columns are int
// here, unlike the unsigned connection table.
TEST(RecordsTest, HeaderConstants)
{
    struct {
        const char *name;
        int value;
        int expected;
    } rows[] = {
        {"HEADER_CONNECT", HEADER_CONNECT, 0},
        {"HEADER_RESPONSE", HEADER_RESPONSE, 1},
        {"HEADER_PROXY_REQUEST", HEADER_PROXY_REQUEST, 2},
        {"HEADER_DIRECT_REQUEST", HEADER_DIRECT_REQUEST, 3},
        {"HEADER_ICAP_REQUEST", HEADER_ICAP_REQUEST, 4},
        {"HEADER_FILTERED", HEADER_FILTERED, 0x1},
        {"HEADER_LENGTH", HEADER_LENGTH, 0x2},
        {"HEADER_DEFAULT_PORT", HEADER_DEFAULT_PORT, 0x4},
        {"SIDE_CLIENT", SIDE_CLIENT, 0},
        {"SIDE_SERVER", SIDE_SERVER, 1},
        {"SEND_ORIGIN_REQUEST", SEND_ORIGIN_REQUEST, 0},
        {"SEND_PROXY_REQUEST", SEND_PROXY_REQUEST, 1},
        {"SEND_CLIENT_RESPONSE", SEND_CLIENT_RESPONSE, 2},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.value, row.expected) << row.name;
}

// The LogEntry members must keep this order. The record is also embedded in CONNECTION_T as
// logentry, so its size affects the members after it there.
TEST(RecordsTest, LogEntryMembersInOrder)
{
    std::vector<member_t> members = {
        MEMBER(LogEntry, cache_code),
        MEMBER(LogEntry, peer_code),
        MEMBER(LogEntry, client),
        MEMBER(LogEntry, start_time),
        MEMBER(LogEntry, end_time),
        MEMBER(LogEntry, status),
        MEMBER(LogEntry, size),
        MEMBER(LogEntry, method),
        MEMBER(LogEntry, url),
        MEMBER(LogEntry, user),
        MEMBER(LogEntry, peer),
        MEMBER(LogEntry, mime),
        MEMBER(LogEntry, useragent),
        MEMBER(LogEntry, referer),
        MEMBER(LogEntry, filter),
        MEMBER(LogEntry, reason),
        MEMBER(LogEntry, profiles),
        MEMBER(LogEntry, interface_ip),
        MEMBER(LogEntry, interface_port),
        MEMBER(LogEntry, clientid),
    };
    expect_in_order(members, sizeof(LogEntry));
    static_assert(std::is_same_v<decltype(LogEntry::clientid), uint32_t>);
}

// Both the mutexes and the rwlocks sit at fixed places between the pointers they guard.
TEST(RecordsTest, GlobalMembersInOrder)
{
    std::vector<member_t> members = {
        MEMBER(GLOBAL_T, mutex),
        MEMBER(GLOBAL_T, usage),
        MEMBER(GLOBAL_T, logbuffer),
        MEMBER(GLOBAL_T, dnscache),
        MEMBER(GLOBAL_T, serverpool),
        MEMBER(GLOBAL_T, clientpool),
        MEMBER(GLOBAL_T, timers),
        MEMBER(GLOBAL_T, stats),
        MEMBER(GLOBAL_T, dnscache_lock),
        MEMBER(GLOBAL_T, password_cache),
        MEMBER(GLOBAL_T, password_cache_lock),
        MEMBER(GLOBAL_T, dn_cache),
        MEMBER(GLOBAL_T, dn_cache_lock),
    };
    expect_in_order(members, sizeof(GLOBAL_T));
}

// The first call creates the record and stores it in global. A second call must hand back the same
// pointer instead of creating another.
TEST(RecordsTest, GlobalCreateMakesTheRecordOnce)
{
    GLOBAL_T *g = global_create();

    ASSERT_NE(g, nullptr);
    EXPECT_EQ(global, g);
    EXPECT_EQ(global_create(), g);

    // After creation only the log buffer and the DNS cache, of size 8111, are set. The pools,
    // timers, stats and both caches stay null until other code fills them.
    EXPECT_EQ(g->logbuffer, log_ring());
    ASSERT_NE(g->dnscache, nullptr);
    EXPECT_EQ(g->dnscache->size, 8111);
    // The rusage block starts zeroed. Two of its fields, one timeval and one counter, stand in for
    // the whole.
    EXPECT_EQ(g->usage.ru_utime.tv_sec, 0);
    EXPECT_EQ(g->usage.ru_minflt, 0);
    EXPECT_EQ(g->serverpool, nullptr);
    EXPECT_EQ(g->clientpool, nullptr);
    EXPECT_EQ(g->timers, nullptr);
    EXPECT_EQ(g->stats, nullptr);
    EXPECT_EQ(g->password_cache, nullptr);
    EXPECT_EQ(g->dn_cache, nullptr);

    // every lock is ready for use
    EXPECT_EQ(pthread_mutex_trylock(&g->mutex), 0);
    // A trylock returning 0 shows the mutex was initialised and not held. It is unlocked at once,
    // so later users of global are not blocked.
    EXPECT_EQ(pthread_mutex_unlock(&g->mutex), 0);
    EXPECT_EQ(pthread_mutex_trylock(&g->dnscache_lock), 0);
    EXPECT_EQ(pthread_mutex_unlock(&g->dnscache_lock), 0);
    // A write trylock succeeds only when no reader or writer holds the lock, so 0 shows the rwlock
    // is initialised and free. The unlock leaves it that way.
    EXPECT_EQ(pthread_rwlock_trywrlock(&g->password_cache_lock), 0);
    EXPECT_EQ(pthread_rwlock_unlock(&g->password_cache_lock), 0);
    EXPECT_EQ(pthread_rwlock_trywrlock(&g->dn_cache_lock), 0);
    EXPECT_EQ(pthread_rwlock_unlock(&g->dn_cache_lock), 0);
}

// Each text setting is a char array. sizeof of the array gives its capacity, so a row checks both
// the starting text and the buffer size.
TEST(RecordsTest, TextSettingDefaults)
{
    struct {
        const char *name;
        const char *value;
        size_t size;
        const char *expected;
        size_t expected_size;
    } rows[] = {
        {"configfile", configfile, sizeof(configfile), "", 256},
        {"sectionfile", sectionfile, sizeof(sectionfile), "", 256},
        {"ztfeed", ztfeed, sizeof(ztfeed), "", 256},
        {"proxyhost", proxyhost, sizeof(proxyhost), "", 256},
        {"listenip", listenip, sizeof(listenip), "", 16},
        {"masterhost", masterhost, sizeof(masterhost), "", 256},
        {"syncsections", syncsections, sizeof(syncsections), "", 256},
        {"nosyncsections", nosyncsections, sizeof(nosyncsections), "", 256},
        {"pidfile", pidfile, sizeof(pidfile), "", 256},
        {"username", username, sizeof(username), "", 256},
        {"group", group, sizeof(group), "", 256},
        {"pamfile", pamfile, sizeof(pamfile), "tallowfen", 256},
        {"plogfile", plogfile, sizeof(plogfile),
         "/opt/tallowfen/tallowfen/logs/performance/performance.log", 512},
    };
    // STREQ compares the contents, not the pointers. The size check catches a buffer that shrinks
    // or grows while its default stays the same.
    for (const auto &row : rows) {
        EXPECT_STREQ(row.value, row.expected) << row.name;
        EXPECT_EQ(row.size, row.expected_size) << row.name;
    }
}

// Every setting is widened to long for the comparison, so these rows check values only. The exact
// types of the two buffer sizes are checked by the static_asserts below.
TEST(RecordsTest, NumberSettingDefaults)
{
    struct {
        const char *name;
        long value;
        long expected;
    } rows[] = {
        {"BLOCKSIZE", BLOCKSIZE, 8192},
        {"MAXTHREADS", MAXTHREADS, 16384},
        {"max_opt_stack", max_opt_stack, 1048576},
        {"opt_stack", opt_stack, 0},
        {"listenport", listenport, 0},
        {"masterport", masterport, 0},
        {"syncinterval", syncinterval, 60},
        {"password_cachesize", password_cachesize, 8111},
        {"password_cachexpire", password_cachexpire, 600},
        {"authflag", authflag, 0},
        {"THREAD_TIMEOUT", THREAD_TIMEOUT, 1},
        {"CLIENT_POOL_TIMEOUT", CLIENT_POOL_TIMEOUT, 1},
        {"SND_BUF", SND_BUF, 8192},
        {"RCV_BUF", RCV_BUF, 8192},
        {"TCP_KEEPIDLE_TIME", TCP_KEEPIDLE_TIME, 900},
        {"TCP_KEEPINTVL_TIME", TCP_KEEPINTVL_TIME, 75},
        {"TCP_KEEPCNT_COUNTS", TCP_KEEPCNT_COUNTS, 9},
        {"overload_factor", overload_factor, 1},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.value, row.expected) << row.name;
    // SND_BUF and RCV_BUF must be uint32_t exactly, not merely hold 8192.
    static_assert(std::is_same_v<decltype(SND_BUF), uint32_t>);
    static_assert(std::is_same_v<decltype(RCV_BUF), uint32_t>);
}

// The setting `group` and the system's `struct group` live side by side in
// one file.
TEST(RecordsTest, GroupSettingBesideTheGroupRecord)
{
    // Group id 0 is looked up through the system's group database. ASSERT stops the test if the
    // lookup finds nothing.
    struct group *entry = getgrgid(0);
    ASSERT_NE(entry, nullptr);
    // The lookup's name is copied into the setting's array. The copy is bounded by sizeof(group),
    // so a long name is cut short rather than written past the 256 bytes.
    snprintf(group, sizeof(group), "%s", entry->gr_name);
    EXPECT_STREQ(group, "root");
    // The setting is emptied again because TextSettingDefaults expects group to be "". That test
    // could run after this one in the same process.
    group[0] = '\0';
}

} // namespace
