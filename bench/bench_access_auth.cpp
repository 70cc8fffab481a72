// The authentication stage on every request: access_auth in process on a
// prepared connection and request header, on 1 and 8 threads.
//  - baseline: deny first with empty lists, no credentials (the default
//    rule admits every client);
//  - measured: allow first with 100 allow rules, of which 99 have sources
//    10.k.0.0/16 that do not match the client and the last is the login
//    rule (PAM) that does; the request carries Basic credentials whose
//    pair the password cache holds as accepted. A counting stand-in for
//    PAM proves that the back end is never called;
//  - profile_find on rule lists of 1 and 10 entries against a connection
//    list of 10.
// After the usual report a table gives each ratio, and the throughput of
// 8 threads against 1.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "access.h"
#include "base64.h"
#include "bench_ratio.h"
#include "bench_sections.h"
#include "bench_slot.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "globals.h"
#include "header.h"
#include "mem.h"
#include "password_cache.h"
#include "processors.h"
#include "profiles.h"
#include "stats.h"
#include "threads.h"
#include "xml.h"

namespace {

AccessSection *baseline_section = nullptr;
AccessSection *measured_section = nullptr;
std::atomic<long> pam_calls{0};

// PAM must never be reached: a warm cache answers every login.
int bench_pam(const char *user, const char *password)
{
    (void) user;
    (void) password;
    pam_calls++;
    return 7;
}

// One access rule item of the daemon's definitions.
void bench_rule_add(Subsection &subsection, const char *sources, int authtype)
{
    Item item(subsection);
    item.fields[0].ivalue = 1;
    item.fields[5].text = sources;
    item.fields[5].iprange = IpRangeList(sources);
    item.fields[6].ivalue = authtype;
    item.fields[9].ivalue = PERMIT_PROXY | PERMIT_CONNECT;
    subsection.items.push_back(item);
}

AccessSection *bench_section_new(int allow_first, int rules)
{
    AccessSection *section = new AccessSection();
    Subsection &allow = section->subsections[ACCESS_RULES_ALLOW];

    section->write_lock();
    section->order = allow_first;
    for (int k = 0; k < rules - 1; k++) {
        std::string sources = "10." + std::to_string(k) + ".0.0-10." + std::to_string(k) +
                              ".255.255";
        bench_rule_add(allow, sources.c_str(), ACCESS_AUTH_LOCAL);
    }
    if (rules > 0)
        bench_rule_add(allow, "127.0.0.1", ACCESS_AUTH_EXTERNAL);
    section->update();
    section->unlock();
    return section;
}

// A connection holding a parsed GET from 127.0.0.1, as the pipeline hands
// it over, with Basic credentials when asked.
CONNECTION_T *bench_connection_new(bool credentials)
{
    char encoded[64];
    to64frombits(encoded, "bench:bench", 11);
    std::string text = "GET http://www.example.com/index.html HTTP/1.1\r\n"
                       "Host: www.example.com\r\n";
    if (credentials)
        text += std::string("Proxy-Authorization: Basic ") + encoded + "\r\n";
    text += "\r\n";

    CONNECTION_T *connection = connection_new();
    connection->ip = xstrdup("127.0.0.1");
    connection->interface = xstrdup("127.0.0.1");
    connection->port = 8080;
    connection->request = http_header_parse_request(text.c_str());
    connection->body = new Filebuf();
    return connection;
}

void bench_connection_free(CONNECTION_T *connection)
{
    http_header_free(connection->request);
    connection->request = nullptr;
    delete connection->body;
    connection->body = nullptr;
    connection_free(connection);
}

// What the engine clears after every request.
void bench_request_end(CONNECTION_T *connection)
{
    connection->permissions = 0;
    connection->profiles.clear();
}

void access_run(benchmark::State &state, bool credentials)
{
    BenchSlot slot(1);
    CONNECTION_T *connection = bench_connection_new(credentials);

    for (auto _ : state) {
        int answered = access_auth(connection, connection->body);
        if (answered != 0 || connection->permissions == 0) {
            state.SkipWithError("the request was not admitted");
            break;
        }
        bench_request_end(connection);
    }
    state.SetItemsProcessed(state.iterations());
    bench_connection_free(connection);
}

void use_baseline(const benchmark::State &)
{
    access_section = baseline_section;
}

void use_measured(const benchmark::State &)
{
    access_section = measured_section;
}

void access_baseline(benchmark::State &state)
{
    access_run(state, false);
}

void access_measured(benchmark::State &state)
{
    access_run(state, true);
}

void profile_find_run(benchmark::State &state)
{
    StringList have("p0,p1,p2,p3,p4,p5,p6,p7,p8,p9", ',');
    StringList rule;
    // Entries the connection does not hold, so the whole list is walked.
    for (int k = 0; k < state.range(0); k++)
        rule.append("q" + std::to_string(k));

    for (auto _ : state) {
        int found = profile_find(have, rule);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per request against a baseline of the same run):\n");
    bench_ratio_line(reporter, "access_measured@1", "access_baseline@1", 2);
    bench_ratio_line(reporter, "access_measured@8", "access_baseline@8", 2);
    printf("\nthroughput of 8 threads against 1 (time per request at 1 against 8):\n");
    bench_ratio_line(reporter, "access_baseline@1", "access_baseline@8", 2);
    bench_ratio_line(reporter, "access_measured@1", "access_measured@8", 2);
    printf("\nprofile_find, 10 entries against 1:\n");
    bench_ratio_line(reporter, "profile_find_run/10@1", "profile_find_run/1@1", 2);
    printf("\nPAM calls during the measured runs: %ld\n", pam_calls.load());
}

}  // namespace

BENCHMARK(access_baseline)->Setup(use_baseline)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(access_measured)->Setup(use_measured)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(profile_find_run)->Arg(1)->Arg(10);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    if (!sectionxml) {
        fprintf(stderr, "bench_access_auth: %s\n", error.c_str());
        return 1;
    }
    global_create();
    global->stats = new Stats();
    globalstats_init();
    global->password_cache = password_cache_create(password_cachesize);
    update_password_cache("bench", "bench", PASSWORD_CACHE_ACCEPTED);
    access_calls.pam = bench_pam;
    snprintf(proxyhost, sizeof(proxyhost), "proxy.test");

    baseline_section = bench_section_new(0, 0);
    measured_section = bench_section_new(1, 100);

    RatioReporter reporter(RatioReporter::NAME_ARGS_THREADS, true);
    return bench_run(reporter, bench_print_ratios);
}
