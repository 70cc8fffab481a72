// The filters that run on every request or every held body, each against
// a baseline measured in the same run:
//  - the URL filter decision with 1,000 enabled deny rules whose host and
//    path patterns never match, against the decision with no rule;
//  - the keyword score of a 1 MiB HTML body with 10 rules whose keywords
//    are absent, and with the tenth one's keyword at the body's end,
//    against one memchr pass over the body.
// The sections are built from the daemon's own definitions
// (conf/section.xml) and a document of rules made here.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_ratio.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "keyword.h"
#include "mem.h"
#include "threads.h"
#include "xml.h"

namespace {

// Each of these rules has host and path patterns that cannot match the connection from
// bench_connection, so the decision in url_filter_run gets no hit from any of them.
const int URL_RULES = 1000;
const int KEYWORD_RULES = 10;
const int BODY_SIZE = 1 << 20;

// Loads "<tallowfen><NAME>body</NAME></tallowfen>" into section.
void bench_load(Section *section, const std::string &body)
{
    // The section's own name becomes the element inside the root, so one helper serves both the
    // URL filter and the keyword sections.
    std::string xml = "<tallowfen><" + section->name + ">" + body + "</" + section->name +
                      "></tallowfen>";
    tinyxml2::XMLDocument doc;
    // A document that fails to parse ends the process with status 1 rather than timing a section
    // with no rules loaded.
    if (doc.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) {
        fprintf(stderr, "bench_filters: the rule document does not parse\n");
        exit(1);
    }
    section->load(&doc, 1);
}

std::string url_rules(int count)
{
    std::string body = "<enabled>true</enabled><policy>deny-first</policy><page></page>";
    for (int i = 0; i < count; i++)
        body += "<deny><enabled>true</enabled><comment></comment><groups></groups><profiles></profiles>"
                "<host>^ads" + std::to_string(i) + "\\.example\\.net$</host><path>^/banner" +
                std::to_string(i) + "/</path><addresses></addresses><page></page></deny>";
    return body;
}

std::string keyword_rules(bool last_matches)
{
    std::string body = "<enabled>true</enabled><threshold>1000</threshold><page></page>";
    for (int i = 0; i < KEYWORD_RULES; i++) {
        // Only the tenth rule, and only when last_matches is set, uses "endmarker", the text
        // bench_body ends with. The others use absentword0 to absentword9, which the body never
        // contains.
        std::string word = last_matches && i == KEYWORD_RULES - 1 ? "endmarker"
                                                                  : "absentword" + std::to_string(i);
        body += "<rule><enabled>true</enabled><comment></comment><groups></groups><profiles></profiles>"
                "<mimetype>^text/</mimetype><keyword>" + word + "</keyword><score>1</score></rule>";
    }
    return body;
}

CONNECTION_T *bench_connection()
{
    CONNECTION_T *connection = connection_new();
    connection->ip = xstrdup("10.0.0.1");
    connection->request = header_new();
    connection->request->type = HEADER_PROXY_REQUEST;
    connection->request->scheme = xstrdup("http");
    connection->request->host = xstrdup("www.example.com");
    connection->request->path = xstrdup("/news/today.html?page=2");
    connection->response = header_new();
    connection->response->type = HEADER_RESPONSE;
    // The text/html type here fits every keyword rule's ^text/ mimetype pattern, so the rules are
    // not passed over on type.
    connection->response->content_type = xstrdup("text/html; charset=utf-8");
    return connection;
}

void bench_connection_free(CONNECTION_T *connection)
{
    // Both headers are freed and then set to null, so the record no longer points at them when
    // connection_free runs.
    http_header_free(connection->request);
    http_header_free(connection->response);
    connection->request = nullptr;
    connection->response = nullptr;
    connection_free(connection);
}

void url_filter_run(benchmark::State &state, int rules)
{
    FilterSection *section = new FilterSection();
    bench_load(section, url_rules(rules));
    CONNECTION_T *connection = bench_connection();
    for (auto _ : state) {
        // Each check runs under the section's read lock, so every timed iteration includes one
        // lock pair. The no-rule run pays the same pair, which leaves the rule walk as the
        // difference between the two runs.
        section->read_lock();
        benchmark::DoNotOptimize(section->check(connection));
        section->unlock();
    }
    bench_connection_free(connection);
    delete section;
}

void BM_url_filter_1000_rules(benchmark::State &state)
{
    url_filter_run(state, URL_RULES);
}
BENCHMARK(BM_url_filter_1000_rules);

void BM_url_filter_no_rules(benchmark::State &state)
{
    url_filter_run(state, 0);
}
BENCHMARK(BM_url_filter_no_rules);

// An HTML body of BODY_SIZE bytes ending in "endmarker".
Filebuf *bench_body()
{
    Filebuf *body = new Filebuf();
    const char line[] = "<p>Some ordinary words of an ordinary page, nothing to score.</p>\n";
    // Each pass adds 66 bytes, since the terminating null is left out. The margin of sizeof(line)
    // + 16 stops the loop once size reaches 1,048,493. The last line plus the 9-byte marker then
    // stay under BODY_SIZE, so the body ends just short of 1 MiB.
    while (body->size + (int) sizeof(line) + 16 < BODY_SIZE)
        body->Add(line, sizeof(line) - 1);
    body->Add("endmarker", 9);
    return body;
}

void keyword_run(benchmark::State &state, bool last_matches)
{
    KeywordSection *section = new KeywordSection();
    bench_load(section, keyword_rules(last_matches));
    CONNECTION_T *connection = bench_connection();
    Filebuf *body = bench_body();
    int score = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(score = section->check(connection, body));
    // Only the last iteration's score is checked. It is 1 when the marker rule matches, since its
    // score is 1, and 0 otherwise. Any other value marks the run as failed.
    if (score != (last_matches ? 1 : 0))
        state.SkipWithError("unexpected score");
    delete body;
    bench_connection_free(connection);
    delete section;
}

void BM_keyword_10_rules_none_match(benchmark::State &state)
{
    keyword_run(state, false);
}
BENCHMARK(BM_keyword_10_rules_none_match);

void BM_keyword_10_rules_last_matches(benchmark::State &state)
{
    keyword_run(state, true);
}
BENCHMARK(BM_keyword_10_rules_last_matches);

void BM_memchr_body(benchmark::State &state)
{
    Filebuf *body = bench_body();
    // The body holds no null byte, so memchr reads every byte once and returns null. That makes it
    // a single full pass to compare against.
    for (auto _ : state)
        benchmark::DoNotOptimize(memchr(body->data, '\0', body->size));
    delete body;
}
BENCHMARK(BM_memchr_body);

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nURL filter decision, 1000 non-matching rules against none:\n");
    bench_ratio_line(reporter, "BM_url_filter_1000_rules", "BM_url_filter_no_rules", 0);
    printf("keyword score of a 1 MiB body against one memchr pass:\n");
    bench_ratio_line(reporter, "BM_keyword_10_rules_none_match", "BM_memchr_body", 1);
    bench_ratio_line(reporter, "BM_keyword_10_rules_last_matches", "BM_memchr_body", 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    std::string error;
    // The section definitions are loaded once here, before any benchmark constructs a
    // FilterSection or KeywordSection.
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    if (sectionxml == nullptr) {
        fprintf(stderr, "bench_filters: %s\n", error.c_str());
        return 1;
    }
    config_startup = false;
    RatioReporter reporter(RatioReporter::NAME_FUNCTION, false);
    return bench_run(reporter, bench_print_ratios);
}
