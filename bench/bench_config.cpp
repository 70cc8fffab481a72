// Hot paths of the configuration framework:
//  - a section's read lock taken and released, and an atomic_read getter,
//    at 1, 4, 16 and 64 threads (every request reads about ten options);
//  - IpRangeList::has over lists of 1, 10 and 100 ranges, for an address
//    in the first range, in the last range and in none (once per rule per
//    request);
//  - Section::load (replacing the items, under the write lock) and
//    config_xml_build of a section holding 1,000 and 10,000 items;
//  - the "/xml" body (build and print into memory) at 10,000 items;
//  - CGIMap::parse of a 1 MiB form against one memchr pass for "&" over
//    the same bytes;
//  - Section::interface, the web page of a section holding 1,000 and
//    10,000 items;
//  - a slave applying a master's document of 1,000 and 10,000 rule items
//    spread over two sections (parse, the loads and the failed save's
//    build), and the part of it that holds documentlock (the loads).
// After the usual report a table gives the ratios that show how these scale:
// getter at 16 threads against 1, a miss over 100 ranges against 1, and a
// load, a build, a page and a sync's apply of 10,000 items against 1,000
// (near 10 when the walk is linear).
//
// The benchmark threads that the library starts never log, so they need no
// thread-table slot; the main thread takes slot 0 for the loads.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <tinyxml2.h>
#include <unistd.h>

#include "bench_ratio.h"
#include "bench_sections.h"
#include "field.h"
#include "filebuf.h"
#include "interface.h"
#include "ranges.h"
#include "globals.h"
#include "log.h"
#include "section.h"
#include "sync.h"
#include "threads.h"
#include "xml.h"

namespace {

#define BENCH_SECTION "bench"

// One option read by the getter, and rule items of five fields, a typical
// rule's mix of text, address and port lists, a number and a size.
const char BENCH_DEFINITIONS[] =
    "<section><" BENCH_SECTION "><comment>Bench</comment><desc>d</desc>"
    "<global>"
    "<level n=\"0\"><comment>L</comment><value>7</value><type>INT</type><desc/></level>"
    "</global>"
    "<template><ruletpl>"
    "<name n=\"0\"><comment>N</comment><value></value><type>STRING</type><desc/></name>"
    "<clients n=\"1\"><comment>C</comment><value></value><type>IP_RANGE_LIST</type><desc/></clients>"
    "<ports n=\"2\"><comment>P</comment><value></value><type>PORT_RANGE_LIST</type><desc/></ports>"
    "<level n=\"3\"><comment>L</comment><value>0</value><type>INT</type>"
    "<optional>true</optional><desc/></level>"
    "<size n=\"4\"><comment>S</comment><value>1</value><type>FILE_SIZE</type><desc/></size>"
    "</ruletpl></template>"
    "<subsection><rule><comment>R</comment><template>ruletpl</template><desc>d</desc></rule>"
    "</subsection>"
    "</" BENCH_SECTION ">"
    // Two sections of the same rules for the sync's apply, registered only
    // while those benchmarks run.
    "<sync-a><comment>A</comment><desc>d</desc><global/>"
    "<template><ruletpl><name n=\"0\"><comment>N</comment><value></value><type>STRING</type>"
    "<desc/></name><clients n=\"1\"><comment>C</comment><value></value>"
    "<type>IP_RANGE_LIST</type><desc/></clients></ruletpl></template>"
    "<subsection><rule><comment>R</comment><template>ruletpl</template><desc>d</desc></rule>"
    "</subsection></sync-a>"
    "<sync-b><comment>B</comment><desc>d</desc><global/>"
    "<template><ruletpl><name n=\"0\"><comment>N</comment><value></value><type>STRING</type>"
    "<desc/></name><clients n=\"1\"><comment>C</comment><value></value>"
    "<type>IP_RANGE_LIST</type><desc/></clients></ruletpl></template>"
    "<subsection><rule><comment>R</comment><template>ruletpl</template><desc>d</desc></rule>"
    "</subsection></sync-b>"
    "</section>";

// The section every benchmark uses; update() has no rules to rebuild.
// Made by main before the benchmarks run, lives until the process ends.
class BenchSection : public Section {
public:
    BenchSection() : Section(BENCH_SECTION, SECTION_RWLOCK) {}
    void update() override {}
};

BenchSection *bench_section;

// A configuration document whose section holds count rule items; parsed
// once per count and kept (only the main thread uses them).
tinyxml2::XMLDocument *bench_document(int count)
{
    static std::map<int, std::unique_ptr<tinyxml2::XMLDocument>> documents;
    std::unique_ptr<tinyxml2::XMLDocument> &doc = documents[count];
    std::string text;
    char item[512];

    if (doc)
        return doc.get();

    text = "<tallowfen><" BENCH_SECTION "><level>3</level>";
    for (int i = 0; i < count; i++) {
        snprintf(item, sizeof(item),
                 "<rule><name>rule-%d</name><clients>10.%d.%d.0-10.%d.%d.255,192.168.0.1</clients>"
                 "<ports>80,443,8000-8100</ports><level active=\"%s\">%d</level>"
                 "<size>%dK</size></rule>",
                 i, i / 256 % 256, i % 256, i / 256 % 256, i % 256,
                 i % 2 ? "true" : "false", i % 100, i % 1000 + 1);
        text += item;
    }
    text += "</" BENCH_SECTION "></tallowfen>";

    doc = xml_document_new();
    if (doc->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        fprintf(stderr, "bench_config: the generated document does not parse\n");
        exit(1);
    }
    return doc.get();
}

// Makes the section hold exactly count items.
void bench_section_fill(int count)
{
    if (bench_section->subsections[0].items.size() != (size_t)count)
        bench_section->load(bench_document(count), 1);
}

// ---------------------------------------------------------------- locks

void section_read_lock(benchmark::State &state)
{
    for (auto _ : state) {
        bench_section->read_lock();
        bench_section->unlock();
    }
}

void section_getter(benchmark::State &state)
{
    int *level = &bench_section->options[0].ivalue;

    for (auto _ : state) {
        int value = bench_section->atomic_read(level);
        benchmark::DoNotOptimize(value);
    }
}

// ---------------------------------------------------------------- ranges

// Ranges 10.0.i.0-10.0.i.255 for i below count.
IpRangeList bench_ranges(int count)
{
    std::string text;
    char range[64];

    for (int i = 0; i < count; i++) {
        snprintf(range, sizeof(range), "%s10.0.%d.0-10.0.%d.255", i ? "," : "", i, i);
        text += range;
    }
    return IpRangeList(text);
}

void bench_has(benchmark::State &state, const char *address, int expected)
{
    IpRangeList list = bench_ranges((int)state.range(0));

    if (list.has(address) != expected) {
        state.SkipWithError("unexpected result");
        return;
    }
    for (auto _ : state) {
        int found = list.has(address);
        benchmark::DoNotOptimize(found);
    }
}

void iprange_has_first(benchmark::State &state)
{
    bench_has(state, "10.0.0.7", 1);
}

void iprange_has_last(benchmark::State &state)
{
    char address[32];

    snprintf(address, sizeof(address), "10.0.%d.7", (int)state.range(0) - 1);
    bench_has(state, address, 1);
}

void iprange_has_miss(benchmark::State &state)
{
    bench_has(state, "192.168.1.1", 0);
}

// ---------------------------------------------------------------- loads

void section_load(benchmark::State &state)
{
    tinyxml2::XMLDocument *doc = bench_document((int)state.range(0));

    for (auto _ : state)
        bench_section->load(doc, 1);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void config_build(benchmark::State &state)
{
    bench_section_fill((int)state.range(0));

    for (auto _ : state) {
        pthread_mutex_lock(&documentlock);
        config_xml_build();
        pthread_mutex_unlock(&documentlock);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The section's web page, as the "/config" page asks for it.
void section_interface(benchmark::State &state)
{
    bench_section_fill((int)state.range(0));

    for (auto _ : state) {
        Filebuf page;
        CGIMap form;
        bench_section->interface(&page, form, nullptr, StringList());
        benchmark::DoNotOptimize(page.data);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void xml_body(benchmark::State &state)
{
    bench_section_fill((int)state.range(0));

    for (auto _ : state) {
        pthread_mutex_lock(&documentlock);
        config_xml_build();
        std::string text = config_xml_print();
        pthread_mutex_unlock(&documentlock);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------- sync

// The two sections a master's document fills; made and freed by each
// sync benchmark, so the other benchmarks never see them.
class SyncBenchSection : public Section {
public:
    explicit SyncBenchSection(const char *name) : Section(name, SECTION_RWLOCK) {}
    void update() override {}
};

// A master's "/xml" text with count rule items, half in each section.
std::string sync_master_text(int count)
{
    std::string text = "<tallowfen><" BENCH_SECTION "><level>3</level></" BENCH_SECTION ">";
    char item[256];

    for (const char *name : {"sync-a", "sync-b"}) {
        text += std::string("<") + name + ">";
        for (int i = 0; i < count / 2; i++) {
            snprintf(item, sizeof(item),
                     "<rule><name>rule-%d</name><clients>10.%d.%d.0-10.%d.%d.255</clients></rule>", i,
                     i / 256 % 256, i % 256, i / 256 % 256, i % 256);
            text += item;
        }
        text += std::string("</") + name + ">";
    }
    return text + "</tallowfen>";
}

// The whole apply of a slave run: the text parsed, both sections loaded
// under documentlock, then the save's build (the save itself fails at once).
void sync_apply(benchmark::State &state)
{
    SyncBenchSection a("sync-a"), b("sync-b");
    std::string text = sync_master_text((int)state.range(0));
    const char *modified = "Sat, 12 Dec 2026 10:00:00 GMT";

    daemonize = 1;
    logfile[0] = '\0';
    slave = 1;
    snprintf(configfile, sizeof(configfile), "/nonexistent/bench_config.xml");
    for (auto _ : state) {
        documentsynctime = 0;
        sync_reply_apply(modified, text.data(), text.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    slave = 0;
    configfile[0] = '\0';
    pthread_mutex_lock(&documentlock);
    document.reset();
    pthread_mutex_unlock(&documentlock);
}

// The part of the apply that holds documentlock: both sections' loads.
void sync_apply_locked(benchmark::State &state)
{
    SyncBenchSection a("sync-a"), b("sync-b");
    std::string text = sync_master_text((int)state.range(0));
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_document_new();

    if (doc->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        state.SkipWithError("the master's document does not parse");
        return;
    }
    for (auto _ : state) {
        pthread_mutex_lock(&documentlock);
        a.load(doc.get(), 1);
        b.load(doc.get(), 1);
        pthread_mutex_unlock(&documentlock);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------- forms

#define BENCH_FORM_SIZE (1 << 20)

// A form as a browser posts a section's options and a long list: about
// 1 MiB of pairs, some values with escapes.
const std::string &bench_form(void)
{
    static std::string form;
    char pair[128];

    for (int i = 0; form.size() < BENCH_FORM_SIZE; i++) {
        snprintf(pair, sizeof(pair), "%sF%d=host-%d.example%%2Cgroup+%d%%0D%%0Aline", i ? "&" : "", i,
                 i, i % 97);
        form += pair;
    }
    return form;
}

void cgimap_parse(benchmark::State &state)
{
    const std::string &form = bench_form();

    for (auto _ : state) {
        CGIMap arguments(form);
        benchmark::DoNotOptimize(arguments.size());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)form.size());
}

void form_memchr(benchmark::State &state)
{
    const std::string &form = bench_form();

    for (auto _ : state) {
        size_t count = 0;
        const char *at = form.data(), *end = form.data() + form.size();
        while ((at = static_cast<const char *>(memchr(at, '&', (size_t)(end - at)))) != nullptr) {
            count++;
            at++;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)form.size());
}

// ---------------------------------------------------------------- ratios

void bench_ratio(const char *what, double measured, double baseline)
{
    if (measured < 0 || baseline <= 0) {
        printf("%s: not measured\n", what);
        return;
    }
    printf("%s: %.2f\n", what, measured / baseline);
}

void bench_print_ratios(const RatioReporter &reporter)
{
    double getter1 = reporter.get("section_getter@1");
    double getter16 = reporter.get("section_getter@16");
    double lock1 = reporter.get("section_read_lock@1");
    double lock16 = reporter.get("section_read_lock@16");

    printf("\nratios (real time per call; with several threads, wall time over the calls of"
           " all threads):\n");
    bench_ratio("getter ns at 16 threads / 1 thread", getter16, getter1);
    // What one thread waits per call: the wall time over its own calls.
    bench_ratio("getter ns per thread at 16 threads / 1 thread",
                getter16 < 0 ? -1.0 : getter16 * 16, getter1);
    bench_ratio("read_lock+unlock ns at 16 threads / 1 thread", lock16, lock1);
    bench_ratio("has miss at 100 ranges / 1 range", reporter.get("iprange_has_miss/100@1"),
                reporter.get("iprange_has_miss/1@1"));
    bench_ratio("load time of 10,000 items / 1,000 items", reporter.get("section_load/10000@1"),
                reporter.get("section_load/1000@1"));
    bench_ratio("config_xml_build of 10,000 items / 1,000 items",
                reporter.get("config_build/10000@1"), reporter.get("config_build/1000@1"));
    bench_ratio("Section::interface of 10,000 items / 1,000 items",
                reporter.get("section_interface/10000@1"), reporter.get("section_interface/1000@1"));
    bench_ratio("\"/xml\" body of 10,000 items / config_xml_build alone",
                reporter.get("xml_body/10000@1"), reporter.get("config_build/10000@1"));
    bench_ratio("sync apply of 10,000 items / 1,000 items (goal <= 12)",
                reporter.get("sync_apply/10000@1"), reporter.get("sync_apply/1000@1"));
    bench_ratio("documentlock hold of a sync apply / the whole apply, 10,000 items",
                reporter.get("sync_apply_locked/10000@1"), reporter.get("sync_apply/10000@1"));
    bench_ratio("CGIMap::parse of a 1 MiB form / memchr pass for \"&\" (goal <= 20)",
                reporter.get("cgimap_parse@1"), reporter.get("form_memchr@1"));
}

}  // namespace

BENCHMARK(section_read_lock)->UseRealTime()->Threads(1)->Threads(4)->Threads(16)->Threads(64);
BENCHMARK(section_getter)->UseRealTime()->Threads(1)->Threads(4)->Threads(16)->Threads(64);
BENCHMARK(iprange_has_first)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(iprange_has_last)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(iprange_has_miss)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(section_load)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(config_build)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(section_interface)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(xml_body)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(sync_apply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(sync_apply_locked)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(cgimap_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(form_memchr)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    // The main thread runs the single-threaded benchmarks and the loads,
    // which may log: it takes slot 0, as the daemon's main thread does.
    threads_init();
    config_startup = false;
    if (!bench_definitions_load("bench_config", BENCH_DEFINITIONS))
        return 1;
    bench_section = new BenchSection();
    bench_section->load(bench_document(1), 1);

    // Real time per call, keyed by "name/args@threads". With several
    // threads the library divides the run's wall time by the calls of all
    // threads together.
    RatioReporter reporter(RatioReporter::NAME_ARGS_THREADS, false);
    return bench_run(reporter, bench_print_ratios);
}
