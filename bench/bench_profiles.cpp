// ProfileSection::profiles_update, which runs up to five times per request,
// on a browser request with 0, 20 and 50 profile rules: each rule tests
// the port, a host or path pattern, the request header, the response or a
// time window, and one in five matches and adds a profile. After the usual
// report a table gives the 50-rule and 20-rule runs against the run
// without rules, and checks that no pattern is compiled per call: one rule
// holds a pattern that does not compile, whose line must appear once per
// rebuild and never per call.
//
// The benchmarks run on the main thread, which takes slot 0 in main; the
// library's threads hold a slot through BenchSlot.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_ratio.h"
#include "bench_sections.h"
#include "bench_slot.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "profiles.h"
#include "section.h"
#include "threads.h"
#include "xml.h"

namespace {

const char REQUEST[] =
    "GET http://www.example.com/news/today.html?page=2 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Referer: http://www.example.com/news/\r\n"
    "Cookie: session=7f3a9c2e41b8d6f0; theme=dark; lang=en-GB\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

const char BROKEN_PATTERN[] = "(unclosed";

ProfileSection *sections[51];
HEADER *request;

// Item field positions of a profile rule.
enum {
    F_ENABLED = 0, F_SCHEME = 5, F_HOST = 6, F_PATH = 7, F_CONTENTTYPE = 8, F_PORTS = 9,
    F_REQUESTHEADER = 12, F_HOURS = 17, F_TIMEMODE = 19, F_ADD = 20,
};

// Rule k of a typical set: the kinds in turn, every fifth matching.
void bench_rule(Item &item, int k)
{
    bool match = k % 5 == 0;
    std::string n = std::to_string(k);

    item.fields[F_ENABLED].ivalue = 1;
    item.fields[F_ADD].strlist = StringList("p" + n, ',');
    switch (k % 5) {
    case 0:
        item.fields[F_HOST].text = match ? "example\\.com$" : "^ads" + n + "\\.example\\.net$";
        break;
    case 1:
        item.fields[F_PATH].text = "^/blocked" + n + "/";
        item.fields[F_PORTS].portrange = PortRangeList("80,443,8080");
        break;
    case 2:
        item.fields[F_REQUESTHEADER].text = "X-Agent-" + n + ": ";
        break;
    case 3:
        item.fields[F_CONTENTTYPE].text = "^video/";
        item.fields[F_SCHEME].text = "^http$";
        break;
    default:
        item.fields[F_HOURS].active = true;
        item.fields[F_HOURS].ivalue = 25;
        item.fields[F_HOURS].ivalue2 = 26;
        item.fields[F_TIMEMODE].ivalue = 1;
        break;
    }
}

ProfileSection *bench_section_make(int rules)
{
    ProfileSection *section = new ProfileSection();
    Subsection &list = section->subsections[0];

    for (int k = 0; k < rules; k++) {
        Item item(list);
        bench_rule(item, k);
        list.items.push_back(item);
    }
    if (rules > 0) {
        // one broken pattern: logged by the rebuild, never again
        Item item(list);
        item.fields[F_ENABLED].ivalue = 1;
        item.fields[F_PATH].text = BROKEN_PATTERN;
        list.items.push_back(item);
    }
    section->write_lock();
    section->update();
    section->unlock();
    return section;
}

void profiles_update_rules(benchmark::State &state)
{
    BenchSlot slot(1);
    ProfileSection *section = sections[state.range(0)];
    CONNECTION_T connection;

    connection.request = request;
    for (auto _ : state) {
        connection.profiles.clear();
        section->profiles_update(&connection);
        benchmark::DoNotOptimize(connection.profiles.size());
    }
    connection.request = nullptr;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(profiles_update_rules)->Arg(0)->Arg(20)->Arg(50);

// Lines of the log ring that report the broken pattern.
int broken_lines()
{
    std::string text = std::string("failed to compile regular expression: ") + BROKEN_PATTERN;
    LOGBUFFER *ring = log_ring();
    int n = 0;

    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_ENTRY *e = ring->oldest; e != nullptr; e = e->newer)
        if (strstr(e->text, text.c_str()) != nullptr)
            n++;
    pthread_rwlock_unlock(&ring->lock);
    return n;
}

void print(const RatioReporter &reporter)
{
    printf("\nprofiles_update (time per call):\n");
    bench_ratio_line(reporter, "profiles_update_rules/50", "profiles_update_rules/0", 2);
    bench_ratio_line(reporter, "profiles_update_rules/20", "profiles_update_rules/0", 2);
    int lines = broken_lines();
    printf("patterns compiled per call: %s (%d compile failures logged for 2 rebuilds)\n",
           lines == 2 ? "0" : "more than 0", lines);
}

} // namespace

int main(int argc, char **argv)
{
    std::string error;

    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    if (!sectionxml) {
        fprintf(stderr, "bench_profiles: %s\n", error.c_str());
        return 1;
    }
    config_startup = false;
    loglevel = 0;
    logbuffer_resize(log_ring(), LOGBUFFER_CAPACITY);
    logbuffer_clear(log_ring());
    request = http_header_parse_request(REQUEST);
    if (request == nullptr) {
        fprintf(stderr, "bench_profiles: the request does not parse\n");
        return 1;
    }
    sections[0] = bench_section_make(0);
    sections[20] = bench_section_make(20);
    sections[50] = bench_section_make(50);

    RatioReporter reporter(RatioReporter::NAME_FULL, true);
    return bench_run(reporter, print);
}
