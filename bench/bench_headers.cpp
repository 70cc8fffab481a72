// Hot paths of the header layer, each against a plain line scan (memchr
// for every line feed) over the same bytes, measured in the same run:
//  - http_header_parse_request on a 12-line and a 60-line browser request
//    with cookies (a request is parsed twice on its road);
//  - http_header_parse_response on a 15-line response;
//  - header_send_filebuf of the 12-line request in the proxy form, against
//    a memcpy of the byte count it writes;
//  - HeaderSection::filter of the 12-line request with 0 and with 20 rules
//    (every rule's patterns run on every line under the read lock).
// After the usual report a table gives each ratio.
//
// The benchmarks run on the main thread, which takes slot 0 in main; the
// filter benchmarks log removals, so they hold a slot through BenchSlot in
// case the library runs them on a thread of its own.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_sections.h"
#include "bench_slot.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "headerio.h"
#include "headersection.h"
#include "section.h"
#include "threads.h"
#include "xml.h"

namespace {

// The header filtering section's definition: both options and the three
// rule subsections with the seven fields, by position.
const char BENCH_DEFINITIONS[] =
    "<section><header-filtering><comment>Header filter</comment><desc>d</desc>"
    "<select><policy><pass><comment>P</comment><value>true</value><desc/></pass>"
    "<allow-only><comment>A</comment><desc/></allow-only></policy>"
    "<direction><request><comment>Q</comment><value>true</value><desc/></request>"
    "<response><comment>R</comment><desc/></response></direction></select>"
    "<global>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc/></enabled>"
    "<policy n=\"1\"><comment>P</comment><value>policy</value><type>STRING_SELECT_ONE</type>"
    "<desc/></policy>"
    "</global>"
    "<template><rule>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc/></enabled>"
    "<comment n=\"1\"><comment>C</comment><value></value><type>STRING</type><desc/></comment>"
    "<groups n=\"2\"><comment>G</comment><value></value><type>STRING_LIST</type><desc/></groups>"
    "<profiles n=\"3\"><comment>P</comment><value></value><type>STRING_LIST</type><desc/>"
    "</profiles>"
    "<name n=\"4\"><comment>N</comment><value></value><type>STRING</type><desc/></name>"
    "<value n=\"5\"><comment>V</comment><value></value><type>STRING</type><desc/></value>"
    "<direction n=\"6\"><comment>D</comment><value>direction</value>"
    "<type>STRING_SELECT_MANY</type><desc/></direction>"
    "</rule></template>"
    "<subsection>"
    "<allow><comment>A</comment><template>rule</template><desc>d</desc></allow>"
    "<deny><comment>D</comment><template>rule</template><desc>d</desc></deny>"
    "<insert><comment>I</comment><template>rule</template><desc>d</desc></insert>"
    "</subsection>"
    "</header-filtering></section>";

const char COOKIE[] =
    "Cookie: session=7f3a9c2e41b8d6f0; theme=dark; lang=en-GB; consent=1; "
    "_ga=GA1.2.1234567890.1600000000; _gid=GA1.2.987654321.1600000000\r\n";

// 12 lines after the request line.
std::string request12()
{
    return std::string("GET http://www.example.com/news/today.html?page=2 HTTP/1.1\r\n"
                       "Host: www.example.com\r\n"
                       "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 "
                       "Firefox/115.0\r\n"
                       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                       "Accept-Language: en-GB,en;q=0.5\r\n"
                       "Accept-Encoding: gzip, deflate\r\n"
                       "Referer: http://www.example.com/news/\r\n"
                       "Proxy-Connection: keep-alive\r\n"
                       "Upgrade-Insecure-Requests: 1\r\n"
                       "If-Modified-Since: Sat, 12 Dec 2026 10:00:00 GMT\r\n"
                       "Cache-Control: max-age=0\r\n"
                       "DNT: 1\r\n") +
           COOKIE + "\r\n";
}

// 60 lines: the 12 above, then cookies and the extension lines of a busy
// browser.
std::string request60()
{
    std::string text = request12();
    char line[160];

    text.resize(text.size() - 2);
    for (int i = 0; i < 48; i++) {
        if (i % 4 == 0)
            snprintf(line, sizeof(line), "Cookie: tracker%d=%08x%08x; seen=%d\r\n", i,
                     0x9e3779b9u * (unsigned)(i + 1), 0x7f4a7c15u ^ (unsigned)i, i);
        else
            snprintf(line, sizeof(line), "X-Client-Hint-%d: \"Chromium\";v=\"118\", brand-%d\r\n",
                     i, i);
        text += line;
    }
    return text + "\r\n";
}

// 15 lines after the status line.
std::string response15()
{
    return "HTTP/1.1 200 OK\r\n"
           "Date: Sat, 12 Dec 2026 11:00:00 GMT\r\n"
           "Server: Apache/2.4.57 (Debian)\r\n"
           "Last-Modified: Sat, 12 Dec 2026 09:00:00 GMT\r\n"
           "ETag: \"2aa6-5d1c6e4b0f2c0\"\r\n"
           "Accept-Ranges: bytes\r\n"
           "Content-Length: 10918\r\n"
           "Vary: Accept-Encoding\r\n"
           "Content-Encoding: gzip\r\n"
           "Cache-Control: max-age=3600, public\r\n"
           "Expires: Sat, 12 Dec 2026 12:00:00 GMT\r\n"
           "Set-Cookie: session=7f3a9c2e41b8d6f0; Path=/; HttpOnly\r\n"
           "Set-Cookie: theme=dark; Path=/; Max-Age=31536000\r\n"
           "X-Frame-Options: SAMEORIGIN\r\n"
           "Keep-Alive: timeout=5, max=100\r\n"
           "Content-Type: text/html; charset=UTF-8\r\n"
           "\r\n";
}

// Texts, sections and the parsed request that every benchmark reads; made
// by main before the benchmarks run, kept until the process ends.
std::string text_request12;
std::string text_request60;
std::string text_response15;
HeaderSection *section_rules0;
HeaderSection *section_rules20;
HEADER *parsed_request12;
size_t send_bytes;

// The baseline: one memchr per line feed over the text.
void scan_lines(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        const char *p = text.data();
        const char *end = p + text.size();
        size_t lines = 0;
        while ((p = static_cast<const char *>(memchr(p, '\n', end - p))) != nullptr) {
            lines++;
            p++;
        }
        benchmark::DoNotOptimize(lines);
    }
}

void scan_request12(benchmark::State &state) { scan_lines(state, text_request12); }
void scan_request60(benchmark::State &state) { scan_lines(state, text_request60); }
void scan_response15(benchmark::State &state) { scan_lines(state, text_response15); }

void parse_request(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        HEADER *header = http_header_parse_request(text.c_str());
        if (!header) {
            state.SkipWithError("the request does not parse");
            break;
        }
        http_header_free(header);
    }
}

void parse_request12(benchmark::State &state) { parse_request(state, text_request12); }
void parse_request60(benchmark::State &state) { parse_request(state, text_request60); }

void parse_response15(benchmark::State &state)
{
    for (auto _ : state) {
        HEADER *header = http_header_parse_response(text_response15.c_str());
        if (!header) {
            state.SkipWithError("the response does not parse");
            break;
        }
        http_header_free(header);
    }
}

void send_proxy(benchmark::State &state)
{
    CONNECTION_T connection;
    connection.request = parsed_request12;

    for (auto _ : state) {
        Filebuf out;
        header_send_filebuf(&out, parsed_request12, &connection, SEND_PROXY_REQUEST);
        benchmark::DoNotOptimize(out.data);
    }
    connection.request = nullptr;
}

// The baseline of send_proxy: a copy of as many bytes as it writes.
void copy_send_bytes(benchmark::State &state)
{
    std::vector<char> from(send_bytes + 1, 'x');
    std::vector<char> to(send_bytes + 1);

    for (auto _ : state) {
        memcpy(to.data(), from.data(), send_bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

// Filters the parsed 12-line request; the filtered list is emptied between
// runs, since a header is filtered once.
void filter_request(benchmark::State &state, HeaderSection *section)
{
    BenchSlot slot(1);
    CONNECTION_T connection;
    connection.request = parsed_request12;

    for (auto _ : state) {
        parsed_request12->filtered_lines.clear();
        parsed_request12->flags &= ~HEADER_FILTERED;
        section->filter(&connection, HEADER_DIRECTION_REQUEST);
    }
    parsed_request12->filtered_lines.clear();
    parsed_request12->flags &= ~HEADER_FILTERED;
    connection.request = nullptr;
}

void filter_rules0(benchmark::State &state) { filter_request(state, section_rules0); }
void filter_rules20(benchmark::State &state) { filter_request(state, section_rules20); }

// Appends a rule item for both directions.
void bench_rule(HeaderSection *section, int list, const char *name, const char *value)
{
    Subsection &subsection = section->subsections[list];
    Item item(subsection);
    item.fields[0].ivalue = 1;
    item.fields[4].text = name;
    item.fields[5].text = value;
    item.fields[6].ivalue = HEADER_DIRECTION_REQUEST | HEADER_DIRECTION_RESPONSE;
    subsection.items.push_back(item);
}

// 20 rules of a typical set: 15 deny rules on names the request lacks (so
// every one runs on every line), 2 on values, one that removes the Cookie
// line and an allow rule that walks for it, and one insert rule.
HeaderSection *bench_section_make(int rules)
{
    HeaderSection *section = new HeaderSection();
    char name[64];

    section->enabled = 1;
    section->policy = 0;
    if (rules > 0) {
        for (int i = 0; i < 15; i++) {
            snprintf(name, sizeof(name), "^X-Tracking-%d$", i);
            bench_rule(section, HEADER_RULES_DENY, name, "");
        }
        bench_rule(section, HEADER_RULES_DENY, "", "doubleclick|adservice");
        bench_rule(section, HEADER_RULES_DENY, "^Accept", "^application/x-evil");
        bench_rule(section, HEADER_RULES_DENY, "^Cookie$", "_ga=");
        bench_rule(section, HEADER_RULES_ALLOW, "^Cookie$", "^session=0");
        bench_rule(section, HEADER_RULES_INSERT, "X-Filtered", "1");
    }
    section->write_lock();
    section->update();
    section->unlock();
    return section;
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per run against the baseline over the same bytes):\n");
    bench_ratio_line(reporter, "parse_request12", "scan_request12", 1);
    bench_ratio_line(reporter, "parse_request60", "scan_request60", 1);
    bench_ratio_line(reporter, "parse_response15", "scan_response15", 1);
    bench_ratio_line(reporter, "send_proxy", "copy_send_bytes", 1);
    bench_ratio_line(reporter, "filter_rules0", "scan_request12", 1);
    bench_ratio_line(reporter, "filter_rules20", "scan_request12", 1);
    bench_ratio_line(reporter, "filter_rules20", "filter_rules0", 2);
}

}  // namespace

BENCHMARK(scan_request12);
BENCHMARK(scan_request60);
BENCHMARK(scan_response15);
BENCHMARK(parse_request12);
BENCHMARK(parse_request60);
BENCHMARK(parse_response15);
BENCHMARK(copy_send_bytes);
BENCHMARK(send_proxy);
BENCHMARK(filter_rules0);
BENCHMARK(filter_rules20);

int main(int argc, char **argv)
{
    if (!bench_sections_start(&argc, argv, "bench_headers", BENCH_DEFINITIONS))
        return 1;
    config_startup = false;

    text_request12 = request12();
    text_request60 = request60();
    text_response15 = response15();
    parsed_request12 = http_header_parse_request(text_request12.c_str());
    if (!parsed_request12) {
        fprintf(stderr, "bench_headers: the 12-line request does not parse\n");
        return 1;
    }
    {
        CONNECTION_T connection;
        Filebuf out;
        connection.request = parsed_request12;
        header_send_filebuf(&out, parsed_request12, &connection, SEND_PROXY_REQUEST);
        send_bytes = out.size > 0 ? (size_t)out.size : 1;
        connection.request = nullptr;
    }
    section_rules0 = bench_section_make(0);
    section_rules20 = bench_section_make(20);

    // Real time per run, keyed by the function name.
    RatioReporter reporter(RatioReporter::NAME_FUNCTION, false);
    return bench_run(reporter, bench_print_ratios);
}
