// The section definition files (conf/section.xml, the scanner plug-in's
// modules/scanlet/scanlet.xml) and the sample configuration
// (conf/tallowfen.xml): every section builds from them, their layout is the
// one the section classes read by position, the authoring rules hold, and
// the sample loads strictly, saves back unchanged and allows only
// 127.0.0.1.
//
// The sections here are generic: a section with an empty update() stands
// for each class until the class exists; the class then takes its place in
// build().
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "field.h"
#include "log.h"
#include "section.h"
#include "stringlist.h"
#include "xml.h"

#include "test_sections.h"
#include "test_util.h"

namespace {

// TALLOWFEN_SOURCE_DIR is a compile-time prefix, so the definition files and the sample are found
// by absolute path whatever the working directory of the test run.
std::string source_path(const std::string &relative)
{
    return std::string(TALLOWFEN_SOURCE_DIR) + "/" + relative;
}

// The small broken definition and configuration copies used by the bad-input tests.
std::string fixture(const std::string &name)
{
    return source_path("tests/fixtures/definitions/" + name);
}

// The built-in definitions; scanlet is absent from this file and is defined only in SCANLET_FILE,
// which build() swaps in while that one section is constructed.
const char *const SECTION_FILE = "conf/section.xml";
const char *const SCANLET_FILE = "modules/scanlet/scanlet.xml";
const char *const SAMPLE_FILE = "conf/tallowfen.xml";

// ------------------------------------------------------------------ layout

// One field as the section classes read it: element name, type keyword,
// default text (empty for the choice types, whose text starts empty), the
// option tags of a choice field in code or bit order ("" for the others),
// and whether it may be switched off.
struct FieldLayout {
    std::string name;
    std::string keyword;
    // Compared with Field::text as built. For INT_RANGE it is also compared with
    // "minimum,maximum", so "0,11" requires bounds 0 and 11.
    std::string def;
    std::string choices;
    bool optional;
};
// Fields are compared by position: entry k of a Fields list is matched against field k of the
// built vector.
typedef std::vector<FieldLayout> Fields;

// A subsection's name and the template its new items are made from, compared with
// Subsection::templ rather than with any loaded items.
struct SubsectionLayout {
    std::string name;
    Fields fields;
};

// One section: name, lock kind, whether option 0 is its on/off switch
// (named "enabled", which the web interface looks for), options by
// position and subsections by position.
struct SectionLayout {
    std::string name;
    // SECTION_RWLOCK or SECTION_MUTEX; build() passes it to each TestSection, and the section must
    // report the same kind back.
    int lock_kind;
    bool switch_o0;
    Fields options;
    std::vector<SubsectionLayout> subsections;
};

// Each helper fixes the type keyword. Only Range marks a field optional, only One and Many carry
// choice tags, and those two always have an empty default.
FieldLayout Bool(const char *name, const char *def) { return {name, "BOOL", def, "", false}; }
FieldLayout Int(const char *name, const char *def) { return {name, "INT", def, "", false}; }
FieldLayout Uint(const char *name, const char *def) { return {name, "UINT", def, "", false}; }
FieldLayout Str(const char *name, const char *def = "") { return {name, "STRING", def, "", false}; }
FieldLayout List(const char *name) { return {name, "STRING_LIST", "", "", false}; }
FieldLayout IpRanges(const char *name) { return {name, "IP_RANGE_LIST", "", "", false}; }
FieldLayout PortRanges(const char *name) { return {name, "PORT_RANGE_LIST", "", "", false}; }
FieldLayout Size(const char *name, const char *def) { return {name, "FILE_SIZE", def, "", false}; }
FieldLayout LongSize(const char *name, const char *def) { return {name, "LONG_FILE_SIZE", def, "", false}; }
FieldLayout One(const char *name, const char *tags) { return {name, "STRING_SELECT_ONE", "", tags, false}; }
FieldLayout Many(const char *name, const char *tags) { return {name, "STRING_SELECT_MANY", "", tags, false}; }
// Time ranges are optional; the default gives the bounds the loader enforces.
FieldLayout Range(const char *name, const char *bounds) { return {name, "INT_RANGE", bounds, "", true}; }

// a is taken by value, so the caller's list stays untouched and the joined copy is returned.
Fields join(Fields a, const Fields &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The common rule head: enabled, comment, groups, profiles.
Fields head(const Fields &rest)
{
    // Used only where these four fields lead the rule. Access and profile rules list their own
    // head because "log" sits between "comment" and "groups" there.
    return join({Bool("enabled", "true"), Str("comment"), List("groups"), List("profiles")}, rest);
}

// Months 0-11 (January 0), days 1-31, weekdays 0-6 (Sunday 0), hours, minutes.
Fields time_ranges()
{
    // The defaults are the bounds as "min,max"; five fields, appended after "years" in cookie
    // rules and directly in profile and limit rules.
    return {Range("months", "0,11"), Range("days", "1,31"), Range("weekdays", "0,6"),
            Range("hours", "0,23"), Range("minutes", "0,59")};
}

// Codes follow position: deny-first is 0 and allow-first is 1, which is why the sample test
// expects ivalue 1 for "allow-first".
const char *const POLICY = "deny-first,allow-first";
// A STRING_SELECT_MANY field sets bit k for the tag at position k, so interface is 0x1, proxy 0x2
// and connect 0x10 in an access rule's permissions.
const char *const PERMISSIONS = "interface,proxy,transparent,hostheader,connect,bypass,urlcommands";
// f h m r c w e p k d limits a i urlbl: bits 0x1 to 0x2000, w and i unread.
const char *const BYPASS = "f,h,m,r,c,w,e,p,k,d,limits,a,i,urlbl";

// The 22 built-in sections in construction order, then the plug-in's.
const std::vector<SectionLayout> &layouts()
{
    // Built once, on first call, by an immediately invoked lambda. The order of the vector is the
    // construction order, and the fixture's sections vector matches it index for index.
    static const std::vector<SectionLayout> table = [] {
        Fields access_rule = {
            Bool("enabled", "true"), Str("comment"), Bool("log", "false"), List("groups"),
            List("interfaces"), IpRanges("sources"), One("authtype", "local,external,username"),
            Str("user"), Str("password"), Many("permissions", PERMISSIONS), Many("bypass", BYPASS),
            Str("webuser"), Str("webpassword"), List("profiles")};
        Fields url_rule = head({Str("host"), Str("path"), IpRanges("addresses"), Str("page")});
        Fields header_rule = head({Str("name"), Str("value"), Many("direction", "request,response")});
        Fields cookie_rule = head(join(join({Range("years", "1970,2100")}, time_ranges()),
                                       {Str("domain"), Str("path"),
                                        One("direction", "server-set,client-sent,both"),
                                        One("timemode", "span,per-part")}));
        Fields profile_rule = join(
            join({Bool("enabled", "true"), Str("comment"), Bool("log", "false"), List("groups"),
                  List("profiles"), Str("scheme"), Str("host"), Str("path"), Str("contenttype"),
                  PortRanges("ports"), List("urlcommands"), Str("proxyhost"),
                  Str("requestheader"), Str("responseheader")},
                 time_ranges()),
            {One("timemode", "span,per-field"), List("add"), List("remove")});
        Fields mime_rule = head({Str("host"), Str("path"), Str("mimetype"), Str("page")});
        Fields limit_rule = head(join(join({One("type", "quota,block"), Str("page")}, time_ranges()),
                                      {Size("download", "0"), Size("upload", "0"),
                                       Uint("requests", "0"), Size("rate", "0"),
                                       One("window", "span,recurring"),
                                       Many("flags", "count-cached,no-count,shared-rate")}));
        Fields urlbl_rule = head({List("categories"), Str("page")});

        // The 22 built-in sections come first, ending with urlblacklist at index 21; scanlet is
        // last because the plug-in section is built after the system ones.
        return std::vector<SectionLayout>{
            {"access", SECTION_RWLOCK, false,
             {One("order", POLICY), Bool("ntlm", "false")},
             {{"allow", access_rule}, {"deny", access_rule}}},
            {"url-filtering", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), One("policy", POLICY), Str("page")},
             {{"allow", url_rule}, {"deny", url_rule}}},
            {"prefetch", SECTION_MUTEX, true,
             {Bool("enabled", "false"), Int("threads", "2"), Int("queuesize", "1000"),
              Int("hostlimit", "0")},
             {{"rule",
               {Bool("enabled", "true"), Str("comment"), List("profiles"), Str("tag"),
                Str("attribute"), Str("pattern"), Size("maxsize", "0"), Int("maxdepth", "0")}}}},
            {"cache", SECTION_MUTEX, true,
             {Bool("enabled", "false"), Bool("violation", "false"), Size("memsize", "0"),
              Size("memextra", "0"), Size("minsize", "0"), Size("maxsize", "0"),
              Int("prefetchwindow", "60"), Int("icpport", "0"), Int("icptimeout", "1000"),
              One("storechoice", "fewest-bytes,lowest-percent"), Uint("journalsize", "0"),
              Uint("cleaninterval", "0")},
             // Store is subsection 0, Refresh subsection 1.
             {{"store",
               {Bool("enabled", "true"), Str("comment"), List("profiles"), Str("directory"),
                LongSize("size", "0"), Size("free", "0"), Bool("md5", "false")}},
              {"refresh",
               {Bool("enabled", "true"), Str("comment"), List("profiles"),
                Bool("cacheable", "true"), Uint("minage", "0"), Uint("maxage", "0"),
                Uint("validateage", "0"), Uint("lmfactor", "0")}}}},
            {"general", SECTION_RWLOCK, false,
             {Str("hostname"), Str("tempdir", "/tmp"), Int("linelength", "80"),
              Int("poolsize", "20"), Int("pooltimeout", "60")},
             // A new rule holds what applies when no rule does.
             {{"rule",
               head({Int("ctimeout", "60"), Int("timeout", "60"), Int("keeptimeout", "60"),
                     Size("maxdbuffer", "0"), Size("maxubuffer", "0"), Int("bufferwait", "0"),
                     PortRanges("cportrange"), Str("encodemime"), Bool("compressout", "false"),
                     Bool("compressin", "false"), Bool("xforwardedfor", "false"),
                     Bool("via", "false")})}}},
            // Option 0 is an INT: exactly 1 is on, 2 must stay expressible.
            {"dnsbl", SECTION_RWLOCK, true,
             {Int("enabled", "0"), Str("page"), Str("zone"), IpRanges("answers")},
             {}},
            {"network", SECTION_RWLOCK, false,
             {},
             {{"listen", {Bool("enabled", "true"), Str("comment"), Int("port", "-1"), Str("address")}},
              {"interface", head({Str("address")})}}},
            {"header-filtering", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), One("policy", "pass,allow-only")},
             {{"allow", header_rule}, {"deny", header_rule}, {"insert", header_rule}}},
            {"templates", SECTION_RWLOCK, false,
             {Str("directory")},
             {{"page",
               head({Str("name"), Str("file"), Str("mimetype"), Int("status", "200"),
                     One("type", "file,program"), Bool("parse", "false")})}}},
            {"cookies-filtering", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), One("policy", POLICY)},
             {{"allow", cookie_rule}, {"deny", cookie_rule}}},
            {"ldap", SECTION_RWLOCK, true,
             {Bool("enabled", "false")},
             {{"server",
               {Bool("enabled", "true"), Str("comment"), Str("proxyhost"), Str("server"),
                Int("port", "389"), One("connection", "plain,ssl"), Int("ldapmethod", "0"),
                Int("sizelimit", "1024"), Str("reserved"), Str("binddn"), Str("bindpassword"),
                Str("basedn"), Str("userattribute"), Str("groupattribute")}}}},
            {"zoneTags", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), Str("directory")},
             {{"rule",
               {Bool("enabled", "true"), Str("comment"), Bool("log", "false"), List("groups"),
                List("profiles"), List("categories"), Str("score"), List("add"),
                List("remove")}}}},
            {"external", SECTION_RWLOCK, true,
             {Bool("enabled", "false")},
             {{"program",
               head({Str("command"), One("input", "pipe,file"),
                     Many("stages", "request,response,auth"), One("type", "parser,auth"),
                     Many("headers", "request,response")})}}},
            {"ftp", SECTION_RWLOCK, false,
             {Bool("passive", "true"), Int("timeout", "120"), Str("user", "anonymous"),
              Str("password", "anonymous@"), One("sortorder", "ascending,descending"),
              One("sortfield", "none,name,size,date")},
             {}},
            {"profiles", SECTION_RWLOCK, false, {}, {{"rule", profile_rule}}},
            {"mime-filtering", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), One("policy", POLICY), Str("page")},
             {{"allow", mime_rule}, {"deny", mime_rule}}},
            {"redirect", SECTION_RWLOCK, true,
             {Bool("enabled", "false")},
             {{"rule",
               head({Str("pattern"), Str("replacement"), Int("port", "-1"),
                     Bool("send302", "false"),
                     Many("conversion", "encode-path,decode-url,decode-path"),
                     One("applyto", "responses,requests,both")})}}},
            {"keywords-filtering", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), Int("threshold", "100"), Str("page")},
             {{"rule", head({Str("mimetype"), Str("keyword"), Int("score", "0")})}}},
            {"forward", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), One("carpmode", "icp,carp"), Uint("carpmodulus", "0")},
             {{"rule",
               head({Str("host"), Str("user"), Str("password"), Str("domain"), Int("port", "-1"),
                     One("icpmode", "none,parent,sibling"), Int("icpport", "3130"),
                     One("type", "http,socks4,socks5,connect"),
                     Many("protocols", "http,ftp,connect")})}}},
            {"limits", SECTION_RWLOCK, true, {Bool("enabled", "false")}, {{"rule", limit_rule}}},
            {"clamav", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), Str("host", "127.0.0.1"), Int("port", "3310"), Str("page")},
             {{"rule", head({Str("page")})}}},
            {"urlblacklist", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), One("policy", POLICY), Str("directory"), Str("page")},
             {{"allow", urlbl_rule}, {"deny", urlbl_rule}}},
            {"scanlet", SECTION_RWLOCK, true,
             {Bool("enabled", "false"), Str("page")},
             {{"rule",
               {Bool("enabled", "true"), Str("comment"), List("profiles"), Str("page"),
                Int("depth", "5"),
                Many("options", "archive,packed,ai,noheur,nomacro,onlymacro")}}}},
        };
    }();
    // A reference to the static table, valid for the whole program.
    return table;
}

// Linear search by name; on an unknown name it records a non-fatal failure and returns the first
// layout, so callers always get a usable reference.
const SectionLayout &layout_of(const std::string &name)
{
    for (const SectionLayout &l : layouts()) {
        if (l.name == name)
            return l;
    }
    ADD_FAILURE() << "no layout for " << name;
    return layouts().front();
}

// Indexed by Field::type, so the order must follow the type numbering; fields_compare shows "?"
// for a type at or past TYPE_COUNT instead of reading past the table.
const char *const KEYWORDS[Field::TYPE_COUNT] = {
    "INT", "UINT", "BOOL", "STRING", "STRING_SELECT_ONE", "STRING_SELECT_MANY",
    "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", "", "STRING_RANGE", "INT_RANGE",
    "FILE_SIZE", "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE"};

// Joins the option values in stored order with commas. The ftp sortfield gives
// "none,name,size,date", and a swapped definition gives "name,none,size,date", which the layout
// check reports.
std::string tags_of(const Field &field)
{
    std::string tags;
    for (const StringSelect &option : field.options)
        tags += (tags.empty() ? "" : ",") + option.value;
    return tags;
}

// Differences between one built field list and its layout.
void fields_compare(const std::string &where, const FieldVector &built, const Fields &want,
                    std::vector<std::string> &problems)
{
    // A count mismatch is reported once, then the common prefix is still compared field by field.
    // A field missing in the middle therefore also shows as name mismatches for every later
    // position.
    if (built.size() != want.size())
        problems.push_back(where + ": " + std::to_string(built.size()) + " fields, want " +
                           std::to_string(want.size()));
    for (size_t k = 0; k < std::min(built.size(), want.size()); k++) {
        const Field &f = built[k];
        const FieldLayout &w = want[k];
        std::string at = where + " [" + std::to_string(k) + "] " + w.name;
        std::string keyword = f.type < Field::TYPE_COUNT ? KEYWORDS[f.type] : "?";

        if (f.name != w.name)
            problems.push_back(at + ": named " + f.name);
        if (keyword != w.keyword)
            problems.push_back(at + ": type " + keyword + ", want " + w.keyword);
        // For the choice types def is "", so a choice field's built text must start empty.
        if (f.text != w.def)
            problems.push_back(at + ": default \"" + f.text + "\", want \"" + w.def + "\"");
        if (f.optional != w.optional)
            problems.push_back(at + (w.optional ? ": not optional" : ": optional"));
        // Every field must come out of the definitions enabled.
        if (!f.enabled)
            problems.push_back(at + ": disabled");
        if (tags_of(f) != w.choices)
            problems.push_back(at + ": choices " + tags_of(f) + ", want " + w.choices);
        // Only INT_RANGE fields carry bounds; minimum and maximum are rendered as "min,max" and
        // compared with the same default text, e.g. "0,23" for hours.
        if (f.type == Field::INT_RANGE &&
            std::to_string(f.minimum) + "," + std::to_string(f.maximum) != w.def)
            problems.push_back(at + ": bounds " + std::to_string(f.minimum) + "," +
                               std::to_string(f.maximum));
    }
}

// Differences between a built section and its layout.
std::vector<std::string> layout_problems(const Section &section, const SectionLayout &want)
{
    // Collects every difference rather than stopping at the first, so one run of the test lists
    // all of a section's drift.
    std::vector<std::string> problems;
    const std::string &name = want.name;

    if (section.name != name)
        problems.push_back(name + ": built as " + section.name);
    if (section.lock_kind != want.lock_kind)
        problems.push_back(name + ": lock kind " + std::to_string(section.lock_kind));
    fields_compare(name + " options", section.options, want.options, problems);
    // The switch is recognised by name only. The INT "enabled" of dnsbl counts, while the "order"
    // choice at option 0 of access must not be named so.
    bool named_enabled = !section.options.empty() && section.options[0].name == "enabled";
    if (named_enabled != want.switch_o0)
        problems.push_back(name + ": option 0 " + (want.switch_o0 ? "is not" : "is") +
                           " named enabled");

    if (section.subsections.size() != want.subsections.size())
        problems.push_back(name + ": " + std::to_string(section.subsections.size()) +
                           " subsections, want " + std::to_string(want.subsections.size()));
    // Subsections are compared by position; for cache, store must be at index 0 and refresh at
    // index 1.
    for (size_t k = 0; k < std::min(section.subsections.size(), want.subsections.size()); k++) {
        const Subsection &sub = section.subsections[k];
        std::string at = name + " subsection " + std::to_string(k);
        if (sub.name != want.subsections[k].name)
            problems.push_back(at + ": named " + sub.name + ", want " + want.subsections[k].name);
        if (!sub.enabled)
            problems.push_back(at + ": disabled");
        fields_compare(at + " " + sub.name, sub.templ, want.subsections[k].fields, problems);
    }
    return problems;
}

// ------------------------------------------------------------------ lint

bool has_text(const tinyxml2::XMLElement *element)
{
    // True only when the element's text is present and not empty; an empty <desc/> counts the same
    // as no text.
    const char *text = field_xml_text(element);
    return text != nullptr && *text != '\0';
}

std::string child_text(const tinyxml2::XMLElement *parent, const char *name)
{
    // Turns a null parent or a null text into "", so callers can compare child values as strings
    // without null checks.
    const char *text = parent ? field_xml_text(parent->FirstChildElement(name)) : nullptr;
    return text ? text : "";
}

// Labels and choice descriptions go raw into HTML attributes and a
// JavaScript string.
bool label_safe(const std::string &text)
{
    // Rejects quotes, angle brackets, ampersand, backslash, carriage return and line feed anywhere
    // in the text.
    return text.find_first_of("'\"<>&\\\r\n") == std::string::npos;
}

bool field_name_ok(const std::string &name)
{
    // Compiled once per process; a name must start with a lower-case letter and may then hold
    // lower-case letters, digits, "_" and "-".
    static const std::regex pattern("[a-z][a-z0-9_-]*");
    return std::regex_match(name, pattern);
}

bool choice_tag_ok(const std::string &tag)
{
    // Like field names, but upper-case letters are allowed as well.
    static const std::regex pattern("[A-Za-z][A-Za-z0-9_-]*");
    return std::regex_match(tag, pattern);
}

struct Choice {
    // The option's element name, which is the tag compared with values in a configuration.
    std::string tag;
    std::string preset;  // text of `value`, "" without one
};

// Choice list name under <select> to its options in document order; the position in the vector is
// the option's code or bit.
typedef std::map<std::string, std::vector<Choice>> Choices;

// Rules for one field definition: its name and label, its help text, its
// default for its type, and its choice list.
void lint_field(const std::string &where, const tinyxml2::XMLElement *def, const Choices &choices,
                std::vector<std::string> &problems)
{
    // A field definition is an element named after the field, with comment, type, value, desc and
    // optional children.
    std::string name = def->Name();
    std::string label = child_text(def, "comment");
    std::string keyword = child_text(def, "type");
    std::string value = child_text(def, "value");
    std::string at = where + " " + name;

    if (!field_name_ok(name))
        problems.push_back("rule 1: " + at + ": not a lower-case element name");
    if (!label_safe(label))
        problems.push_back("rule 9: " + at + ": label " + label);
    if (!has_text(def->FirstChildElement("desc")))
        problems.push_back("rule 10: " + at + ": no help text");

    if (keyword == "BOOL" && value != "true" && value != "false")
        problems.push_back("rule 2: " + at + ": BOOL default " + value);
    if (keyword == "FILE_SIZE" || keyword == "LONG_FILE_SIZE") {
        try {
            // The parsed size is discarded; only whether the parser throws ConfigError matters.
            // Both size types use the same parser.
            string_to_longfilesize(value);
        } catch (const ConfigError &) {
            problems.push_back("rule 2: " + at + ": size default \"" + value + "\"");
        }
    }
    if (keyword == "INT_RANGE") {
        try {
            // A reversed pair such as "11,0" is thrown as the same error, so it is reported like
            // an unparsable default.
            Couple bounds(value);
            if (string_to_int(bounds.first()) > string_to_int(bounds.second()))
                throw ConfigError();
        } catch (const ConfigError &) {
            problems.push_back("rule 2: " + at + ": range default \"" + value + "\"");
        }
        // Compared case-insensitively, so "TRUE" also counts as optional.
        if (strcasecmp(child_text(def, "optional").c_str(), "true") != 0)
            problems.push_back("rule 6: " + at + ": time range not optional");
    }
    // Any STRING_RANGE field is reported, whatever its default.
    if (keyword == "STRING_RANGE")
        problems.push_back("rule 3: " + at + ": STRING_RANGE");
    // List and DOUBLE fields must start empty, matching the empty defaults the layout gives lists.
    if ((keyword == "STRING_LIST" || keyword == "IP_RANGE_LIST" ||
         keyword == "PORT_RANGE_LIST" || keyword == "DOUBLE") && !value.empty())
        problems.push_back("rule 7: " + at + ": list default " + value);

    if (keyword == "STRING_SELECT_ONE" || keyword == "STRING_SELECT_MANY") {
        // For a choice field the value child names a list under <select>, not a default tag.
        auto list = choices.find(value);
        // A missing or empty list ends this field's checks, since the preset rule needs at least
        // one option.
        if (list == choices.end() || list->second.empty()) {
            problems.push_back("rule 4: " + at + ": no choice list " + value);
            return;
        }
        bool one = keyword == "STRING_SELECT_ONE";
        for (size_t k = 0; k < list->second.size(); k++) {
            // Only option 0 of a single choice is preset: the index is 0
            // until a value is loaded. Nothing of a mask is preset.
            bool want = one && k == 0;
            // Only the exact text "true" counts as preset.
            if ((list->second[k].preset == "true") != want)
                problems.push_back("rule 4: " + at + ": option " + list->second[k].tag +
                                   (want ? " not preset" : " preset"));
        }
    }
}

// Rules 1, 2, 3, 4, 6, 7, 9 and 10 over a definition document.
std::vector<std::string> lint_definitions(const tinyxml2::XMLDocument &doc)
{
    std::vector<std::string> problems;
    const tinyxml2::XMLElement *root = doc.FirstChildElement(SECTIONXML_ROOT);

    // SECTIONXML_ROOT is pasted into the literal, so it must be a string literal macro.
    if (root == nullptr)
        return {"no root " SECTIONXML_ROOT};

    for (const tinyxml2::XMLElement *s = root->FirstChildElement(); s; s = s->NextSiblingElement()) {
        std::string name = s->Name();
        // These sets and lists are fresh for each section, so a choice list, option or template of
        // one section never satisfies a check in another.
        Choices choices;
        std::set<std::string> options, templates, subsections;

        if (!has_text(s->FirstChildElement("comment")) || !has_text(s->FirstChildElement("desc")))
            problems.push_back("rule 10: " + name + ": no label or description");
        if (!label_safe(child_text(s, "comment")))
            problems.push_back("rule 9: " + name + ": label " + child_text(s, "comment"));

        // Choice lists are read before the option and template fields that look them up in
        // lint_field.
        const tinyxml2::XMLElement *select = s->FirstChildElement("select");
        for (const tinyxml2::XMLElement *list = select ? select->FirstChildElement() : nullptr;
             list; list = list->NextSiblingElement()) {
            std::vector<Choice> &opts = choices[list->Name()];
            // A repeated list name keeps only its last occurrence instead of merging both.
            opts.clear();
            for (const tinyxml2::XMLElement *o = list->FirstChildElement(); o;
                 o = o->NextSiblingElement()) {
                std::string at = name + " choice " + list->Name() + "/" + o->Name();
                opts.push_back({o->Name(), child_text(o, "value")});
                if (!choice_tag_ok(o->Name()))
                    problems.push_back("rule 1: " + at + ": tag not usable in a form input");
                if (!label_safe(child_text(o, "comment")) || !label_safe(child_text(o, "desc")))
                    problems.push_back("rule 9: " + at + ": label or description " +
                                       child_text(o, "comment") + " / " + child_text(o, "desc"));
            }
        }

        const tinyxml2::XMLElement *global = s->FirstChildElement("global");
        for (const tinyxml2::XMLElement *f = global ? global->FirstChildElement() : nullptr; f;
             f = f->NextSiblingElement()) {
            // Option names are collected before subsections are walked, because the clash check
            // below needs them.
            options.insert(f->Name());
            lint_field(name + " option", f, choices, problems);
        }

        const tinyxml2::XMLElement *templ = s->FirstChildElement("template");
        for (const tinyxml2::XMLElement *t = templ ? templ->FirstChildElement() : nullptr; t;
             t = t->NextSiblingElement()) {
            // Template names are collected here, so a subsection's template reference can be
            // checked against them further down.
            templates.insert(t->Name());
            for (const tinyxml2::XMLElement *f = t->FirstChildElement(); f; f = f->NextSiblingElement())
                lint_field(name + " template " + t->Name(), f, choices, problems);
        }

        const tinyxml2::XMLElement *subs = s->FirstChildElement("subsection");
        for (const tinyxml2::XMLElement *sub = subs ? subs->FirstChildElement() : nullptr; sub;
             sub = sub->NextSiblingElement()) {
            std::string at = name + " subsection " + sub->Name();
            if (!field_name_ok(sub->Name()))
                problems.push_back("rule 1: " + at + ": not a lower-case element name");
            if (options.count(sub->Name()))
                problems.push_back("rule 1: " + at + ": an option has the same name");
            // The unknown-template check runs only when the subsection has its label, template and
            // description; otherwise the rule 10 problem above is reported alone.
            if (!has_text(sub->FirstChildElement("comment")) ||
                !has_text(sub->FirstChildElement("template")) ||
                !has_text(sub->FirstChildElement("desc")))
                problems.push_back("rule 10: " + at + ": no label, template or description");
            else if (!templates.count(child_text(sub, "template")))
                problems.push_back("rule 10: " + at + ": unknown template " +
                                   child_text(sub, "template"));
            // Label safety is checked independently of the rule 10 result.
            if (!label_safe(child_text(sub, "comment")))
                problems.push_back("rule 9: " + at + ": label " + child_text(sub, "comment"));
        }
    }
    return problems;
}

// Every value (the text of an element without child elements) as written,
// without leading or trailing white space.
void whitespace_walk(const tinyxml2::XMLElement *element, const std::string &path,
                     std::vector<std::string> &problems)
{
    // The path grows by "/" plus each element name, so problems read like "/root/section/field".
    std::string here = path + "/" + element->Name();

    // Only elements without child elements hold values; others are walked recursively.
    if (element->FirstChildElement() == nullptr) {
        const char *text = field_xml_text(element);
        std::string value = text ? text : "";
        size_t first = value.find_first_not_of(" \t\r\n");
        size_t last = value.find_last_not_of(" \t\r\n");
        // For "  x" the first non-blank is at 2, so it is reported. A value of blanks only has no
        // non-blank at all and is reported too, while an empty value is accepted.
        if (!value.empty() && (first != 0 || last != value.size() - 1))
            problems.push_back("white space: " + here + ": \"" + value + "\"");
        return;
    }
    for (const tinyxml2::XMLElement *c = element->FirstChildElement(); c; c = c->NextSiblingElement())
        whitespace_walk(c, here, problems);
}

std::vector<std::string> whitespace_problems(const tinyxml2::XMLDocument &doc)
{
    std::vector<std::string> problems;
    // A document without a root element has nothing to check.
    if (doc.RootElement() != nullptr)
        whitespace_walk(doc.RootElement(), "", problems);
    return problems;
}

// ------------------------------------------------------------------ sample

bool needs_value(const Field &field)
{
    // Optional fields may always be omitted; of the others only these four types must be written
    // in every item.
    return !field.optional && (field.type == Field::BOOL || field.type == Field::FILE_SIZE ||
                               field.type == Field::LONG_FILE_SIZE ||
                               field.type == Field::INT_RANGE);
}

// A choice value that names no option selects nothing without an error.
void choice_value_check(const std::string &at, const Field &field, const std::string &text,
                        std::vector<std::string> &problems)
{
    if (field.type != Field::STRING_SELECT_ONE && field.type != Field::STRING_SELECT_MANY)
        return;
    // Values are split on commas; a single choice with more than one value is reported, and each
    // value must then name one of the field's options.
    StringList values(text, ',');
    if (field.type == Field::STRING_SELECT_ONE && values.size() > 1)
        problems.push_back("choice: " + at + ": several values " + text);
    for (const std::string &v : values) {
        bool known = false;
        // A plain scan that stays true once any option matches.
        for (const StringSelect &option : field.options)
            known = known || option.value == v;
        if (!known)
            problems.push_back("choice: " + at + ": " + v + " is no option");
    }
}

// A configuration document against the registered sections: every option
// of a named section given inline, every item with each non-optional
// BOOL, FILE_SIZE, LONG_FILE_SIZE and INT_RANGE field (without them the
// start-up load stops), and every choice value naming an option.
std::vector<std::string> sample_problems(const tinyxml2::XMLDocument &doc)
{
    std::vector<std::string> problems;
    const tinyxml2::XMLElement *root = doc.FirstChildElement(CONFIG_ROOT);

    if (root == nullptr)
        return {"no root " CONFIG_ROOT};

    for (const tinyxml2::XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        // Elements are matched to registered sections by name; an unknown element is reported and
        // its content skipped.
        Section *section = Section::map_get(e->Name());
        if (section == nullptr) {
            problems.push_back(std::string("unknown section ") + e->Name());
            continue;
        }
        for (const Field &option : section->options) {
            std::string at = section->name + " option " + option.name;
            // Every option of the section must be present as a direct child element and must hold
            // text, not child elements.
            const tinyxml2::XMLElement *value = e->FirstChildElement(option.name.c_str());
            if (value == nullptr)
                problems.push_back("rule 8: " + at + ": missing");
            else if (value->FirstChildElement() != nullptr)
                problems.push_back("inline: " + at + ": holds elements");
            else
                choice_value_check(at, option, child_text(e, option.name.c_str()), problems);
        }
        for (const Subsection &sub : section->subsections) {
            // Walks only the sibling elements with this subsection's name, so items of other
            // subsections and the options are skipped.
            for (const tinyxml2::XMLElement *item = e->FirstChildElement(sub.name.c_str()); item;
                 item = item->NextSiblingElement(sub.name.c_str())) {
                for (const Field &field : sub.templ) {
                    std::string at = section->name + " " + sub.name + " " + field.name;
                    const tinyxml2::XMLElement *value = item->FirstChildElement(field.name.c_str());
                    // A missing field is a problem only when needs_value holds; present fields
                    // must still be inline and name real choices.
                    if (value == nullptr && needs_value(field))
                        problems.push_back("rule 8: " + at + ": missing");
                    else if (value != nullptr && value->FirstChildElement() != nullptr)
                        problems.push_back("inline: " + at + ": holds elements");
                    else if (value != nullptr)
                        choice_value_check(at, field, child_text(item, field.name.c_str()),
                                           problems);
                }
            }
        }
    }
    return problems;
}

std::string joined(const std::vector<std::string> &lines)
{
    // One problem per line, for gtest failure messages.
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

// ------------------------------------------------------------------ support

std::unique_ptr<tinyxml2::XMLDocument> parse_file(const std::string &path)
{
    std::string error;
    // The error text fills only on failure. The expectation is non-fatal, so a null document is
    // returned and callers must ASSERT on it.
    std::unique_ptr<tinyxml2::XMLDocument> doc = sectionxml_load(path.c_str(), &error);
    EXPECT_TRUE(doc) << path << ": " << error;
    return doc;
}

// The error lines of the log ring, for failure messages.
std::string logged_errors()
{
    std::string lines;
    LOGBUFFER *ring = log_ring();
    // The read lock is held for the whole walk. Entries come from newest to older, so the text
    // lists the latest line first; any line containing "error" is kept.
    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_ENTRY *e = ring->newest; e; e = e->older) {
        if (strstr(e->text, "error") != nullptr)
            lines += std::string(e->text) + "\n";
    }
    pthread_rwlock_unlock(&ring->lock);
    return lines;
}

// Every section built from the definition files, as the system construction
// and the plug-in's entry point build them.
class DefinitionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style runs each death-test child as a fresh run of the test binary, so
        // the child repeats SetUp before its statement.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Every test begins with non-strict loading; only the death-test children switch it on.
        config_startup = false;
        document.reset();
        // The ring starts empty, so logged_errors() shows only this test's lines.
        logbuffer_clear(log_ring());
        build();
    }
    void TearDown() override
    {
        sections.clear();
        document.reset();
        sectionxml.reset();
        config_startup = false;
    }

    // Drops the sections and builds all 23 anew: the built-in ones from
    // conf/section.xml in construction order, then scanlet with its own
    // definition document current, as the module loader makes it.
    void build()
    {
        std::string error;

        // build() may run several times in one test (SetUp, then again during round trips).
        // Clearing first leaves a single set of sections, which the map size of 23 checked in the
        // first test relies on.
        sections.clear();
        sectionxml = sectionxml_load(source_path(SECTION_FILE).c_str(), &error);
        ASSERT_TRUE(sectionxml) << error;
        std::unique_ptr<tinyxml2::XMLDocument> plugin =
            sectionxml_load(source_path(SCANLET_FILE).c_str(), &error);
        ASSERT_TRUE(plugin) << error;

        // Construction follows the layout table, so sections[k] is always the section of
        // layouts()[k].
        for (const SectionLayout &l : layouts()) {
            if (l.name == "scanlet") {
                // While scanlet is built, sectionxml points at the plug-in document, so the
                // section reads its definitions there. The built-in document is then put back,
                // which the check that it lacks scanlet relies on.
                std::unique_ptr<tinyxml2::XMLDocument> base = std::move(sectionxml);
                sectionxml = std::move(plugin);
                sections.push_back(std::make_unique<TestSection>(l.name, l.lock_kind));
                sectionxml = std::move(base);
                continue;
            }
            sections.push_back(std::make_unique<TestSection>(l.name, l.lock_kind));
        }
    }

    Section *get(const std::string &name)
    {
        // Non-fatal on a missing section; callers that dereference the result assert it first.
        Section *section = Section::map_get(name);
        EXPECT_NE(section, nullptr) << name;
        return section;
    }

    // Owns the sections for the test; order matches layouts().
    std::vector<std::unique_ptr<TestSection>> sections;
};

// Two names for the same fixture, so the broken-input tests are reported as a separate group.
typedef DefinitionsTest definitions;
typedef DefinitionsTest definitions_bad_input;

// Load the sample, save, load the save into fresh sections, save again.
struct RoundTrip {
    // Each load and save result is 1 on success, as the asserts below expect.
    int first_load = 0, first_save = 0, second_load = 0, second_save = 0;
    std::string first, second;
};

}  // namespace

// ------------------------------------------------------------------ tests

TEST_F(definitions, AllSectionsBuildInOrderWithTheirLocks)
{
    // In a child as well, so that a fatal stop of the construction shows
    // its line here.
    EXPECT_EXIT(
        {
            die_loudly();
            build();
            _exit(Section::map.size() == 23 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");

    // The sections from SetUp's build(), checked in this process as well.
    ASSERT_EQ(sections.size(), 23u);
    EXPECT_EQ(Section::map.size(), 23u);
    for (size_t k = 0; k < sections.size(); k++) {
        const SectionLayout &l = layouts()[k];
        // Each section is registered under its own name as the very object built, not a copy or
        // another section of that name.
        EXPECT_EQ(Section::map_get(l.name), sections[k].get()) << l.name;
        EXPECT_EQ(sections[k]->lock_kind, l.lock_kind) << l.name;
    }
    // Only cache and prefetch take the mutex kind.
    EXPECT_EQ(get("cache")->lock_kind, SECTION_MUTEX);
    EXPECT_EQ(get("prefetch")->lock_kind, SECTION_MUTEX);
    EXPECT_EQ(sections[0]->name, "access");
    // urlblacklist is the last built-in section; scanlet follows at index 22.
    EXPECT_EQ(sections[21]->name, "urlblacklist");

    // The plug-in's document holds only its own section.
    auto plugin = parse_file(source_path(SCANLET_FILE));
    ASSERT_TRUE(plugin);
    const tinyxml2::XMLElement *root = plugin->FirstChildElement(SECTIONXML_ROOT);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->FirstChildElement(), nullptr);
    EXPECT_STREQ(root->FirstChildElement()->Name(), "scanlet");
    // The plug-in file must hold exactly one section.
    EXPECT_EQ(root->FirstChildElement()->NextSiblingElement(), nullptr);
    // And the built-in file does not hold it.
    ASSERT_TRUE(sectionxml);
    EXPECT_EQ(sectionxml->FirstChildElement(SECTIONXML_ROOT)->FirstChildElement("scanlet"), nullptr);
}

TEST_F(definitions, LayoutTableHolds)
{
    ASSERT_EQ(layouts().size(), 23u);
    for (const SectionLayout &l : layouts()) {
        Section *section = get(l.name);
        ASSERT_NE(section, nullptr);
        std::vector<std::string> problems = layout_problems(*section, l);
        // All differences of a section are printed at once on failure.
        EXPECT_TRUE(problems.empty()) << joined(problems);
    }

    // The facts the codes hang on, spelled out once more.
    ASSERT_GE(get("access")->subsections.size(), 1u);
    // Guards the index 10 read below, since the layout check above reports but does not stop.
    ASSERT_GE(get("access")->subsections[0].templ.size(), 11u);
    const Field &bypass = get("access")->subsections[0].templ[10];
    ASSERT_EQ(bypass.options.size(), 14u);
    EXPECT_EQ(bypass.options[5].value, "w");    // 0x20, unread
    EXPECT_EQ(bypass.options[10].value, "limits");  // 0x400
    EXPECT_EQ(bypass.options[12].value, "i");   // 0x1000, unread
    EXPECT_EQ(bypass.options[13].value, "urlbl");   // 0x2000
    EXPECT_EQ(get("dnsbl")->options[0].type, static_cast<uint32_t>(Field::INT));
    EXPECT_TRUE(get("dnsbl")->subsections.empty());
    EXPECT_TRUE(get("ftp")->subsections.empty());
    EXPECT_TRUE(get("network")->options.empty());
    EXPECT_TRUE(get("profiles")->options.empty());
    // In a store item, position 4 is the size (LONG_FILE_SIZE) and position 5 the free space
    // (FILE_SIZE).
    EXPECT_EQ(get("cache")->subsections[0].templ[4].type, static_cast<uint32_t>(Field::LONG_FILE_SIZE));
    EXPECT_EQ(get("cache")->subsections[0].templ[5].type, static_cast<uint32_t>(Field::FILE_SIZE));
    EXPECT_EQ(get("url-filtering")->subsections[0].templ[6].type,
              static_cast<uint32_t>(Field::IP_RANGE_LIST));
    EXPECT_EQ(get("mime-filtering")->subsections[0].templ[6].type,
              static_cast<uint32_t>(Field::STRING));
}

TEST_F(definitions, LintBothDefinitionFilesAndTheSample)
{
    // Both definition files get the authoring rules and the white-space check; the sample gets
    // only the white-space check here, its content being checked by sample_problems in another
    // test.
    for (const char *file : {SECTION_FILE, SCANLET_FILE}) {
        auto doc = parse_file(source_path(file));
        ASSERT_TRUE(doc);
        std::vector<std::string> problems = lint_definitions(*doc);
        EXPECT_TRUE(problems.empty()) << file << "\n" << joined(problems);
        problems = whitespace_problems(*doc);
        EXPECT_TRUE(problems.empty()) << file << "\n" << joined(problems);
    }
    auto sample = parse_file(source_path(SAMPLE_FILE));
    ASSERT_TRUE(sample);
    // The sample's leaf values must also carry no leading or trailing blanks.
    std::vector<std::string> problems = whitespace_problems(*sample);
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST_F(definitions, SampleRoundTripsByteForByte)
{
    // Loads and saves under dir; with config_startup set a refused value is
    // the fatal stop, whose flawed-file line the report then shows.
    auto run = [this](const TempDir &dir) {
        RoundTrip r;
        r.first_load = config_load(1, source_path(SAMPLE_FILE));
        r.first_save = config_save(dir.file("first.xml"));
        build();
        r.second_load = config_load(1, dir.file("first.xml"));
        r.second_save = config_save(dir.file("second.xml"));
        r.first = read_file(dir.file("first.xml"));
        r.second = read_file(dir.file("second.xml"));
        return r;
    };

    // Strictly, as at start-up.
    EXPECT_EXIT(
        {
            die_loudly();
            int status;
            {
                TempDir dir("definitions");
                config_startup = true;
                RoundTrip r = run(dir);
                status = r.first_load == 1 && r.second_load == 1 && r.first == r.second ? 0 : 2;
            }
            _exit(status);
        },
        ::testing::ExitedWithCode(0), "");

    // The same run in this process, without strict mode, so a failed load fails the asserts and
    // prints the logged error lines instead of stopping.
    TempDir dir("definitions");
    RoundTrip r = run(dir);
    ASSERT_EQ(r.first_load, 1) << logged_errors();
    ASSERT_EQ(r.first_save, 1);
    ASSERT_EQ(r.second_load, 1) << logged_errors();
    ASSERT_EQ(r.second_save, 1);
    EXPECT_EQ(r.first, r.second);
    // The sample is written in the form a save gives, so saving it over
    // itself changes nothing.
    EXPECT_EQ(r.first, read_file(source_path(SAMPLE_FILE)));

    // Every field holds the text the sample gave, and optional ones its
    // active word; every section is named.
    auto sample = parse_file(source_path(SAMPLE_FILE));
    ASSERT_TRUE(sample);
    const tinyxml2::XMLElement *root = sample->FirstChildElement(CONFIG_ROOT);
    ASSERT_NE(root, nullptr);
    // Every section of the layout table must appear in the sample.
    for (const SectionLayout &l : layouts()) {
        const tinyxml2::XMLElement *e = root->FirstChildElement(l.name.c_str());
        ASSERT_NE(e, nullptr) << l.name;
        Section *section = get(l.name);
        ASSERT_NE(section, nullptr);
        for (const Field &option : section->options)
            EXPECT_EQ(option.text, child_text(e, option.name.c_str())) << l.name << " " << option.name;
        for (const Subsection &sub : section->subsections) {
            // The item iterator advances in step with the item elements, so items are matched to
            // elements in document order.
            auto item = sub.items.begin();
            for (const tinyxml2::XMLElement *x = e->FirstChildElement(sub.name.c_str()); x;
                 x = x->NextSiblingElement(sub.name.c_str()), ++item) {
                // More elements than loaded items fails here; fewer fails the end check after the
                // loop.
                ASSERT_NE(item, sub.items.end()) << l.name << " " << sub.name;
                for (const Field &field : item->fields) {
                    std::string at = l.name + " " + sub.name + " " + field.name;
                    const tinyxml2::XMLElement *v = x->FirstChildElement(field.name.c_str());
                    ASSERT_NE(v, nullptr) << at;
                    EXPECT_EQ(field.text, child_text(x, field.name.c_str())) << at;
                    // An absent active attribute counts as active; otherwise only "true", in any
                    // case, does.
                    const char *active = v->Attribute("active");
                    if (field.optional) {
                        EXPECT_EQ(field.active, active == nullptr || strcasecmp(active, "true") == 0)
                            << at;
                    }
                }
            }
            EXPECT_EQ(item, sub.items.end()) << l.name << " " << sub.name;
        }
    }
}

TEST_F(definitions, DefaultsOnlySaveReloadsStrictly)
{
    // From an empty configuration with one new item in every subsection, as
    // the web interface adds one: save, then load the save strictly.
    auto run = [this](const TempDir &dir, std::string *first, std::string *second) {
        // A document with only its root element, so every option is loaded from its definition
        // default.
        write_file(dir.file("empty.xml"), "<tallowfen/>\n");
        int ok = config_load(1, dir.file("empty.xml"));
        for (auto &s : sections) {
            // Items are added under the section's write lock; Item(sub) makes one item from the
            // subsection's template, holding the defaults.
            s->write_lock();
            for (Subsection &sub : s->subsections)
                sub.items.push_back(Item(sub));
            s->unlock();
        }
        // Each step runs only while all earlier ones succeeded, so the first failure skips the
        // rest and the result is 0.
        ok = ok && config_save(dir.file("first.xml"));
        // Fresh sections, so the second load starts from the definitions rather than from the
        // items added above.
        build();
        ok = ok && config_load(1, dir.file("first.xml"));
        ok = ok && config_save(dir.file("second.xml"));
        *first = read_file(dir.file("first.xml"));
        *second = read_file(dir.file("second.xml"));
        return ok;
    };

    // The TempDir lives in an inner block, so its destructor runs before _exit, which runs no
    // destructors.
    EXPECT_EXIT(
        {
            die_loudly();
            int status;
            {
                TempDir dir("definitions");
                std::string first;
                std::string second;
                config_startup = true;
                status = run(dir, &first, &second) && first == second ? 0 : 2;
            }
            _exit(status);
        },
        ::testing::ExitedWithCode(0), "");

    TempDir dir("definitions");
    std::string first, second;
    ASSERT_TRUE(run(dir, &first, &second)) << logged_errors();
    EXPECT_EQ(first, second);

    // All 23 elements, each once.
    tinyxml2::XMLDocument saved;
    // The saved text is parsed again to list its top-level elements.
    ASSERT_EQ(saved.Parse(first.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement *root = saved.FirstChildElement(CONFIG_ROOT);
    ASSERT_NE(root, nullptr);
    std::vector<std::string> names;
    for (const tinyxml2::XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement())
        names.push_back(e->Name());
    std::vector<std::string> want;
    for (const SectionLayout &l : layouts())
        want.push_back(l.name);
    // The save writes sections sorted by name, not in construction order, so the expected list is
    // sorted the same way.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);

    // The reloaded values are the definition defaults.
    for (const SectionLayout &l : layouts()) {
        Section *section = get(l.name);
        ASSERT_NE(section, nullptr);
        // Bounded by both sizes, so a count mismatch already reported by the layout test cannot
        // index past the end here.
        for (size_t k = 0; k < l.options.size() && k < section->options.size(); k++)
            EXPECT_EQ(section->options[k].text, l.options[k].def) << l.name;
        for (size_t k = 0; k < l.subsections.size() && k < section->subsections.size(); k++) {
            const Subsection &sub = section->subsections[k];
            // Exactly the one item added before the save.
            ASSERT_EQ(sub.items.size(), 1u) << l.name << " " << sub.name;
            for (size_t f = 0; f < l.subsections[k].fields.size(); f++)
                EXPECT_EQ(sub.items.front().fields[f].text, l.subsections[k].fields[f].def)
                    << l.name << " " << sub.name << " " << f;
        }
    }
}

TEST_F(definitions, SampleIsCompleteAndAllowsOnlyLocalhost)
{
    auto sample = parse_file(source_path(SAMPLE_FILE));
    ASSERT_TRUE(sample);
    // Completeness is checked on the raw document first; the load then must succeed as well.
    std::vector<std::string> problems = sample_problems(*sample);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    ASSERT_EQ(config_load(1, source_path(SAMPLE_FILE)), 1) << logged_errors();

    // The listener comes from -L 127.0.0.1:8080; a second bind would fail.
    for (const Item &listen : get("network")->subsections[0].items) {
        // Listen fields by position: 0 enabled, 1 comment, 2 port, 3 address.
        const std::string &address = listen.fields[3].text;
        EXPECT_FALSE(listen.fields[0].ivalue != 0 && listen.fields[2].ivalue == 8080 &&
                     (address == "127.0.0.1" || address.empty() || address == "0.0.0.0"))
            << listen.fields[1].text;
    }

    // Allow first, and the interface only for exactly 127.0.0.1.
    Section *access = get("access");
    // allow-first is position 1 of POLICY, hence ivalue 1.
    EXPECT_EQ(access->options[0].text, "allow-first");
    EXPECT_EQ(access->options[0].ivalue, 1);
    int local_rules = 0;
    for (const Subsection &sub : access->subsections) {
        for (const Item &rule : sub.items) {
            const FieldVector &f = rule.fields;
            // Field 0 is the rule's enabled switch; disabled rules are ignored.
            if (f[0].ivalue == 0)
                continue;
            // Subsection 0 is allow, field 9 the permissions mask and field 5 the sources. Any
            // enabled allow rule granting the interface bit must be limited to exactly 127.0.0.1.
            if (&sub == &access->subsections[0] && (f[9].ivalue & 0x1)) {
                EXPECT_EQ(f[5].text, "127.0.0.1") << f[1].text;
            }
            if (&sub == &access->subsections[0] && f[5].text == "127.0.0.1" && f[6].ivalue == 0 &&
                f[7].text.empty() && f[8].text.empty() && (f[9].ivalue & 0x13) == 0x13)
                local_rules++;
        }
    }
    EXPECT_EQ(local_rules, 1);

    // Everything written lies under var/.
    EXPECT_EQ(get("general")->options[1].text, "var/tmp");
    EXPECT_EQ(get("zoneTags")->options[1].text, "var/zonetags");
    EXPECT_EQ(get("urlblacklist")->options[2].text, "var/urlblacklist");
    const std::string &templates = get("templates")->options[0].text;
    EXPECT_TRUE(templates.empty() || templates == "conf/templates") << templates;
    Section *cache = get("cache");
    ASSERT_FALSE(cache->subsections[0].items.empty());
    // Field 3 of a store item is its directory; compare(0, 4, "var/") equals 0 only when the path
    // starts with "var/".
    EXPECT_EQ(cache->subsections[0].items.front().fields[3].text, "var/cache");
    for (const Item &store : cache->subsections[0].items)
        EXPECT_EQ(store.fields[3].text.compare(0, 4, "var/"), 0) << store.fields[3].text;

    // The cache constructor zeroes these, so the sample sets them.
    for (int k : {2, 10, 11})
        EXPECT_NE(cache->options[k].uvalue, 0u) << cache->options[k].name;

    // Filters, scanners, LDAP, limits, forwarding, prefetch, zone tags and
    // the blacklists are off.
    for (const char *name : {"url-filtering", "prefetch", "dnsbl", "header-filtering",
                             "cookies-filtering", "ldap", "zoneTags", "external", "mime-filtering",
                             "redirect", "keywords-filtering", "forward", "limits", "clamav",
                             "urlblacklist", "scanlet"}) {
        // Option 0 is checked by name as well as by value, so a reordered definition cannot pass
        // with another option being 0.
        Section *section = get(name);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->options[0].name, "enabled") << name;
        EXPECT_EQ(section->options[0].ivalue, 0) << name;
    }
}

// Each small broken copy fails the check it is named for, and only that.
TEST_F(definitions_bad_input, BrokenCopiesFailTheirChecks)
{
    // check picks lint, layout or sample; problem is the start of the single line expected.
    struct Case {
        const char *file;
        const char *check;
        const char *problem;  // start of the one problem expected
    } cases[] = {
        {"label-quote.xml", "lint", "rule 9: quoted option enabled: label"},
        {"option-like-subsection.xml", "lint", "rule 1: clash subsection rule: an option"},
        {"bool-default.xml", "lint", "rule 2: flag option enabled: BOOL default True"},
        {"filesize-default.xml", "lint", "rule 2: sized option limit: size default"},
        {"swapped-choices.xml", "layout", "ftp options [5] sortfield: choices name,none,size,date"},
        {"item-without-bool.xml", "sample", "rule 8: network listen enabled: missing"},
    };
    for (const Case &c : cases) {
        auto doc = parse_file(fixture(c.file));
        ASSERT_TRUE(doc) << c.file;
        std::vector<std::string> problems;
        // White-space problems are added too, so a fixture that passes the lint only by breaking
        // another rule still fails the count of one.
        if (strcmp(c.check, "lint") == 0) {
            problems = lint_definitions(*doc);
            std::vector<std::string> spaces = whitespace_problems(*doc);
            problems.insert(problems.end(), spaces.begin(), spaces.end());
        } else if (strcmp(c.check, "layout") == 0) {
            // Clean for the lint; built in place of the real section, the
            // layout check finds the swap.
            problems = lint_definitions(*doc);
            // The fixture becomes the current definition document while a lone ftp section is
            // built from it. The inner block destroys that section before the built-in document is
            // restored.
            std::unique_ptr<tinyxml2::XMLDocument> base = std::move(sectionxml);
            sectionxml = std::move(doc);
            {
                TestSection copy("ftp", SECTION_RWLOCK);
                std::vector<std::string> layout = layout_problems(copy, layout_of("ftp"));
                problems.insert(problems.end(), layout.begin(), layout.end());
            }
            sectionxml = std::move(base);
        } else {
            problems = sample_problems(*doc);
        }
        // Exactly one problem, then a prefix match, since the rest of the line may hold
        // file-specific text.
        ASSERT_EQ(problems.size(), 1u) << c.file << "\n" << joined(problems);
        EXPECT_EQ(problems[0].compare(0, strlen(c.problem), c.problem), 0)
            << c.file << ": " << problems[0];
    }
}

// What the completeness check guards against: the start-up load stops.
TEST_F(definitions_bad_input, ItemWithoutBoolStopsTheStartUpLoad)
{
    // The child must exit with code 1 and print the flawed-file line for the listen item's enabled
    // field. "(.|\n)*" lets any lines come between it and the assertion line.
    EXPECT_EXIT(
        {
            die_loudly();
            config_startup = true;
            config_load(1, fixture("item-without-bool.xml"));
        },
        ::testing::ExitedWithCode(1),
        "error: flawed XML file, section network, element listen: enabled must be true or "
        "false, but it is given value \n(.|\n)*ASSERTION: src/section");
}
