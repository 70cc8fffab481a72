// The reading of the F-Prot daemon's reply: document type declarations
// removed, the rest parsed as XML with whitespace collapsed, the verdict,
// virus name, reason and log line taken from it. Bounded: a reply over
// SCANLET_REPLY_MAX is refused before any pattern or parser sees it.
#include "scanlet.h"

#include <cstring>
#include <strings.h>

#include <tinyxml2.h>

#include "filebuf.h"
#include "regexp.h"
#include "variables.h"

namespace {

// Compiled once; a compiled pattern is shared by concurrent matches.
regex_sub_t *doctype_pattern()
{
    static regex_sub_t *pattern = reg_sub_compile("<!DOCTYPE[^\\]]*\\]>", pcre_options("i"));
    return pattern;
}

int verdict_error(scanlet_verdict_t *out)
{
    out->verdict = SCANLET_VERDICT_ERROR;
    out->line = "error parsing F-Prot result XML";
    return out->verdict;
}

// The name up to its first control byte, at most SCANLET_NAME_MAX bytes:
// it goes into the native log, the records and the page.
std::string name_bounded(const char *text)
{
    std::string name;
    for (const char *p = text; *p != '\0' && name.size() < SCANLET_NAME_MAX; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
            break;
        name.push_back(static_cast<char>(c));
    }
    return name;
}

void infected_read(const tinyxml2::XMLElement *root, scanlet_verdict_t *out)
{
    out->verdict = SCANLET_VERDICT_INFECTED;
    const tinyxml2::XMLElement *detected = root->FirstChildElement("detected");
    if (detected == nullptr) {
        out->reason = "unknown";
        out->line = "detected unknown virus with F-Prot";
        return;
    }
    const tinyxml2::XMLElement *name = detected->FirstChildElement("name");
    if (name == nullptr || name->FirstChild() == nullptr) {
        out->line.clear();
        return;
    }
    out->has_name = true;
    out->name = name_bounded(name->FirstChild()->Value());
    out->line = "detected " + out->name + " virus with F-Prot";
}

}  // namespace

extern "C" int scanlet_verdict(const char *reply, size_t size, scanlet_verdict_t *out)
{
    *out = scanlet_verdict_t();
    if (reply == nullptr || size > SCANLET_REPLY_MAX)
        return verdict_error(out);

    Filebuf text;
    text.Add(reply, size);
    text.Add("", 1);
    VARIABLES none;
    reg_replace(&text, doctype_pattern(), nullptr, none);

    tinyxml2::XMLDocument doc(true, tinyxml2::COLLAPSE_WHITESPACE);
    if (doc.Parse(text.data, strnlen(text.data, text.size)) != tinyxml2::XML_SUCCESS)
        return verdict_error(out);
    const tinyxml2::XMLElement *root = doc.RootElement();
    if (root == nullptr || strcmp(root->Name(), "scanlet-results") != 0)
        return verdict_error(out);
    const tinyxml2::XMLElement *summary = root->FirstChildElement("summary");
    if (summary == nullptr)
        return verdict_error(out);

    const char *value = summary->FirstChild() != nullptr ? summary->FirstChild()->Value() : "";
    if (value == nullptr || strcasecmp(value, "infected") != 0) {
        out->verdict = SCANLET_VERDICT_CLEAN;
        out->line = "no viruses detected by F-Prot";
        return out->verdict;
    }
    infected_read(root, out);
    return out->verdict;
}
