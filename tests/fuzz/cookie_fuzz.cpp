// Feeds each input to the cookie value parser as one Cookie or Set-Cookie
// value, then through the cookie rules: a "cookies-filtering" section built
// from the daemon's own definitions, loaded with allow and deny rules that
// test domains, paths, directions and expiries as one span and per part.
// Besides the sanitizers' checks it stops when:
//  - what Build() writes does not read back to the same text (a second
//    Parse and Build change it);
//  - the text written holds a CR or LF that the input did not;
//  - the rules judge the cookie read back otherwise than the cookie read
//    first, or change the cookie they judge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conn.h"
#include "connection.h"
#include "cookies.h"
#include "field.h"
#include "section.h"
#include "xml.h"

#include "fuzz_input.h"

// The rules: deny first; a deny rule for ad domains set by servers, one
// for a path, one per part of the expiry (late hours of the 2030s), one
// for a span of years; an allow rule that lets a path through again.
static const char *const fuzz_rules =
    "<tallowfen><cookies-filtering><enabled>true</enabled><policy>deny-first</policy>"
    "<deny><enabled>true</enabled><comment>ads</comment><groups></groups><profiles></profiles>"
    "<years active=\"false\">0,0</years><months active=\"false\">0,0</months>"
    "<days active=\"false\">0,0</days><weekdays active=\"false\">0,0</weekdays>"
    "<hours active=\"false\">0,0</hours><minutes active=\"false\">0,0</minutes>"
    "<domain>(^|\\.)ads?\\.</domain><path></path><direction>server-set</direction>"
    "<timemode>span</timemode></deny>"
    "<deny><enabled>true</enabled><comment>track</comment><groups></groups><profiles></profiles>"
    "<years active=\"false\">0,0</years><months active=\"false\">0,0</months>"
    "<days active=\"false\">0,0</days><weekdays active=\"false\">0,0</weekdays>"
    "<hours active=\"false\">0,0</hours><minutes active=\"false\">0,0</minutes>"
    "<domain></domain><path>^/track</path><direction>both</direction>"
    "<timemode>span</timemode></deny>"
    "<deny><enabled>true</enabled><comment>late</comment><groups></groups><profiles></profiles>"
    "<years active=\"true\">2030,2039</years><months active=\"true\">0,11</months>"
    "<days active=\"true\">1,31</days><weekdays active=\"true\">0,6</weekdays>"
    "<hours active=\"true\">22,23</hours><minutes active=\"true\">0,59</minutes>"
    "<domain></domain><path></path><direction>server-set</direction>"
    "<timemode>per-part</timemode></deny>"
    "<deny><enabled>true</enabled><comment>span</comment><groups></groups><profiles></profiles>"
    "<years active=\"true\">2000,2020</years><months active=\"true\">5,6</months>"
    "<days active=\"false\">0,0</days><weekdays active=\"false\">0,0</weekdays>"
    "<hours active=\"false\">0,0</hours><minutes active=\"false\">0,0</minutes>"
    "<domain></domain><path></path><direction>server-set</direction>"
    "<timemode>span</timemode></deny>"
    "<allow><enabled>true</enabled><comment>kept</comment><groups></groups><profiles></profiles>"
    "<years active=\"false\">0,0</years><months active=\"false\">0,0</months>"
    "<days active=\"false\">0,0</days><weekdays active=\"false\">0,0</weekdays>"
    "<hours active=\"false\">0,0</hours><minutes active=\"false\">0,0</minutes>"
    "<domain></domain><path>^/track/kept</path><direction>both</direction>"
    "<timemode>span</timemode></allow>"
    "</cookies-filtering></tallowfen>";

static CONNECTION_T *fuzz_connection = nullptr;

static bool fuzz_has_line_end(const std::string &text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// The section built from conf/section.xml of the source tree, with the
// rules loaded as a run-time load does.
static void fuzz_rules_load(void)
{
    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    if (sectionxml == nullptr)
        abort();
    config_startup = false;
    cookie_section = new CookieSection();
    tinyxml2::XMLDocument doc;
    if (doc.Parse(fuzz_rules) != tinyxml2::XML_SUCCESS)
        abort();
    cookie_section->load(&doc, 1);
    fuzz_connection = connection_new();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log_nowhere();
    fuzz_rules_load();
    return 0;
}

// The judgement of both directions; the cookie is left as it was.
static void fuzz_judge(CookieHeader *first, CookieHeader *second)
{
    std::string before = first->Build();
    bool server = cookie_section->check(COOKIE_DIRECTION_SERVER, fuzz_connection, first);
    bool client = cookie_section->check(COOKIE_DIRECTION_CLIENT, fuzz_connection, first);
    CHECK(first->Build() == before);
    CHECK(cookie_section->check(COOKIE_DIRECTION_SERVER, fuzz_connection, second) == server);
    CHECK(cookie_section->check(COOKIE_DIRECTION_CLIENT, fuzz_connection, second) == client);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);

    CookieHeader first(input);
    std::string built = first.Build();
    CookieHeader second(built);
    CHECK(second.Build() == built);
    CHECK(built.empty() == first.pairs.empty());
    if (built.empty())
        return 0;
    CHECK(second.pairs.size() == first.pairs.size());
    CHECK(second.domain == first.domain && second.path == first.path);
    CHECK(second.version == first.version);
    if (!fuzz_has_line_end(input))
        CHECK(!fuzz_has_line_end(built));
    CHECK(first.Expired() == second.Expired());
    fuzz_judge(&first, &second);
    return 0;
}
