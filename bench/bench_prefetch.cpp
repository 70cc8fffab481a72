// The prefetcher's hot paths, each against a baseline measured in the same
// run:
//  - queue_add of a new URL into queues of 10, 1 000 and 10 000 entries
//    spread over 100 hosts, the cache empty: every addition walks the whole
//    queue (duplicates and host counts), so t(10 000) / t(10) shows the
//    cost of that walk;
//  - a generated 1 MB page with 1 000 <img>/<a> elements fed to an HTML
//    stream in 8 KiB blocks with the prefetch callbacks registered (no
//    threads, a queue large enough for every link), against the same
//    stream without callbacks.
// The entry added in each iteration is taken off the tail again, so every
// iteration sees the same queue.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_ratio.h"
#include "bench_sections.h"
#include "connection.h"
#include "header.h"
#include "htmlstream.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "prefetch.h"

namespace {

const size_t BLOCK = 8192;
const size_t MB = 1024 * 1024;

const char BENCH_DEFINITIONS[] =
    "<section><prefetch><comment>P</comment><desc>d</desc><global>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc/></enabled>"
    "<threads n=\"1\"><comment>T</comment><value>0</value><type>INT</type><desc/></threads>"
    "<queuesize n=\"2\"><comment>Q</comment><value>1000000</value><type>INT</type><desc/>"
    "</queuesize>"
    "<hostlimit n=\"3\"><comment>H</comment><value>0</value><type>INT</type><desc/></hostlimit>"
    "</global><template><rule>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc/></enabled>"
    "<comment n=\"1\"><comment>C</comment><value></value><type>STRING</type><desc/></comment>"
    "<profiles n=\"2\"><comment>P</comment><value></value><type>STRING_LIST</type><desc/>"
    "</profiles>"
    "<tag n=\"3\"><comment>T</comment><value></value><type>STRING</type><desc/></tag>"
    "<attribute n=\"4\"><comment>A</comment><value></value><type>STRING</type><desc/></attribute>"
    "<pattern n=\"5\"><comment>P</comment><value></value><type>STRING</type><desc/></pattern>"
    "<maxsize n=\"6\"><comment>S</comment><value>0</value><type>FILE_SIZE</type><desc/></maxsize>"
    "<maxdepth n=\"7\"><comment>D</comment><value>0</value><type>INT</type><desc/></maxdepth>"
    "</rule></template><subsection><rule><comment>R</comment><template>rule</template>"
    "<desc>d</desc></rule></subsection></prefetch></section>";

PrefetchSection *bench_section()
{
    if (prefetch_section == nullptr)
        prefetch_section = new PrefetchSection();
    return prefetch_section;
}

// Empties the queue (the caller holds no lock; queue_take waits only on
// an empty queue, which is never asked here).
void bench_queue_clear(PrefetchSection *section)
{
    while (section->queue_count() > 0)
        prefetch_queue_free(section->queue_take());
}

URL *bench_url(int host, int n)
{
    std::string text = "http://host" + std::to_string(host) + ".example/p/" + std::to_string(n);
    return url_parse(text.c_str());
}

// Takes the entry just appended off the tail again; before is the tail
// the queue had.
void bench_tail_drop(PrefetchSection *section, PREFETCH_QUEUE *before)
{
    section->mutex_lock();
    PREFETCH_QUEUE *added = section->tail;
    if (added != before && before != nullptr) {
        before->next = nullptr;
        section->tail = before;
        section->count--;
    } else {
        added = nullptr;
    }
    section->unlock();
    prefetch_queue_free(added);
}

void BM_queue_add(benchmark::State &state)
{
    PrefetchSection *section = bench_section();
    const int entries = static_cast<int>(state.range(0));
    HTTP_HEADER_LIST none;

    bench_queue_clear(section);
    for (int i = 0; i < entries; i++)
        section->queue_add(bench_url(i % 100, i), none, PREFETCH_UNLIMITED, 1);

    int n = 0;
    for (auto _ : state) {
        PREFETCH_QUEUE *before = section->tail;
        section->queue_add(bench_url(n % 100, entries + n), none, PREFETCH_UNLIMITED, 1);
        n++;
        state.PauseTiming();
        bench_tail_drop(section, before);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    bench_queue_clear(section);
}
BENCHMARK(BM_queue_add)->Arg(10)->Arg(1000)->Arg(10000);

std::string page_with_links()
{
    std::string page = "<!DOCTYPE html>\n<html><head><title>Links</title></head><body>\n";
    std::string filler(900, 'x');
    for (int i = 0; page.size() < MB; i++) {
        std::string n = std::to_string(i);
        if (i < 1000) {
            page += (i % 2 == 0) ? "<img src=\"/img/" + n + ".png\" alt=\"p\">\n"
                                 : "<a href=\"/page/" + n + ".html\">page " + n + "</a>\n";
        }
        page += "<p>" + filler + "</p>\n";
    }
    return page + "</body></html>\n";
}

// Feeds the page in blocks to a stream set up by setup_callbacks (with
// callbacks true) or to a bare stream.
void bench_page(benchmark::State &state, bool callbacks)
{
    static const std::string page = page_with_links();
    PrefetchSection *section = bench_section();
    CONNECTION_T connection;
    HEADER request;
    HEADER response;
    request.scheme = xstrdup("http");
    request.host = xstrdup("www.example.com");
    request.port = 80;
    request.path = xstrdup("/index.html");
    response.content_type = xstrdup("text/html");
    connection.request = &request;
    connection.response = &response;

    for (auto _ : state) {
        if (callbacks)
            section->setup_callbacks(&connection);
        else
            connection.htmlstream = new HTMLStream();
        for (size_t at = 0; at < page.size(); at += BLOCK)
            connection.htmlstream->Add(page.data() + at, std::min(BLOCK, page.size() - at));
        connection.htmlstream->Add(nullptr, 0);
        htmlstream_free(connection.htmlstream);
        connection.htmlstream = nullptr;
        state.PauseTiming();
        bench_queue_clear(section);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * page.size());
    connection.request = nullptr;
    connection.response = nullptr;
    free(request.scheme);
    free(request.host);
    free(request.path);
    free(response.content_type);
    request.scheme = request.host = request.path = response.content_type = nullptr;
}

void BM_page_callbacks(benchmark::State &state)
{
    bench_page(state, true);
}
BENCHMARK(BM_page_callbacks);

void BM_page_plain(benchmark::State &state)
{
    bench_page(state, false);
}
BENCHMARK(BM_page_plain);

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nPrefetch queue and link callbacks (time ratios)\n");
    bench_ratio_line(reporter, "BM_queue_add/10000", "BM_queue_add/10", 1);
    bench_ratio_line(reporter, "BM_queue_add/1000", "BM_queue_add/10", 1);
    bench_ratio_line(reporter, "BM_page_callbacks", "BM_page_plain", 2);
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench_sections_start(&argc, argv, "bench_prefetch", BENCH_DEFINITIONS))
        return 1;
    loglevel = 0;
    daemonize = 1;
    PrefetchSection *section = bench_section();
    section->write_lock();
    Subsection &rules = section->subsections[0];
    const char *const tags[][2] = { { "img", "src" }, { "a", "href" } };
    for (const auto &tag : tags) {
        Item item(rules);
        item.fields[3].text = tag[0];
        item.fields[4].text = tag[1];
        rules.items.push_back(item);
    }
    section->update();
    section->unlock();

    RatioReporter reporter(RatioReporter::NAME_FULL, false);
    return bench_run(reporter, bench_print_ratios);
}
