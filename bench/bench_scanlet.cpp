// The scanner plug-in's reply parser (compiled in here, as the plug-in
// compiles it) on a real-sized verdict of about 1 KB and on the 64 KiB
// adversarial reply of repeated "<!DOCTYPE" that the pattern removing
// declarations scans longest. The ratio 64 KiB / 1 KB stays near 64 while
// the parse is linear in the reply.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "../modules/scanlet/scanlet_verdict.cpp"

#include "bench_ratio.h"
#include "log.h"
#include "threads.h"

namespace {

std::string reply_small;
std::string reply_doctype;

void scanlet_reply_1k(benchmark::State &state)
{
    scanlet_verdict_t out;
    for (auto _ : state)
        benchmark::DoNotOptimize(scanlet_verdict(reply_small.data(), reply_small.size(), &out));
    state.SetItemsProcessed(state.iterations());
}

void scanlet_reply_doctype_64k(benchmark::State &state)
{
    scanlet_verdict_t out;
    for (auto _ : state)
        benchmark::DoNotOptimize(scanlet_verdict(reply_doctype.data(), reply_doctype.size(), &out));
    state.SetItemsProcessed(state.iterations());
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per reply, same run; about 64 when linear):\n");
    bench_ratio_line(reporter, "scanlet_reply_doctype_64k", "scanlet_reply_1k", 1);
}

}  // namespace

BENCHMARK(scanlet_reply_1k);
BENCHMARK(scanlet_reply_doctype_64k);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    daemonize = 1;
    logfile[0] = '\0';

    reply_small = "<?xml version=\"1.0\"?>\n<!DOCTYPE scanlet-results [\n"
                  "<!ELEMENT summary (#PCDATA)>\n]>\n<scanlet-results>\n"
                  "  <summary>infected</summary>\n  <detected>\n    <name>EICAR-Test-File</name>\n"
                  "  </detected>\n";
    while (reply_small.size() < 1000)
        reply_small += "  <note>padding of a real verdict</note>\n";
    reply_small += "</scanlet-results>\n";
    while (reply_doctype.size() < SCANLET_REPLY_MAX - 3)
        reply_doctype += "<!DOCTYPE";
    reply_doctype = reply_doctype.substr(0, SCANLET_REPLY_MAX - 3) + "]x>";

    RatioReporter reporter(RatioReporter::NAME_FUNCTION, true);
    return bench_run(reporter, bench_print_ratios);
}
