// The MIME filter (see mime.h).
#include "mime.h"

#include "connection.h"
#include "filter.h"
#include "interface.h"
#include "log.h"
#include "refusal.h"
#include "regexp.h"

// Null until set; mime_check_and_block() and mime_show() test it before every use, so the filter
// can run with no section at all.
MimeSection *mime_section = nullptr;

// Item field positions of a MIME filter rule.
enum {
    // Each value is the index passed to filter_item_field() in the Mime(const Item &) constructor,
    // so a rule item's fields must come in this order.
    MIME_FIELD_ENABLED = 0,
    MIME_FIELD_COMMENT = 1,
    MIME_FIELD_GROUPS = 2,
    MIME_FIELD_PROFILES = 3,
    MIME_FIELD_HOST = 4,
    MIME_FIELD_PATH = 5,
    MIME_FIELD_MIME = 6,
    MIME_FIELD_PAGE = 7,
};

// update() checks the subsection count before indexing, so a section with fewer subsections gives
// empty lists rather than reading past the end.
enum { MIME_SUBSECTION_ALLOW = 0, MIME_SUBSECTION_DENY = 1 };

// The reply's Content-Type as received, or null.
static const char *mime_content_type(const CONNECTION_T *connection)
{
    // A missing connection or response gives null, which matches() treats like a reply without a
    // Content-Type.
    const HEADER *response = connection != nullptr ? connection->response : nullptr;
    return response != nullptr ? response->content_type : nullptr;
}

Mime::Mime() = default;

// Keeps the address of the item, not a copy; check_show() later reads it through rule->item.
Mime::Mime(const Item &item) : item(&item)
{
    enabled = filter_item_field(item, MIME_FIELD_ENABLED).ivalue;
    comment = filter_item_field(item, MIME_FIELD_COMMENT).text;
    groups = filter_item_field(item, MIME_FIELD_GROUPS).strlist;
    profiles = filter_item_field(item, MIME_FIELD_PROFILES).strlist;
    host = filter_item_field(item, MIME_FIELD_HOST).text;
    path = filter_item_field(item, MIME_FIELD_PATH).text;
    mime = filter_item_field(item, MIME_FIELD_MIME).text;
    page = filter_item_field(item, MIME_FIELD_PAGE).text;
    compile();
}

// The copy compiles its own patterns rather than sharing the source's pointers, so each destructor
// frees only what its own compile() made.
Mime::Mime(const Mime &rule)
    : item(rule.item), enabled(rule.enabled), comment(rule.comment), groups(rule.groups),
      profiles(rule.profiles), host(rule.host), path(rule.path), mime(rule.mime), page(rule.page)
{
    compile();
}

Mime &Mime::operator=(const Mime &rule)
{
    if (this == &rule)
        return *this;
    // Frees the old patterns first; compile() then overwrites the three pointers, and without this
    // step the old ones would never be freed.
    release();
    item = rule.item;
    enabled = rule.enabled;
    comment = rule.comment;
    groups = rule.groups;
    profiles = rule.profiles;
    host = rule.host;
    path = rule.path;
    mime = rule.mime;
    page = rule.page;
    compile();
    return *this;
}

Mime::~Mime()
{
    release();
}

// Empty texts give no test; one that does not compile is logged by
// reg_compile and gives no test either.
void Mime::compile()
{
    // Patterns are case-insensitive, so a pattern such as "image/.*" also matches "IMAGE/PNG".
    mime_regex = mime.empty() ? nullptr : reg_compile(mime.c_str(), REGEXP_ICASE);
    host_regex = host.empty() ? nullptr : reg_compile(host.c_str(), REGEXP_ICASE);
    path_regex = path.empty() ? nullptr : reg_compile(path.c_str(), REGEXP_ICASE);
}

void Mime::release()
{
    // Setting each pointer back to null lets release() run twice, as operator= and then the
    // destructor do, without freeing a pattern again.
    for (regexp_t **regex : { &mime_regex, &host_regex, &path_regex }) {
        if (*regex != nullptr)
            reg_free(*regex);
        *regex = nullptr;
    }
}

// Tests run in order and stop at the first failure; reg_exec() returning 0 counts as a match. A
// rule whose host, path and MIME texts are all empty matches any reply that passes
// filter_rule_applies().
bool Mime::matches(const CONNECTION_T *connection, int forms) const
{
    if (!filter_rule_applies(connection, enabled, groups, profiles))
        return false;
    if (host_regex != nullptr && reg_exec(host_regex, filter_request_host(connection)) != 0)
        return false;
    if (path_regex != nullptr && !filter_path_fits(path_regex, connection, forms))
        return false;
    // With no MIME pattern the rule matches even a reply without a Content-Type.
    if (mime_regex == nullptr)
        return true;
    const char *type = mime_content_type(connection);
    return type != nullptr && reg_exec(mime_regex, type) == 0;
}

bool mime_check_and_block(CONNECTION_T *connection)
{
    if (mime_section == nullptr)
        return true;
    return mime_section->check_and_block(connection);
}

void mime_show(CONNECTION_T *connection)
{
    if (mime_section != nullptr)
        mime_section->check_show(connection);
}

MimeSection::MimeSection() : Section("mime-filtering", SECTION_RWLOCK)
{
}

void MimeSection::update()
{
    // The lists are cleared first so that rules from an earlier load do not stay. Each rule
    // rebuilt from an item compiles its patterns again.
    allow.clear();
    deny.clear();
    if (subsections.size() > MIME_SUBSECTION_ALLOW) {
        for (const Item &item : subsections[MIME_SUBSECTION_ALLOW].items)
            allow.emplace_back(item);
    }
    if (subsections.size() > MIME_SUBSECTION_DENY) {
        for (const Item &item : subsections[MIME_SUBSECTION_DENY].items)
            deny.emplace_back(item);
    }
}

int MimeSection::enabled_get() const
{
    return filter_option_int(*this, MIME_OPTION_ENABLED, 0);
}

int MimeSection::policy_get() const
{
    return filter_option_int(*this, MIME_OPTION_POLICY, 0);
}

std::string MimeSection::page_get() const
{
    return filter_option_text(*this, MIME_OPTION_PAGE, MIME_PAGE_DEFAULT);
}

const Mime *MimeSection::check(CONNECTION_T *connection)
{
    // With the enabled option at its default of 0, or with the MIME bypass bit set, no rule
    // refuses.
    if (enabled_get() == 0 || (connection->bypass & BYPASS_MIMEFILTER))
        return nullptr;
    // The first test matches paths in the normal form only and the second in either form; which
    // list is consulted is left to filter_decide_sides() and the policy.
    return filter_decide_sides(
        policy_get(), allow, deny, default_rule,
        [&](const Mime &rule) { return rule.matches(connection, FILTER_PATH_NORMAL); },
        [&](const Mime &rule) { return rule.matches(connection, FILTER_PATH_EITHER); },
        [](const Mime &) {});
}

bool MimeSection::check_and_block(CONNECTION_T *connection)
{
    // The lock is held until the page is sent because rule points into allow or deny, which
    // update() rebuilds. Both return paths unlock.
    read_lock();
    const Mime *rule = check(connection);
    if (rule == nullptr) {
        unlock();
        return true;
    }
    const char *type = mime_content_type(connection);
    const char *shown = type != nullptr ? type : "(none)";

    putlog(LOG_MIME, "blocked: mime-type %s from %s%s", shown, filter_request_host(connection),
           filter_request_path(connection));
    connection->variables.erase("MIME");
    refusal_filter_set(connection, "MiMe Filter", shown);
    // The page variable reads "(UNKNOWN)" when there is no Content-Type, while the log and the
    // refusal reason show "(none)".
    connection->variables["MIME"] = type != nullptr ? type : "(UNKNOWN)";
    putlog(LOG_MIME, "blocked: [IP: %s] %s", connection_ip(connection), shown);
    // The rule's own page wins over the section option, whose default is "blocked".
    std::string page = !rule->page.empty() ? rule->page : page_get();
    // The client gets the page with status 200, while 403 is the status logged.
    refusal_send(connection, { .page = page.c_str(), .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "mime-filter", .reason = shown,
                               .flags = REFUSAL_SELF | REFUSAL_NO_RECORDS });
    unlock();
    return false;
}

void MimeSection::check_show(CONNECTION_T *connection)
{
    read_lock();
    const Mime *rule = check(connection);
    // When no rule refuses, a null item is passed and the match flag is false.
    interface_rule_page(connection, "MIME filter match for ", rule == nullptr ? nullptr : rule->item,
                        rule != nullptr, true);
    unlock();
}
