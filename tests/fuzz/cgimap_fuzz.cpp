// Feeds each input, as a posted form, to the argument parser, reads a
// vector holding one field of every type from it into a copy, and writes
// the copy's edit rows. Besides the sanitizers' checks it stops when a "<"
// of the rows does not begin one of the tags the form writes: every value
// from the form must come out escaped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <tinyxml2.h>

#include "field.h"
#include "filebuf.h"
#include "interface.h"

#include "fuzz_input.h"

// One field of every type, with the choice list the choice types name.
static const char fuzz_definitions[] =
    "<definitions><select><codings>"
    "<gzip><comment>Gzip</comment><value>true</value><desc>g</desc></gzip>"
    "<deflate><value>false</value></deflate><br><comment>Brotli</comment><value>TRUE</value></br>"
    "</codings></select><global>"
    "<port n=\"0\"><comment>Port</comment><value>8080</value><type>INT</type><desc/></port>"
    "<limit n=\"1\"><comment>Limit</comment><value>1</value><type>UINT</type><desc/><optional>true</optional></limit>"
    "<flag n=\"2\"><comment>Flag</comment><value>true</value><type>BOOL</type><desc/></flag>"
    "<banner n=\"3\"><comment>Banner</comment><value>x</value><type>STRING</type><desc/></banner>"
    "<coding n=\"4\"><comment>Coding</comment><value>codings</value><type>STRING_SELECT_ONE</type><desc/></coding>"
    "<accepted n=\"5\"><comment>Accepted</comment><value>codings</value><type>STRING_SELECT_MANY</type><desc/></accepted>"
    "<names n=\"6\"><comment>Names</comment><value>a,b</value><type>STRING_LIST</type><desc/></names>"
    "<clients n=\"7\"><comment>Clients</comment><value>10.0.0.1</value><type>IP_RANGE_LIST</type><desc/></clients>"
    "<ports n=\"8\"><comment>Ports</comment><value>80</value><type>PORT_RANGE_LIST</type><desc/></ports>"
    "<pair n=\"9\"><comment>Pair</comment><value>codings</value><type>STRING_RANGE</type><desc/></pair>"
    "<window n=\"10\"><comment>Window</comment><value>1,10</value><type>INT_RANGE</type><desc/></window>"
    "<maxsize n=\"11\"><comment>Size</comment><value>10K</value><type>FILE_SIZE</type><desc/></maxsize>"
    "<motd n=\"12\"><comment>Message</comment><value>m</value><type>MULTILINE_STRING</type><desc/></motd>"
    "<cachesize n=\"13\"><comment>Cache</comment><value>5g</value><type>LONG_FILE_SIZE</type><desc/></cachesize>"
    "<ratio n=\"14\"><comment>Ratio</comment><value>0.75</value><type>DOUBLE</type><desc/></ratio>"
    "</global></definitions>";

// The tags the edit rows write, each as it follows "<".
static const char *const fuzz_tags[] = {
    "tr", "/tr", "td", "/td", "input", "textarea", "/textarea", "select", "/select",
    "option", "/option", "br", "b", "/b", "table", "/table", "span", "/span", "font", "/font",
    nullptr,
};

static const FieldVector *fuzz_fields(void)
{
    static FieldVector *fields = nullptr;

    if (fields != nullptr)
        return fields;
    fuzz_log_nowhere();
    tinyxml2::XMLDocument doc;
    CHECK(doc.Parse(fuzz_definitions) == tinyxml2::XML_SUCCESS);
    StringSelectMap lists;
    choicelists_parse(doc.RootElement()->FirstChildElement("select"), lists);
    fields = new FieldVector(doc.RootElement()->FirstChildElement("global"), lists, "fuzz");
    return fields;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FieldVector *fields = fuzz_fields();
    char *text = fuzz_text(data, size);
    CGIMap form{std::string(text)};
    free(text);

    FieldVector copy = *fields;
    copy.read(form);
    Filebuf page;
    CGIMap none;
    copy.dialog_display(&page, none);

    const char *at = page.data, *end = page.data + page.size;
    while (at != nullptr && at < end) {
        at = static_cast<const char *>(memchr(at, '<', static_cast<size_t>(end - at)));
        if (at == nullptr)
            break;
        CHECK(fuzz_tag_known(fuzz_tags, at, end));
        at++;
    }
    return 0;
}
