// Peer selection on every request that needs a server connection:
//  - ForwardSection::forward_do with 0, 10 and 100 applying rules (plain
//    HTTP peers, no ICP, so every rule is a candidate of score 1 and one is
//    drawn among them), on 1 and 8 threads, against one read-lock/unlock
//    pair of the section, which is all a request pays while forwarding is
//    off;
//  - ForwardSection::carp_hash of a 100-byte URL, against
//    std::hash<std::string_view> of the same bytes.
// After the usual report a table gives each ratio.
//
// Every thread has its own connection record; the choice's log line goes
// to the ring as in the daemon, so the threads hold slots (BenchSlot).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "bench_ratio.h"
#include "bench_sections.h"
#include "bench_slot.h"
#include "conn.h"
#include "connection.h"
#include "forward.h"
#include "globals.h"
#include "header.h"
#include "mem.h"
#include "section.h"
#include "threads.h"
#include "xml.h"

namespace {

// The forward section's definition: the three options and the thirteen
// rule fields, by position.
const char BENCH_DEFINITIONS[] =
    "<section><forward><comment>F</comment><desc>d</desc>"
    "<select><carpmode><icp><comment>I</comment><value>true</value><desc/></icp>"
    "<carp><comment>C</comment><desc/></carp></carpmode>"
    "<icpmode><none><comment>N</comment><value>true</value><desc/></none>"
    "<parent><comment>P</comment><desc/></parent><sibling><comment>S</comment><desc/></sibling>"
    "</icpmode>"
    "<type><http><comment>H</comment><value>true</value><desc/></http>"
    "<socks4><comment>4</comment><desc/></socks4><socks5><comment>5</comment><desc/></socks5>"
    "<connect><comment>C</comment><desc/></connect></type>"
    "<protocols><http><comment>H</comment><desc/></http><ftp><comment>F</comment><desc/></ftp>"
    "<connect><comment>C</comment><desc/></connect></protocols></select>"
    "<global>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc/></enabled>"
    "<carpmode n=\"1\"><comment>M</comment><value>carpmode</value>"
    "<type>STRING_SELECT_ONE</type><desc/></carpmode>"
    "<carpmodulus n=\"2\"><comment>M</comment><value>0</value><type>UINT</type><desc/>"
    "</carpmodulus>"
    "</global>"
    "<template><rule>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc/></enabled>"
    "<comment n=\"1\"><comment>C</comment><value></value><type>STRING</type><desc/></comment>"
    "<groups n=\"2\"><comment>G</comment><value></value><type>STRING_LIST</type><desc/></groups>"
    "<profiles n=\"3\"><comment>P</comment><value></value><type>STRING_LIST</type><desc/>"
    "</profiles>"
    "<host n=\"4\"><comment>H</comment><value></value><type>STRING</type><desc/></host>"
    "<user n=\"5\"><comment>U</comment><value></value><type>STRING</type><desc/></user>"
    "<password n=\"6\"><comment>P</comment><value></value><type>STRING</type><desc/></password>"
    "<domain n=\"7\"><comment>D</comment><value></value><type>STRING</type><desc/></domain>"
    "<port n=\"8\"><comment>P</comment><value>-1</value><type>INT</type><desc/></port>"
    "<icpmode n=\"9\"><comment>I</comment><value>icpmode</value>"
    "<type>STRING_SELECT_ONE</type><desc/></icpmode>"
    "<icpport n=\"10\"><comment>I</comment><value>3130</value><type>INT</type><desc/></icpport>"
    "<type n=\"11\"><comment>T</comment><value>type</value><type>STRING_SELECT_ONE</type>"
    "<desc/></type>"
    "<protocols n=\"12\"><comment>P</comment><value>protocols</value>"
    "<type>STRING_SELECT_MANY</type><desc/></protocols>"
    "</rule></template>"
    "<subsection><rule><comment>R</comment><template>rule</template><desc>d</desc></rule>"
    "</subsection>"
    "</forward></section>";

ForwardSection *bench_section = nullptr;

// Replaces the rules by count plain HTTP peers that take every request.
void bench_rules_set(int count)
{
    Subsection &subsection = bench_section->subsections[0];
    bench_section->write_lock();
    subsection.items.clear();
    for (int i = 0; i < count; i++) {
        Item item(subsection);
        item.fields[0].ivalue = 1;
        item.fields[4].text = "peer" + std::to_string(i) + ".example.net";
        item.fields[8].ivalue = 3128;
        item.fields[12].ivalue = FORWARD_PROTOCOL_HTTP | FORWARD_PROTOCOL_FTP |
                                 FORWARD_PROTOCOL_CONNECT;
        subsection.items.push_back(item);
    }
    bench_section->update();
    bench_section->unlock();
}

// A connection holding a parsed GET, as the pipeline hands it over.
CONNECTION_T *bench_connection_new(void)
{
    CONNECTION_T *connection = connection_new();
    connection->ip = xstrdup("10.1.2.3");
    connection->interface = xstrdup("127.0.0.1");
    connection->request = http_header_parse_request(
        "GET http://www.example.com/index.html HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
    return connection;
}

void bench_connection_free(CONNECTION_T *connection)
{
    http_header_free(connection->request);
    connection->request = nullptr;
    connection_free(connection);
}

void forward_do(benchmark::State &state)
{
    BenchSlot slot(1);
    if (state.thread_index() == 0)
        bench_rules_set((int)state.range(0));
    CONNECTION_T *connection = bench_connection_new();

    for (auto _ : state) {
        connection->forward_type = FORWARD_DIRECT;
        bench_section->forward_do(connection);
    }
    state.SetItemsProcessed(state.iterations());
    bench_connection_free(connection);
}

void read_lock_pair(benchmark::State &state)
{
    for (auto _ : state) {
        bench_section->read_lock();
        bench_section->unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

// 100 bytes, as a URL of a page with a query.
const std::string BENCH_URL =
    "http://www.example.com:80/catalogue/items/list.html?category=tools&page=12&sort=price&q=ab";

void carp_hash(benchmark::State &state)
{
    for (auto _ : state) {
        uint32_t hash = bench_section->carp_hash(BENCH_URL.c_str(), "peer1.example.net");
        benchmark::DoNotOptimize(hash);
    }
    state.SetItemsProcessed(state.iterations());
}

void std_hash(benchmark::State &state)
{
    std::hash<std::string_view> hasher;
    for (auto _ : state) {
        size_t hash = hasher(std::string_view(BENCH_URL));
        benchmark::DoNotOptimize(hash);
    }
    state.SetItemsProcessed(state.iterations());
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per operation against a baseline of the same run):\n");
    for (int rules : {0, 10, 100}) {
        for (int threads : {1, 8}) {
            std::string measured = "forward_do/", baseline = "read_lock_pair@";
            measured += std::to_string(rules);
            measured += "@";
            measured += std::to_string(threads);
            baseline += std::to_string(threads);
            bench_ratio_line(reporter, measured, baseline, 1);
        }
    }
    bench_ratio_line(reporter, "carp_hash@1", "std_hash@1", 2);
}

}  // namespace

BENCHMARK(forward_do)->Arg(0)->Arg(10)->Arg(100)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(read_lock_pair)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(carp_hash);
BENCHMARK(std_hash);

int main(int argc, char **argv)
{
    if (!bench_sections_start(&argc, argv, "bench_forward", BENCH_DEFINITIONS))
        return 1;
    // The proxy's own name comes from -H, so no general section is needed.
    snprintf(proxyhost, sizeof(proxyhost), "self.example.net");
    bench_section = new ForwardSection();
    *bench_section->enabled = 1;

    RatioReporter reporter(RatioReporter::NAME_ARGS_THREADS, true);
    return bench_run(reporter, bench_print_ratios);
}
