// The HTML stream against a memchr pass for "<" over the same bytes,
// measured in the same run:
//  - a generated 1 MB page with links, scripts and comments, fed in 8 KiB
//    blocks, with a callback registered for "a" as the prefetcher does;
//  - the hostile inputs (no "<", one long comment, 100 000 closing tags,
//    one tag with 100 000 attributes) at 1, 10 and 50 MB, each in 8 KiB
//    blocks (and at 4 MB, below the byte cap); past the stream's byte cap
//    the rest is ignored, so the larger sizes cost the cap's worth of work
//    plus the skipped calls.
//  - the rows of the "htmltree" page (show_htmltree_node) for the tree of
//    the 1 MB page, parsed once outside the timing.
// After the usual report a table gives the page's ratios to the baseline
// and t(50 MB) / (50 x t(1 MB)) for each hostile input (about 1 or less
// means linear).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench_ratio.h"
#include "filebuf.h"
#include "htmlstream.h"
#include "interface.h"
#include "threads.h"

namespace {

const size_t BLOCK = 8192;
const size_t MB = 1024 * 1024;

int bench_link_callback(HTMLStream *, htmlstream_node *node, void *data)
{
    if (node->tag != nullptr && node->tag->attr != nullptr)
        (*static_cast<size_t *>(data))++;
    return 0;
}

std::string page_1mb()
{
    std::string page = "<!DOCTYPE html>\n<html><head><title>News</title>\n"
                       "<link rel=\"stylesheet\" href=\"/style.css\">\n</head><body>\n";
    int n = 0;
    while (page.size() < MB) {
        std::string i = std::to_string(n++);
        page += "<div class=\"item\" id=\"item" + i + "\">\n<h2><a href=\"/news/" + i +
                ".html\" title=\"Story " + i + "\">Story number " + i + "</a></h2>\n"
                "<p>Some text about the story, with <b>bold</b> words and a "
                "<a href=http://example.com/" + i + ">link</a>.</p>\n"
                "<!-- item " + i + " ends here -->\n"
                "<script type=\"text/javascript\">var x" + i + " = 1 < 2 && 3 > 2;</script>\n"
                "<img src=\"/img/" + i + ".png\" alt=\"picture\"></div>\n";
    }
    return page + "</body></html>\n";
}

// The hostile documents of about size bytes.
std::string hostile(const std::string &kind, size_t size)
{
    std::string doc;
    doc.reserve(size + 64);
    if (kind == "no_lt") {
        doc.assign(size, 'x');
    } else if (kind == "comment") {
        doc = "<!--" + std::string(size - 7, 'c') + "-->";
    } else if (kind == "closing") {
        // 100 000 closing tags whose names fill the size.
        size_t name = size / 100000 > 4 ? size / 100000 - 3 : 1;
        std::string tag = "</" + std::string(name, 'a') + ">";
        while (doc.size() + tag.size() <= size)
            doc += tag;
    } else {
        // One tag of 100 000 attributes whose values fill the size.
        size_t value = size / 100000 > 8 ? size / 100000 - 7 : 1;
        std::string text(value, 'v');
        doc = "<t";
        for (int i = 0; i < 100000; i++)
            doc += " n" + std::to_string(i % 10000) + "=" + text;
        doc += ">";
    }
    return doc;
}

std::map<std::string, std::string> documents;

const std::string &document(const std::string &kind, size_t mb)
{
    std::string key = kind + "/" + std::to_string(mb);
    auto found = documents.find(key);
    if (found != documents.end())
        return found->second;
    // Keep only one large document at a time.
    if (mb > 1)
        for (auto it = documents.begin(); it != documents.end();)
            it = it->first.find("/1") == it->first.size() - 2 ? std::next(it) : documents.erase(it);
    return documents[key] = kind == "page" ? page_1mb() : hostile(kind, mb * MB);
}

void feed(const std::string &doc, bool callback)
{
    HTMLStream stream;
    size_t links = 0;
    if (callback)
        stream.Callback("a", bench_link_callback, &links);
    for (size_t at = 0; at < doc.size(); at += BLOCK)
        stream.Add(doc.data() + at, std::min(BLOCK, doc.size() - at));
    stream.Add(nullptr, 0);
    benchmark::DoNotOptimize(links);
    benchmark::DoNotOptimize(stream.root);
}

void memchr_pass(const std::string &doc)
{
    size_t count = 0;
    const char *at = doc.data(), *end = doc.data() + doc.size();
    while ((at = static_cast<const char *>(memchr(at, '<', end - at))) != nullptr) {
        count++;
        at++;
    }
    benchmark::DoNotOptimize(count);
}

void BM_page_stream(benchmark::State &state)
{
    const std::string &doc = document("page", 1);
    for (auto _ : state)
        feed(doc, true);
    state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_page_stream)->Unit(benchmark::kMillisecond);

void BM_page_memchr(benchmark::State &state)
{
    const std::string &doc = document("page", 1);
    for (auto _ : state)
        memchr_pass(doc);
    state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_page_memchr)->Unit(benchmark::kMillisecond);

void BM_page_tree_rows(benchmark::State &state)
{
    const std::string &doc = document("page", 1);
    HTMLStream stream;
    stream.Add(doc.data(), doc.size());
    stream.Add(nullptr, 0);
    for (auto _ : state) {
        Filebuf page;
        show_htmltree_node(&page, stream.root, 0);
        benchmark::DoNotOptimize(page.data);
    }
    state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_page_tree_rows)->Unit(benchmark::kMillisecond);

void hostile_run(benchmark::State &state, const char *kind)
{
    const std::string &doc = document(kind, state.range(0));
    for (auto _ : state)
        feed(doc, false);
    state.SetBytesProcessed(state.iterations() * doc.size());
}

void BM_no_lt(benchmark::State &state) { hostile_run(state, "no_lt"); }
void BM_comment(benchmark::State &state) { hostile_run(state, "comment"); }
void BM_closing(benchmark::State &state) { hostile_run(state, "closing"); }
void BM_attributes(benchmark::State &state) { hostile_run(state, "attributes"); }
BENCHMARK(BM_no_lt)->Arg(1)->Arg(4)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_comment)->Arg(1)->Arg(4)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_closing)->Arg(1)->Arg(4)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attributes)->Arg(1)->Arg(4)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_memchr(benchmark::State &state)
{
    const std::string &doc = document("no_lt", state.range(0));
    for (auto _ : state)
        memchr_pass(doc);
    state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_memchr)->Arg(1)->Unit(benchmark::kMillisecond);

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nHTML stream against a memchr pass for \"<\" (time ratio; throughput is its "
           "inverse):\n");
    bench_ratio_line(reporter, "BM_page_stream", "BM_page_memchr", 2);
    bench_ratio_line(reporter, "BM_page_tree_rows", "BM_page_memchr", 2);
    bench_ratio_line(reporter, "BM_no_lt/1", "BM_memchr/1", 2);
    printf("\nt(50 MB) / (50 x t(1 MB)) per hostile input (the byte cap of %u bytes holds the "
           "work of the larger sizes):\n", HTMLSTREAM_BYTES_MAX);
    const char *kinds[] = {"BM_no_lt", "BM_comment", "BM_closing", "BM_attributes"};
    for (const char *kind : kinds) {
        double t1 = reporter.get(std::string(kind) + "/1");
        double t4 = reporter.get(std::string(kind) + "/4");
        double t10 = reporter.get(std::string(kind) + "/10");
        double t50 = reporter.get(std::string(kind) + "/50");
        if (t1 <= 0 || t50 < 0 || t10 < 0 || t4 < 0) {
            printf("%s: not measured\n", kind);
            continue;
        }
        printf("%s: t(4)/(4 t(1)) %.2f, t(10)/(10 t(1)) %.2f, t(50)/(50 t(1)) %.2f, "
               "per MB at 1 MB %.3f ms\n", kind, t4 / (4 * t1), t10 / (10 * t1), t50 / (50 * t1),
               t1 * 1000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();

    RatioReporter reporter(RatioReporter::NAME_FULL, false);
    return bench_run(reporter, bench_print_ratios);
}
