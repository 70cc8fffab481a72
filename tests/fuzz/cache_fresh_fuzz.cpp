// Any bytes as a stored response and a request's Cache-Control, run
// through the freshness checks of the object cache:
//  - the input's header block (through its empty line) is the stored
//    response header; of the rest, the first line is the request's
//    Cache-Control value, the second the request time as seconds after the
//    store (strtol), the third the Refresh rule's ages and factor;
//  - check_header on an object record built around the parsed header, at
//    two times: the expiry fields stay on the cache clock (0, or 1 to
//    2147483647), and the verdict does not depend on the kept parse;
//  - the header stored in a memory-only object of the real cache, then
//    check() with the request: no fatal path, and no object is left
//    referenced.
// Every text is an exactly sized copy, so a read past the input is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "section.h"
#include "threads.h"
#include "xml.h"

#include "fuzz_input.h"

#define FUZZ_KEY "http://fuzz.example:80/object"
#define FUZZ_STORED ((time_t) 1700000000)
#define FUZZ_TIME_MAX ((time_t) 2147483647)

// The "cache" definition of conf/section.xml, texts shortened.
static const char fuzz_definitions[] =
    "<section><cache><comment>Cache</comment><desc>d</desc>"
    "<select><storechoice><fewest-bytes><comment>F</comment><value>true</value><desc>d</desc>"
    "</fewest-bytes><lowest-percent><comment>L</comment><desc>d</desc></lowest-percent>"
    "</storechoice></select>"
    "<global>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc>d</desc></enabled>"
    "<violation n=\"1\"><comment>V</comment><value>false</value><type>BOOL</type><desc>d</desc>"
    "</violation>"
    "<memsize n=\"2\"><comment>M</comment><value>0</value><type>FILE_SIZE</type><desc>d</desc></memsize>"
    "<memextra n=\"3\"><comment>M</comment><value>0</value><type>FILE_SIZE</type><desc>d</desc>"
    "</memextra>"
    "<minsize n=\"4\"><comment>M</comment><value>0</value><type>FILE_SIZE</type><desc>d</desc></minsize>"
    "<maxsize n=\"5\"><comment>M</comment><value>0</value><type>FILE_SIZE</type><desc>d</desc></maxsize>"
    "<prefetchwindow n=\"6\"><comment>P</comment><value>60</value><type>INT</type><desc>d</desc>"
    "</prefetchwindow>"
    "<icpport n=\"7\"><comment>I</comment><value>0</value><type>INT</type><desc>d</desc></icpport>"
    "<icptimeout n=\"8\"><comment>I</comment><value>1000</value><type>INT</type><desc>d</desc>"
    "</icptimeout>"
    "<storechoice n=\"9\"><comment>S</comment><value>storechoice</value>"
    "<type>STRING_SELECT_ONE</type><desc>d</desc></storechoice>"
    "<journalsize n=\"10\"><comment>J</comment><value>0</value><type>UINT</type><desc>d</desc>"
    "</journalsize>"
    "<cleaninterval n=\"11\"><comment>C</comment><value>0</value><type>UINT</type><desc>d</desc>"
    "</cleaninterval>"
    "</global>"
    "<template><store>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc>d</desc></enabled>"
    "<comment n=\"1\"><comment>C</comment><value></value><type>STRING</type><desc>d</desc></comment>"
    "<profiles n=\"2\"><comment>P</comment><value></value><type>STRING_LIST</type><desc>d</desc>"
    "</profiles>"
    "<directory n=\"3\"><comment>D</comment><value></value><type>STRING</type><desc>d</desc></directory>"
    "<size n=\"4\"><comment>S</comment><value>0</value><type>LONG_FILE_SIZE</type><desc>d</desc></size>"
    "<free n=\"5\"><comment>F</comment><value>0</value><type>FILE_SIZE</type><desc>d</desc></free>"
    "<md5 n=\"6\"><comment>M</comment><value>false</value><type>BOOL</type><desc>d</desc></md5>"
    "</store><refresh>"
    "<enabled n=\"0\"><comment>E</comment><value>true</value><type>BOOL</type><desc>d</desc></enabled>"
    "<comment n=\"1\"><comment>C</comment><value></value><type>STRING</type><desc>d</desc></comment>"
    "<profiles n=\"2\"><comment>P</comment><value></value><type>STRING_LIST</type><desc>d</desc>"
    "</profiles>"
    "<cacheable n=\"3\"><comment>C</comment><value>true</value><type>BOOL</type><desc>d</desc>"
    "</cacheable>"
    "<minage n=\"4\"><comment>M</comment><value>0</value><type>UINT</type><desc>d</desc></minage>"
    "<maxage n=\"5\"><comment>M</comment><value>0</value><type>UINT</type><desc>d</desc></maxage>"
    "<validateage n=\"6\"><comment>V</comment><value>0</value><type>UINT</type><desc>d</desc>"
    "</validateage>"
    "<lmfactor n=\"7\"><comment>L</comment><value>0</value><type>UINT</type><desc>d</desc></lmfactor>"
    "</refresh></template>"
    "<subsection>"
    "<store><comment>S</comment><template>store</template><desc>d</desc></store>"
    "<refresh><comment>R</comment><template>refresh</template><desc>d</desc></refresh>"
    "</subsection>"
    "</cache></section>";

static time_t fuzz_now;

static time_t fuzz_clock()
{
    return fuzz_now;
}

// The parts of one input.
struct fuzz_case {
    char *header;      // the stored header block, exactly sized
    char *control;     // the request's Cache-Control value, exactly sized
    long offset;       // request time less the stored time
    uint32_t ages[4];  // minimum, maximum and validate age, factor
};

// The next line of text at *p (up to CR, LF or the end) as an exactly
// sized copy; *p moves past its line end.
static char *fuzz_line(const char **p)
{
    size_t n = strcspn(*p, "\r\n");
    char *line = static_cast<char *>(malloc(n + 1));
    memcpy(line, *p, n);
    line[n] = '\0';
    *p += n;
    if (**p == '\r')
        (*p)++;
    if (**p == '\n')
        (*p)++;
    return line;
}

static void fuzz_split(const char *text, fuzz_case *c)
{
    size_t n = header_length(text, HEADER_NO_LIMIT);
    c->header = static_cast<char *>(malloc(n + 1));
    memcpy(c->header, text, n);
    c->header[n] = '\0';

    const char *p = text + n;
    c->control = fuzz_line(&p);
    char *line = fuzz_line(&p);
    c->offset = strtol(line, nullptr, 10) % 1000000000L;
    free(line);
    line = fuzz_line(&p);
    char *q = line;
    for (uint32_t &age : c->ages) {
        char *end;
        age = (uint32_t) strtoul(q, &end, 10);
        q = end;
    }
    free(line);
}

static void fuzz_check_fields(const CACHEMAP *e)
{
    CHECK(e->expires >= 0 && e->expires <= FUZZ_TIME_MAX);
    CHECK(e->heuristic >= 0 && e->heuristic <= FUZZ_TIME_MAX);
    CHECK(e->lastmodified >= 0 && e->lastmodified <= FUZZ_TIME_MAX);
    // The heuristic counts from the stored time less the Age received.
    uint32_t age = e->fresh != nullptr ? e->fresh->age : 0;
    int64_t base = (int64_t) e->stored - age;
    CHECK(e->heuristic == 0 || e->heuristic >= (base < 1 ? 1 : base));
    if (e->flags & CACHE_VIOLATION)
        CHECK(e->flags & CACHE_EXPIRED);
    if (e->header != nullptr)
        CHECK(e->header->chunked == 0);
}

// check_header on a record of its own, at the request time and later;
// a second record parsing afresh reaches the same verdict.
static void fuzz_check_header(const fuzz_case &c)
{
    CACHEMAP kept, fresh;
    kept.header = http_header_parse_response(c.header);
    fresh.header = http_header_parse_response(c.header);
    for (CACHEMAP *e : {&kept, &fresh}) {
        e->stored = FUZZ_STORED;
        e->min_age = c.ages[0];
        e->max_age = c.ages[1];
        e->validate_age = c.ages[2];
        e->lm_factor = c.ages[3];
    }
    fuzz_now = FUZZ_STORED + c.offset;
    cache_section->check_header(&kept);
    fuzz_check_fields(&kept);
    fuzz_now += 86400;
    cache_section->check_header(&kept);
    cache_section->check_header(&fresh);
    fuzz_check_fields(&kept);
    CHECK(kept.flags == fresh.flags);
    CHECK(kept.expires == fresh.expires && kept.heuristic == fresh.heuristic);
    http_header_free(kept.header);
    http_header_free(fresh.header);
}

// The header stored as a memory-only object, then the request's check.
static void fuzz_check_request(const fuzz_case &c)
{
    CacheSection *cache = cache_section;
    cache->mutex_lock();
    cache->refreshes.front().min_age = c.ages[0];
    cache->refreshes.front().max_age = c.ages[1];
    cache->refreshes.front().validate_age = c.ages[2];
    cache->refreshes.front().lm_factor = c.ages[3];
    cache->unlock();

    fuzz_now = FUZZ_STORED;
    CONNECTION_T client;
    CACHEMAP *writer = cache->cache_open(&client, FUZZ_KEY, c.header, CACHE_WRITING);
    if (writer != nullptr) {
        cache->add(writer, "body", 4);
        cache->cache_close(writer, true);
    }

    HEADER *request = header_new();
    request->type = HEADER_PROXY_REQUEST;
    header_field_set(&request->url, FUZZ_KEY);
    header_field_set(&request->cache_control, c.control);
    fuzz_now = FUZZ_STORED + c.offset;
    cache->check(request);
    http_header_free(request);

    CACHEMAP *entry = cache_find(FUZZ_KEY);
    CHECK(entry == nullptr || entry->refcount == 0);
    // Unheld, the object goes at once (quicker than emptying the table).
    cache->invalidate_key(FUZZ_KEY);
    CHECK(cache_find(FUZZ_KEY) == nullptr);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log_nowhere();
    setenv("TZ", "UTC", 1);
    sectionxml = xml_document_new();
    if (sectionxml->Parse(fuzz_definitions) != tinyxml2::XML_SUCCESS)
        abort();
    cache_section = new CacheSection;
    cache_section->mutex_lock();
    cache_section->options[CACHE_OPT_ENABLED].ivalue = 1;
    cache_section->options[CACHE_OPT_MEMSIZE].uvalue = 64u << 20;
    Item rule(cache_section->subsections[1]);
    cache_section->refreshes.emplace_back(rule);
    cache_section->refreshes.front().enabled = 1;
    cache_section->refreshes.front().cacheable = 1;
    cache_section->unlock();
    cache_sys.now = fuzz_clock;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    fuzz_case c;

    fuzz_split(text, &c);
    fuzz_check_header(c);
    fuzz_check_request(c);

    free(c.header);
    free(c.control);
    free(text);
    return 0;
}
