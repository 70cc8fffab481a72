// The general section (see general.h).
#include "general.h"

#include <memory>

#include "compat.h"
#include "connection.h"
#include "globals.h"
#include "mem.h"
#include "profiles.h"
#include "regexp.h"
#include "xml.h"

// Stays null until system construction makes the section, and each general_* wrapper below then
// returns its default.
GeneralSection *general_section = nullptr;

// The definition of the five options, used when a general section is made
// while no definition document is loaded.
static const char general_definition[] =
    "<section><general><comment>General</comment><desc>General</desc><global>"
    "<hostname n=\"0\"><comment>Host name</comment><value></value><type>STRING</type><desc></desc></hostname>"
    "<tempdir n=\"1\"><comment>Temporary directory</comment><value>/tmp</value><type>STRING</type><desc></desc></tempdir>"
    "<linelength n=\"2\"><comment>Line length</comment><value>80</value><type>INT</type><desc></desc></linelength>"
    "<poolsize n=\"3\"><comment>Server pool size</comment><value>20</value><type>INT</type><desc></desc></poolsize>"
    "<pooltimeout n=\"4\"><comment>Server pool time-out</comment><value>60</value><type>INT</type><desc></desc></pooltimeout>"
    "</global></general></section>";

// Set while the built-in definition stands in for sectionxml; only the
// constructing thread reads it.
static bool general_builtin;

// The section's name; first installs the built-in definition when no
// definition document is loaded.
static std::string general_prepare(void)
{
    // This runs as the argument to Section's constructor, so it runs before that constructor, and
    // the built-in document is in place by then. GeneralSection's constructor body drops it again
    // afterwards.
    if (sectionxml == nullptr) {
        sectionxml = xml_document_new();
        sectionxml->Parse(general_definition);
        general_builtin = true;
    }
    return "general";
}

// Item field positions of the rules.
enum {
    // These are field positions in each rule item. GENERAL_FIELD_COUNT is the least number of
    // fields that General's constructor accepts.
    GENERAL_FIELD_ENABLED = 0,
    GENERAL_FIELD_COMMENT = 1,
    GENERAL_FIELD_GROUPS = 2,
    GENERAL_FIELD_PROFILES = 3,
    GENERAL_FIELD_CTIMEOUT = 4,
    GENERAL_FIELD_TIMEOUT = 5,
    GENERAL_FIELD_KEEPTIMEOUT = 6,
    GENERAL_FIELD_MAXDBUFFER = 7,
    GENERAL_FIELD_MAXUBUFFER = 8,
    GENERAL_FIELD_BUFFERWAIT = 9,
    GENERAL_FIELD_CPORTRANGE = 10,
    GENERAL_FIELD_ENCODEMIME = 11,
    GENERAL_FIELD_COMPRESSOUT = 12,
    GENERAL_FIELD_COMPRESSIN = 13,
    GENERAL_FIELD_XFORWARDEDFOR = 14,
    GENERAL_FIELD_VIA = 15,
    GENERAL_FIELD_COUNT = 16,
};

// The regex pointer starts null so compile() is the only thing that sets it. An item with fewer
// than sixteen fields stops the program through FATAL_ASSERT.
General::General(const Item &item) : encodemime_regex(nullptr)
{
    // The definitions give every rule item these sixteen fields.
    if (item.fields.size() < GENERAL_FIELD_COUNT)
        FATAL_ASSERT();

    enabled = item.fields[GENERAL_FIELD_ENABLED].ivalue;
    comment = item.fields[GENERAL_FIELD_COMMENT].text;
    groups = item.fields[GENERAL_FIELD_GROUPS].strlist;
    profiles = item.fields[GENERAL_FIELD_PROFILES].strlist;
    ctimeout = item.fields[GENERAL_FIELD_CTIMEOUT].ivalue;
    timeout = item.fields[GENERAL_FIELD_TIMEOUT].ivalue;
    keeptimeout = item.fields[GENERAL_FIELD_KEEPTIMEOUT].ivalue;
    maxdbuffer = item.fields[GENERAL_FIELD_MAXDBUFFER].uvalue;
    maxubuffer = item.fields[GENERAL_FIELD_MAXUBUFFER].uvalue;
    bufferwait = item.fields[GENERAL_FIELD_BUFFERWAIT].ivalue;
    cportrange = item.fields[GENERAL_FIELD_CPORTRANGE].portrange;
    encodemime = item.fields[GENERAL_FIELD_ENCODEMIME].text;
    compressout = item.fields[GENERAL_FIELD_COMPRESSOUT].ivalue;
    compressin = item.fields[GENERAL_FIELD_COMPRESSIN].ivalue;
    xforwardedfor = item.fields[GENERAL_FIELD_XFORWARDEDFOR].ivalue;
    via = item.fields[GENERAL_FIELD_VIA].ivalue;
    compile();
}

// The compiled pattern is not shared. Each copy compiles its own from encodemime, so the
// destructors of the original and of the copy each free a different object.
General::General(const General &rule)
    : enabled(rule.enabled), comment(rule.comment), groups(rule.groups),
      profiles(rule.profiles), ctimeout(rule.ctimeout), timeout(rule.timeout),
      keeptimeout(rule.keeptimeout), maxdbuffer(rule.maxdbuffer),
      maxubuffer(rule.maxubuffer), bufferwait(rule.bufferwait),
      cportrange(rule.cportrange), encodemime(rule.encodemime),
      compressout(rule.compressout), compressin(rule.compressin),
      xforwardedfor(rule.xforwardedfor), via(rule.via), encodemime_regex(nullptr)
{
    compile();
}

General &General::operator=(const General &rule)
{
    // Assigning a rule to itself returns at once and keeps the pattern that is already compiled.
    if (this == &rule)
        return *this;
    // The old pattern is freed before encodemime is overwritten, so it is not leaked when
    // compile() makes the new one.
    release();
    enabled = rule.enabled;
    comment = rule.comment;
    groups = rule.groups;
    profiles = rule.profiles;
    ctimeout = rule.ctimeout;
    timeout = rule.timeout;
    keeptimeout = rule.keeptimeout;
    maxdbuffer = rule.maxdbuffer;
    maxubuffer = rule.maxubuffer;
    bufferwait = rule.bufferwait;
    cportrange = rule.cportrange;
    encodemime = rule.encodemime;
    compressout = rule.compressout;
    compressin = rule.compressin;
    xforwardedfor = rule.xforwardedfor;
    via = rule.via;
    compile();
    return *this;
}

General::~General()
{
    release();
}

// An empty pattern is not compiled; one that does not compile is logged by
// reg_compile and stays null, so no body is held for compression.
void General::compile()
{
    // REGEXP_ICASE makes the MIME match ignore case. An empty encodemime leaves the pointer null,
    // so encodemime_check answers 0 for that rule.
    encodemime_regex = encodemime.empty() ? nullptr : reg_compile(encodemime.c_str(), REGEXP_ICASE);
}

void General::release()
{
    if (encodemime_regex != nullptr)
        reg_free(encodemime_regex);
    encodemime_regex = nullptr;
}

int General::applies(CONNECTION_T *connection) const
{
    // This empty list stands for the dirlist and profiles when the connection is null, so
    // profile_find is still given a list to check.
    static const StringList none;

    // A disabled rule never applies. update() still keeps it in the list, and find() passes over
    // it.
    if (enabled == 0)
        return 0;
    if (!profile_find(connection != nullptr ? connection->dirlist : none, groups))
        return 0;
    return profile_find(connection != nullptr ? connection->profiles : none, profiles);
}

// general_prepare() runs first, so the Section base is built from the built-in definition when no
// document is loaded. update() then fills the rules and the cached line length.
GeneralSection::GeneralSection() : Section(general_prepare(), SECTION_RWLOCK)
{
    // The borrowed definition is dropped once the base constructor is done with it, so sectionxml
    // is again null for whatever loads the real document.
    if (general_builtin) {
        sectionxml.reset();
        general_builtin = false;
    }
    update();
}

// Called with the write lock held (or before the section is shared).
// Disabled items stay in the list; find() skips them.
void GeneralSection::update()
{
    // Rules are rebuilt in item order, and find() returns the first rule that applies, so that
    // order decides which rule wins.
    rules.clear();
    if (!subsections.empty()) {
        for (const Item &item : subsections[0].items)
            rules.emplace_back(item);
    }
    // The line length is cached in an atomic so linelength_get needs no lock. A value given to
    // linelength_set lasts until the next update() puts the option's value back.
    linelength.store(options[GENERAL_OPTION_LINELENGTH].ivalue, std::memory_order_relaxed);
}

int GeneralSection::option_int(int position)
{
    // The option is read atomically and without the lock, as poolsize_get and pooltimeout_get rely
    // on.
    return atomic_read(&options[position].ivalue);
}

int GeneralSection::linelength_get()
{
    return linelength.load(std::memory_order_relaxed);
}

void GeneralSection::linelength_set(int n)
{
    linelength.store(n, std::memory_order_relaxed);
}

int GeneralSection::poolsize_get()
{
    return option_int(GENERAL_OPTION_POOLSIZE);
}

int GeneralSection::pooltimeout_get()
{
    return option_int(GENERAL_OPTION_POOLTIMEOUT);
}

std::string GeneralSection::hostname_get()
{
    std::string text;

    read_lock();
    text = options[GENERAL_OPTION_HOSTNAME].text;
    unlock();
    return text;
}

std::string GeneralSection::tempdir_get()
{
    std::string text;

    read_lock();
    text = options[GENERAL_OPTION_TEMPDIR].text;
    unlock();
    // The path is made by start_path after the lock is released, so only the copied text is used
    // there.
    return start_path(text);
}

// The section's own enabled flag is not consulted: the rules apply
// whenever they exist.
General *GeneralSection::find(CONNECTION_T *connection)
{
    for (General &rule : rules) {
        if (rule.applies(connection))
            return &rule;
    }
    return nullptr;
}

// This reads the given member of the first rule that applies, under the read lock. For example,
// ctimeout_get with no rule that applies returns GENERAL_CTIMEOUT_DEFAULT, and bufferwait_get
// returns 0.
int GeneralSection::rule_int(CONNECTION_T *connection, int General::*field, int fallback)
{
    int value = fallback;

    read_lock();
    General *rule = find(connection);
    if (rule != nullptr)
        value = rule->*field;
    unlock();
    return value;
}

uint32_t GeneralSection::rule_uint(CONNECTION_T *connection, uint32_t General::*field)
{
    // Unsigned fields have no fallback parameter: with no rule that applies, both buffer limits
    // come back as 0.
    uint32_t value = 0;

    read_lock();
    General *rule = find(connection);
    if (rule != nullptr)
        value = rule->*field;
    unlock();
    return value;
}

int GeneralSection::ctimeout_get(CONNECTION_T *connection)
{
    return rule_int(connection, &General::ctimeout, GENERAL_CTIMEOUT_DEFAULT);
}

int GeneralSection::timeout_get(CONNECTION_T *connection)
{
    int value = rule_int(connection, &General::timeout, GENERAL_TIMEOUT_DEFAULT);

    // The value is also stored in the connection, where general_write_bound_ms later reads it
    // without touching the section.
    if (connection != nullptr)
        connection->timeout = value;
    return value;
}

int GeneralSection::keeptimeout_get(CONNECTION_T *connection)
{
    int value = rule_int(connection, &General::keeptimeout, GENERAL_KEEPTIMEOUT_DEFAULT);

    if (connection != nullptr)
        connection->keeptimeout = value;
    return value;
}

uint32_t GeneralSection::maxdbuffer_get(CONNECTION_T *connection)
{
    return rule_uint(connection, &General::maxdbuffer);
}

uint32_t GeneralSection::maxubuffer_get(CONNECTION_T *connection)
{
    return rule_uint(connection, &General::maxubuffer);
}

int GeneralSection::bufferwait_get(CONNECTION_T *connection)
{
    return rule_int(connection, &General::bufferwait, 0);
}

int GeneralSection::cportrange_check(CONNECTION_T *connection, int port)
{
    // With no rule that applies, every port is accepted.
    int result = 1;

    read_lock();
    General *rule = find(connection);
    if (rule != nullptr)
        result = rule->cportrange.has(port);
    unlock();
    return result;
}

int GeneralSection::encodemime_check(CONNECTION_T *connection, const char *mime)
{
    // The answer is 0 when no rule applies, when the rule has no compiled pattern, or when no MIME
    // type is given.
    int result = 0;

    read_lock();
    General *rule = find(connection);
    // reg_exec: 0 is a match.
    if (rule != nullptr && rule->encodemime_regex != nullptr && mime != nullptr)
        result = reg_exec(rule->encodemime_regex, mime) == 0;
    unlock();
    return result;
}

int GeneralSection::compressout_get(CONNECTION_T *connection)
{
    return rule_int(connection, &General::compressout, 0);
}

int GeneralSection::compressin_get(CONNECTION_T *connection)
{
    return rule_int(connection, &General::compressin, 0);
}

int GeneralSection::xforwardedfor_get(CONNECTION_T *connection)
{
    return rule_int(connection, &General::xforwardedfor, 0);
}

int GeneralSection::via_get(CONNECTION_T *connection)
{
    return rule_int(connection, &General::via, 0);
}

// ---------------------------------------------------------------------------
// The getters through general_section

int general_ctimeout(CONNECTION_T *connection)
{
    if (general_section == nullptr)
        return GENERAL_CTIMEOUT_DEFAULT;
    return general_section->ctimeout_get(connection);
}

int general_write_bound_ms(const CONNECTION_T *connection)
{
    // A time-out of 0 or below, or a null connection, falls back to GENERAL_TIMEOUT_DEFAULT before
    // it is handed to poll_ms. For example, a connection with timeout 0 gets the default, and one
    // with 30 gets 30.
    int seconds = connection != nullptr && connection->timeout > 0 ? connection->timeout
                                                                    : GENERAL_TIMEOUT_DEFAULT;
    return poll_ms(seconds);
}

int general_timeout(CONNECTION_T *connection)
{
    // Even without the section, the default is written into the connection, so
    // general_write_bound_ms sees the same value.
    if (general_section != nullptr)
        return general_section->timeout_get(connection);
    if (connection != nullptr)
        connection->timeout = GENERAL_TIMEOUT_DEFAULT;
    return GENERAL_TIMEOUT_DEFAULT;
}

int general_keeptimeout(CONNECTION_T *connection)
{
    if (general_section != nullptr)
        return general_section->keeptimeout_get(connection);
    if (connection != nullptr)
        connection->keeptimeout = GENERAL_KEEPTIMEOUT_DEFAULT;
    return GENERAL_KEEPTIMEOUT_DEFAULT;
}

uint32_t general_maxdbuffer(CONNECTION_T *connection)
{
    return general_section != nullptr ? general_section->maxdbuffer_get(connection) : 0;
}

uint32_t general_maxubuffer(CONNECTION_T *connection)
{
    return general_section != nullptr ? general_section->maxubuffer_get(connection) : 0;
}

int general_bufferwait(CONNECTION_T *connection)
{
    return general_section != nullptr ? general_section->bufferwait_get(connection) : 0;
}

int general_cportrange_check(CONNECTION_T *connection, int port)
{
    // Without the section, no port range is enforced and every port passes.
    return general_section != nullptr ? general_section->cportrange_check(connection, port) : 1;
}

int general_encodemime_check(CONNECTION_T *connection, const char *mime)
{
    return general_section != nullptr ? general_section->encodemime_check(connection, mime) : 0;
}

int general_compressout(CONNECTION_T *connection)
{
    return general_section != nullptr ? general_section->compressout_get(connection) : 0;
}

int general_compressin(CONNECTION_T *connection)
{
    return general_section != nullptr ? general_section->compressin_get(connection) : 0;
}

int general_xforwardedfor(CONNECTION_T *connection)
{
    return general_section != nullptr ? general_section->xforwardedfor_get(connection) : 0;
}

int general_via(CONNECTION_T *connection)
{
    return general_section != nullptr ? general_section->via_get(connection) : 0;
}

std::string proxy_hostname(void)
{
    // A non-empty proxyhost overrides the section's host name option. With neither of them, the
    // name is the empty string.
    if (proxyhost[0] != '\0')
        return proxyhost;
    return general_section != nullptr ? general_section->hostname_get() : "";
}
