// Feeds each input to every text parser that reads data from outside the
// process, and stops on any broken invariant of their results besides the
// sanitizers' checks:
//  - client and server data: the URL parser and URL texts, the FTP address
//    form and base64, and a link value of an HTML page made absolute the
//    way the prefetcher makes it;
//  - templates ("@NAME@") and the command lines of external programs;
//  - configuration values: the converters, address and port range lists,
//    Couple, and a field of every type reading its value from the input
//    parsed as a document;
//  - the input as a configuration document: a run-time Section::load of it
//    into a generic section made from a fixed definition, the run-time
//    document load, and building the document back.
// Every parser gets an exactly sized copy of the input (zero-terminated for
// the ones that read C strings), so a read past the end is caught.
// Nothing here may end the process: run-time loads refuse bad values with
// an exception, never with the fatal stop of the start-up load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <pthread.h>
#include <tinyxml2.h>

#include "base64.h"
#include "field.h"
#include "filebuf.h"
#include "header.h"
#include "misc.h"
#include "prefetch.h"
#include "ranges.h"
#include "section.h"
#include "stringlist.h"
#include "threads.h"
#include "variables.h"
#include "xml.h"

#include "../unit/test_address.h"
#include "fuzz_input.h"

// ---------------------------------------------------------------- URLs

static void check_url(const char *text)
{
    URL *url = url_parse(text);
    char *created;

    if (url == nullptr)
        return;

    CHECK(url->port >= 0 && url->port <= 65535);
    CHECK(url->scheme != nullptr && url->host != nullptr && url->path != nullptr);
    for (const unsigned char *p = (const unsigned char *)url->host; *p; p++)
        CHECK(*p > 0x20 && *p < 0x80 && !(*p >= 'A' && *p <= 'Z'));
    CHECK(url->path[0] == '/');
    CHECK(strchr(url->path, '#') == nullptr);
    CHECK(strlen(url->path) <= URL_PATH_MAX);
    CHECK((url->user == nullptr) == (url->password == nullptr));

    created = url_create(url);
    CHECK(created != nullptr);
    CHECK(strstr(created, url->path) != nullptr);
    free(created);
    CHECK(urlcmp(url, url) == 1);
    url_free(url);
}

// A link value of the page http://127.0.0.1:8081/dir/page.html: a value
// with ":" is a URL of its own, any other keeps the page's scheme, host and
// port, never carries credentials and gets a path that starts with "/".
static void check_link(const char *text)
{
    HEADER page;
    page.scheme = const_cast<char *>("http");
    page.host = const_cast<char *>("127.0.0.1");
    page.port = 8081;
    page.path = const_cast<char *>("/dir/page.html");

    URL *url = prefetch_link_url(&page, text);
    page.scheme = page.host = page.path = nullptr;
    if (url == nullptr)
        return;
    if (strchr(text, ':') == nullptr) {
        CHECK(strcmp(url->scheme, "http") == 0 && strcmp(url->host, "127.0.0.1") == 0);
        CHECK(url->port == 8081 && url->user == nullptr && url->password == nullptr);
        CHECK(url->path != nullptr && url->path[0] == '/');
        CHECK(strlen(url->path) <= URL_PATH_MAX);
    }
    char *created = url_create(url);
    CHECK(created != nullptr);
    free(created);
    url_free(url);
}

static void check_coding(const char *text, size_t size)
{
    char *decoded = url_decode(text, size);
    char *encoded = url_encode(text, size);
    char *half = url_decode(text, size / 2);

    CHECK(decoded != nullptr && strlen(decoded) <= size);
    CHECK(encoded != nullptr && strlen(encoded) <= 3 * strlen(text));
    CHECK(half != nullptr && strlen(half) <= size / 2);
    free(decoded);
    free(encoded);
    free(half);
}

static void check_path(const char *text)
{
    char *fixed = url_path_fix(text);
    char *links = path_to_url(text);

    if (fixed == nullptr) {
        CHECK(strlen(text) > URL_PATH_MAX);
    } else {
        CHECK(strlen(fixed) <= URL_PATH_MAX && strchr(fixed, '#') == nullptr);
        for (const unsigned char *p = (const unsigned char *)fixed; *p; p++)
            CHECK(*p > 0x20 && *p < 0x80);
        free(fixed);
    }

    // The only markup in the links is their own.
    CHECK(links != nullptr);
    for (const char *p = strchr(links, '<'); p; p = strchr(p + 1, '<'))
        CHECK(strncmp(p, "<a href=\"", 9) == 0 || strncmp(p, "</a>", 4) == 0);
    free(links);
}

static void check_ftpport(const char *text)
{
    struct sockaddr_in *address = ftpport_parse(text);
    struct sockaddr_in *again;
    char *form;

    if (address == nullptr)
        return;
    form = ftpport_create(address);
    CHECK(form != nullptr);
    again = ftpport_parse(form);
    CHECK(again != nullptr && memcmp(again, address, sizeof(*address)) == 0);
    free(again);
    free(form);
    free(address);
}

static void check_base64(const char *text, size_t size)
{
    char *out = static_cast<char *>(malloc(size / 4 * 3 + 4));
    int n = from64tobits(out, text);

    CHECK(n >= -1 && static_cast<size_t>(n + 1) <= size / 4 * 3 + 4);
    free(out);
}

// ---------------------------------------------------------------- templates

// The input as a template: references are expanded, unknown names join the
// map, and a text without an at sign comes back as it was.
static void check_variables(const uint8_t *data, size_t size)
{
    VARIABLES vars{{"HTTP_HOST", "example.com"}, {"AT", "@@@x@"}, {"FMT", "%n%s"}};
    Filebuf buf;

    buf.Add(data, size);
    // A block of exactly the contents, so a read past them is caught.
    if (size > 0)
        buf.Shorten();
    variables_parse(vars, &buf);

    for (const auto &entry : vars)
        CHECK(entry.first.size() <= VARIABLE_NAME_MAX && entry.first.find('@') == std::string::npos);
    if (memchr(data, '@', size) == nullptr) {
        CHECK(buf.size == static_cast<int>(size));
        CHECK(size == 0 || memcmp(buf.data, data, size) == 0);
    }
}

// The input as the command line of an external program: every argument is
// non-empty and bounded.
static void check_cmdline(const char *text)
{
    char **args = cmdline_parse(text);

    CHECK(args != nullptr);
    for (char **p = args; *p; p++) {
        size_t n = strlen(*p);
        CHECK(n > 0 && n <= CMDLINE_ARG_MAX);
    }
    array_free(args);
}

// ---------------------------------------------------------------- values

// Every converter takes the text or throws ConfigError; nothing else.
static void check_converters(const std::string &text)
{
    try { (void)string_to_int(text); } catch (const ConfigError &) {}
    try { (void)string_to_uint(text); } catch (const ConfigError &) {}
    try { (void)string_to_double(text); } catch (const ConfigError &) {}
    try { (void)string_to_filesize(text); } catch (const ConfigError &) {}
    try { (void)string_to_longfilesize(text); } catch (const ConfigError &) {}
    try {
        Couple couple(text);
        CHECK(couple.size() == 2);
        (void)couple.first();
        (void)couple.second();
    } catch (const ConfigError &) {
    }
}

static void check_ranges(const std::string &text, const char *c_text)
{
    int literal_threw = 0, threw = 0;
    uint32_t literal = 0, value = 0;

    // The literal rule reads a C string: compare on the text up to a zero.
    try { literal = literal_address(c_text); } catch (const ConfigError &) { literal_threw = 1; }
    try { value = address_to_int(c_text); } catch (const ConfigError &) { threw = 1; }
    CHECK(literal_threw == threw && literal == value);

    try {
        IpRangeList list(text);
        CHECK(list.text_get() == text);
        // An empty list holds every address without looking at it.
        if (list.empty())
            CHECK(list.has("not an address") == 1);
        CHECK(list.has("10.0.0.1") == list.has((uint32_t)167772161));
        (void)list.has(c_text);
    } catch (const ConfigError &) {
    }
    try {
        PortRangeList ports(text);
        for (const PortRange &range : ports.ranges)
            CHECK(range.first >= 1 && range.first <= 65535 && range.last >= 1 && range.last <= 65535);
        (void)ports.has(80);
    } catch (const ConfigError &) {
    }
}

// A field of every type loads the same root element; a refused value is
// only ever a ConfigError, and every field saves whatever it holds.
static void check_fields(const tinyxml2::XMLElement *root)
{
    StringSelectVector options;
    options.emplace_back("gzip", "gzip", "", false);
    options.emplace_back("deflate", "deflate", "", true);
    static const uint32_t text_types[] = {
        Field::INT, Field::UINT, Field::BOOL, Field::STRING, Field::STRING_LIST,
        Field::IP_RANGE_LIST, Field::PORT_RANGE_LIST, Field::UNIQUE_ID, Field::FILE_SIZE,
        Field::MULTILINE_STRING, Field::LONG_FILE_SIZE, Field::DOUBLE,
    };
    FieldVector vector;
    for (uint32_t type : text_types) {
        vector.emplace_back(true, "v", "V", "", "1", type, false);
        vector.emplace_back(true, "v", "V", "", "1", type, true);
    }
    vector.emplace_back(true, "v", "V", "", "1,10", Field::INT_RANGE, false);
    vector.emplace_back(true, "v", "V", "", options, Field::STRING_SELECT_ONE, false);
    vector.emplace_back(true, "v", "V", "", options, Field::STRING_SELECT_MANY, true);
    vector.emplace_back(true, "v", "V", "", options, Field::STRING_RANGE, false);

    for (Field &field : vector) {
        try {
            field.check(root, "fuzz", "");
            field.load(root, "fuzz", "");
        } catch (const ConfigError &) {
        }
        (void)field.nature();
    }
    tinyxml2::XMLDocument out;
    tinyxml2::XMLElement *parent = out.NewElement("fuzz");
    out.InsertEndChild(parent);
    vector.save(parent);
}

// ---------------------------------------------------------------- documents

#define FUZZ_SECTION "generic"

// The generic section: one global option of every keyword type (some of
// them optional), a choice list, and two subsections sharing one template.
static const char fuzz_definitions[] =
    "<section><" FUZZ_SECTION ">"
    "<comment>Generic</comment><desc>Every type</desc>"
    "<select><codings><gzip/><deflate><value>true</value></deflate><br/></codings></select>"
    "<global>"
    "<number n=\"0\"><comment>N</comment><value>5</value><type>INT</type><desc/></number>"
    "<count n=\"1\"><comment>C</comment><value>1</value><type>UINT</type>"
    "<optional>true</optional><desc/></count>"
    "<flag n=\"2\"><comment>F</comment><value>true</value><type>BOOL</type><desc/></flag>"
    "<title n=\"3\"><comment>T</comment><value></value><type>STRING</type><desc/></title>"
    "<coding n=\"4\"><comment>C</comment><value>codings</value>"
    "<type>STRING_SELECT_ONE</type><desc/></coding>"
    "<accepted n=\"5\"><comment>A</comment><value>codings</value>"
    "<type>STRING_SELECT_MANY</type><optional>true</optional><desc/></accepted>"
    "<names n=\"6\"><comment>N</comment><value>a,b</value><type>STRING_LIST</type><desc/></names>"
    "<clients n=\"7\"><comment>C</comment><value>10.0.0.0-10.0.0.255</value>"
    "<type>IP_RANGE_LIST</type><desc/></clients>"
    "<ports n=\"8\"><comment>P</comment><value>80,443</value>"
    "<type>PORT_RANGE_LIST</type><desc/></ports>"
    "<pair n=\"9\"><comment>P</comment><value>codings</value><type>STRING_RANGE</type>"
    "<optional>true</optional><desc/></pair>"
    "<window n=\"10\"><comment>W</comment><value>1,10</value><type>INT_RANGE</type><desc/></window>"
    "<limit n=\"11\"><comment>L</comment><value>10K</value><type>FILE_SIZE</type><desc/></limit>"
    "<note n=\"12\"><comment>N</comment><value></value><type>MULTILINE_STRING</type><desc/></note>"
    "<cachesize n=\"13\"><comment>C</comment><value>5g</value>"
    "<type>LONG_FILE_SIZE</type><desc/></cachesize>"
    "<ratio n=\"14\"><comment>R</comment><value>0.5</value><type>DOUBLE</type>"
    "<optional>true</optional><desc/></ratio>"
    "</global>"
    "<template><ruletpl>"
    "<name n=\"0\"><comment>N</comment><value></value><type>STRING</type><desc/></name>"
    "<hours n=\"1\"><comment>H</comment><value>0,23</value><type>INT_RANGE</type><desc/></hours>"
    "<level n=\"2\"><comment>L</comment><value>7</value><type>INT</type>"
    "<optional>true</optional><desc/></level>"
    "<clients n=\"3\"><comment>C</comment><value></value><type>IP_RANGE_LIST</type><desc/></clients>"
    "<ports n=\"4\"><comment>P</comment><value></value><type>PORT_RANGE_LIST</type>"
    "<optional>true</optional><desc/></ports>"
    "<size n=\"5\"><comment>S</comment><value>1</value><type>FILE_SIZE</type><desc/></size>"
    "<coding n=\"6\"><comment>C</comment><value>codings</value>"
    "<type>STRING_SELECT_MANY</type><desc/></coding>"
    "</ruletpl></template>"
    "<subsection>"
    "<rule><comment>R</comment><template>ruletpl</template><desc>d</desc></rule>"
    "<other><comment>O</comment><template>ruletpl</template><desc>d</desc></other>"
    "</subsection>"
    "</" FUZZ_SECTION "></section>";

// A field that is on holds the converted form of its text: a range within
// its bounds, a choice index within its options, ports within 1..65535.
static void check_converted(const Field &field)
{
    if (!field.enabled || (field.optional && !field.active))
        return;

    switch (field.type) {
    case Field::INT:
        CHECK(field.ivalue == string_to_int(field.text));
        break;
    case Field::UINT:
        CHECK(field.uvalue == string_to_uint(field.text));
        break;
    case Field::FILE_SIZE:
        CHECK(field.uvalue == string_to_filesize(field.text));
        break;
    case Field::LONG_FILE_SIZE:
        CHECK(field.lvalue == string_to_longfilesize(field.text));
        break;
    case Field::BOOL:
        CHECK(field.ivalue == (field.text == "true" || field.text == "TRUE"));
        break;
    case Field::INT_RANGE:
        CHECK(field.ivalue >= field.minimum && field.ivalue <= field.maximum);
        CHECK(field.ivalue2 >= field.minimum && field.ivalue2 <= field.maximum);
        break;
    case Field::STRING_SELECT_ONE:
        CHECK(field.ivalue >= 0 && (size_t)field.ivalue < field.options.size());
        break;
    case Field::STRING_RANGE:
        CHECK(field.ivalue >= 0 && (size_t)field.ivalue < field.options.size());
        CHECK(field.ivalue2 >= 0 && (size_t)field.ivalue2 < field.options2.size());
        break;
    case Field::IP_RANGE_LIST:
        CHECK(field.iprange.text_get() == field.text);
        break;
    case Field::PORT_RANGE_LIST:
        for (const PortRange &range : field.portrange.ranges)
            CHECK(range.first >= 1 && range.last <= 65535);
        break;
    default:
        break;
    }
}

// The generic section. update() runs under the write lock after every
// complete load and checks what the load left. Made on the stack for one
// input, so every input starts from the definition's defaults.
class FuzzSection : public Section {
public:
    FuzzSection() : Section(FUZZ_SECTION, SECTION_RWLOCK) {}

    void update() override
    {
        updates++;
        for (const Field &field : options)
            check_converted(field);
        for (const Subsection &subsection : subsections) {
            for (const Item &item : subsection.items) {
                CHECK(item.id != 0 && item.fields.size() == subsection.templ.size());
                for (const Field &field : item.fields)
                    check_converted(field);
            }
        }
    }

    int updates = 0;
};

// Everything a load may change, as text: option values and converted
// members, and the identifiers and texts of the items. Read without the
// lock: only this thread uses the section.
static std::string section_state(const Section &section)
{
    std::string state;
    char number[128];

    for (const Field &field : section.options) {
        snprintf(number, sizeof(number), "|%d %d %d %u %llu %a %zu %zu %zu|", field.active,
                 field.ivalue, field.ivalue2, field.uvalue, (unsigned long long)field.lvalue,
                 field.dvalue, field.strlist.size(), field.iprange.size(),
                 field.portrange.size());
        state += field.text + number;
    }
    for (const Subsection &subsection : section.subsections) {
        state += "#";
        for (const Item &item : subsection.items) {
            state += std::to_string(item.id) + ":";
            for (const Field &field : item.fields)
                state += field.text + "|";
        }
    }
    return state;
}

// The items alone (identifiers), which a load that stopped part-way keeps.
static std::string section_items(const Section &section)
{
    std::string ids;

    for (const Subsection &subsection : section.subsections) {
        ids += "#";
        for (const Item &item : subsection.items)
            ids += std::to_string(item.id) + ",";
    }
    return ids;
}

// One run-time Section::load of doc: either it completes with one
// update(), or it refuses a value with the section untouched, or an
// optional option stops it part-way with the items kept and no update().
static void check_section_load(FuzzSection &section, tinyxml2::XMLDocument *doc, int replace)
{
    std::string before = section_state(section);
    std::string items = section_items(section);
    int updates = section.updates;

    try {
        section.load(doc, replace);
        CHECK(section.updates == updates + 1);
    } catch (const ConfigValueError &) {
        CHECK(section.updates == updates && section_state(section) == before);
    } catch (const ConfigError &) {
        CHECK(section.updates == updates && section_items(section) == items);
    }
}

// The input as a configuration document. A document config_document_flaw
// refuses (no root `tallowfen`, text after it) is refused by every loader
// before a section reads it, so only the others reach the sections.
static void check_document(const char *data, size_t size)
{
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_document_new();
    tinyxml2::XMLDocument *taken;
    tinyxml2::XMLElement *root;

    if (doc->Parse(data, size) != tinyxml2::XML_SUCCESS)
        return;
    root = doc->RootElement();
    if (root == nullptr)
        return;
    check_fields(root);
    if (config_document_flaw(doc.get()) != nullptr)
        return;

    FuzzSection section;
    document.reset();

    check_section_load(section, doc.get(), 1);
    check_section_load(section, doc.get(), 0);

    // The run-time document load: refused, the previous document stays;
    // taken, it becomes the document.
    std::string before = section_state(section);
    taken = doc.get();
    if (config_document_apply(std::move(doc), 1) == 0)
        CHECK(document == nullptr && section_state(section) == before);
    else
        CHECK(document.get() == taken);

    // Built back and printed, the document parses again, and loading it
    // refuses no value: whatever a section holds it saves in a form that
    // loads.
    tinyxml2::XMLPrinter printer(nullptr, false, 0);
    pthread_mutex_lock(&documentlock);
    config_xml_build();
    document->Print(&printer);
    pthread_mutex_unlock(&documentlock);

    std::unique_ptr<tinyxml2::XMLDocument> again = xml_document_new();
    CHECK(again->Parse(printer.CStr(), printer.CStrSize() - 1) == tinyxml2::XML_SUCCESS);
    try {
        section.load(again.get(), 1);
    } catch (const ConfigValueError &) {
        CHECK(!"a saved value is refused on load");
    } catch (const ConfigError &) {
    }
    document.reset();
}

// ---------------------------------------------------------------- entry

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The fuzzing thread logs (refused values), so it takes slot 0, as the
    // daemon's main thread does.
    threads_init();
    config_startup = false;
    sectionxml = xml_document_new();
    if (sectionxml->Parse(fuzz_definitions) != tinyxml2::XML_SUCCESS)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    char *exact = static_cast<char *>(malloc(size ? size : 1));

    memcpy(exact, data, size);

    check_url(text);
    check_link(text);
    check_coding(text, size);
    check_path(text);
    check_ftpport(text);
    check_base64(text, size);

    check_variables(data, size);
    check_cmdline(text);

    std::string value(text, size);
    check_converters(value);
    check_ranges(value, text);

    check_document(exact, size);

    free(exact);
    free(text);
    return 0;
}
