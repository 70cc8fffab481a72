// The cookie value, the cookie filter and the "cookies" page (see
// cookies.h).
#include "cookies.h"

#include <strings.h>

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "regexp.h"

// Null at start; it holds the cookie-filter section once one is made and stored here.
CookieSection *cookie_section = nullptr;

// ---------------------------------------------------------------------------
// CookieHeader

// Characters skipped at the start of every part.
#define COOKIE_PART_SKIP " \t$"

// The size test comes first, so a name that merely begins with the attribute fails ("paths" is not
// "path"); strncasecmp then compares exactly that many bytes, which is needed because the view is
// not zero-terminated.
static bool cookie_name_is(std::string_view name, const char *attribute)
{
    size_t length = strlen(attribute);
    return name.size() == length && strncasecmp(name.data(), attribute, length) == 0;
}

// The value's leading decimal number (after blanks), saturated at the
// 32-bit maximum; 0 when it has none.
static uint32_t cookie_version_read(std::string_view value)
{
    // Examples: "  12abc" gives 12, "x" gives 0, and "99999999999" gives 4294967295 once the tenth
    // digit passes the limit. The value is at most UINT32_MAX before each step, so multiplying by
    // ten and adding a digit fits in 64 bits.
    size_t at = value.find_first_not_of(" \t");
    uint64_t version = 0;

    if (at == std::string_view::npos)
        return 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; at++) {
        version = version * 10 + (uint64_t) (value[at] - '0');
        if (version > UINT32_MAX)
            return UINT32_MAX;
    }
    return (uint32_t) version;
}

// Reads an expiry in either format, from the start of the value (text
// after the date is ignored). false when neither matches.
static bool cookie_expiry_read(const std::string &value, struct tm *expires)
{
    // COOKIE_EXPIRES_FORMAT is tried before COOKIE_EXPIRES_FORMAT2. Each try starts from a zeroed
    // tm, so fields left by a failed try never reach *expires.
    for (const char *format : { COOKIE_EXPIRES_FORMAT, COOKIE_EXPIRES_FORMAT2 }) {
        struct tm read = {};
        if (strptime(value.c_str(), format, &read) == nullptr)
            continue;
        *expires = read;
        return true;
    }
    return false;
}

// One part of the text, between two ";".
static void cookie_part_parse(CookieHeader *cookie, std::string_view part)
{
    // Leading blanks, tabs and "$" are dropped, so "$Path=/a" is read as the path attribute; a
    // part made only of these characters adds nothing.
    size_t start = part.find_first_not_of(COOKIE_PART_SKIP);
    if (start == std::string_view::npos)
        return;
    part.remove_prefix(start);

    size_t equals = part.find('=');
    // A part without "=" becomes a flag pair, which Build() writes as the bare name.
    if (equals == std::string_view::npos) {
        cookie->pairs.push_back({ std::string(part), "", true });
        return;
    }
    std::string_view name = part.substr(0, equals);
    std::string value(part.substr(equals + 1));
    // "name=" is always kept as an ordinary pair with an empty value, even when the name is
    // domain, path, version or expires.
    if (value.empty()) {
        cookie->pairs.push_back({ std::string(name), "", false });
        return;
    }
    // Names are matched ignoring case but not trimmed, so "path =/a" is an ordinary pair. A later
    // domain, path or version overwrites an earlier one, while repeated pairs are all kept. The
    // version text is kept so that Build() can echo it as received.
    if (cookie_name_is(name, "version")) {
        cookie->version = cookie_version_read(value);
        cookie->version_text = value;
    } else if (cookie_name_is(name, "domain")) {
        cookie->domain = value;
    } else if (cookie_name_is(name, "path")) {
        cookie->path = value;
    } else if (!cookie_name_is(name, "expires")) {
        cookie->pairs.push_back({ std::string(name), value, false });
    } else if (cookie_expiry_read(value, &cookie->expires)) {
        cookie->expires_set = 1;
    } else {
        putlog(LOG_WARNING, "failed to parse cookie expiry time: %s", value.c_str());
        cookie->pairs.push_back({ std::string(name), value, false });
    }
}

CookieHeader::CookieHeader() : expires_set(0), version(0), expires()
{
}

CookieHeader::CookieHeader(const std::string &text) : CookieHeader()
{
    Parse(text);
}

// Only the version and the expiry flag are reset. The pairs, domain, path and expires keep what
// they held, and the parts of this text add to pairs.
void CookieHeader::Parse(const std::string &text)
{
    std::string_view rest(text);

    version = 0;
    version_text.clear();
    expires_set = 0;
    // Example: "a=1;;b" gives the pair a=1, an empty part that adds nothing, and the flag b. A
    // trailing ";" leaves rest empty, which ends the loop.
    while (!rest.empty()) {
        size_t end = rest.find(';');
        cookie_part_parse(this, rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

// Pairs come first, joined by "; ", then domain, path, expires and version in that order. Pairs
// a=1 and the flag secure with path "/x" give "a=1; secure; path=/x". With no pairs the result is
// "" even when attributes are set.
std::string CookieHeader::Build() const
{
    std::string text;

    if (pairs.empty())
        return text;
    for (const CookiePair &pair : pairs) {
        if (&pair != &pairs.front())
            text += "; ";
        text += pair.name;
        if (pair.flag)
            continue;
        text += '=';
        text += pair.value;
    }
    if (!domain.empty())
        text += "; domain=" + domain;
    if (!path.empty())
        text += "; path=" + path;
    if (expires_set) {
        char date[128];
        // strftime returns the number of bytes written, or 0 when the date would not fit in 128
        // bytes.
        size_t length = strftime(date, sizeof(date), COOKIE_EXPIRES_FORMAT, &expires);
        text += "; expires=";
        text.append(date, length);
    }
    // The received version text is written in preference to the number; the number is written only
    // when there is no text and it is not 0.
    if (!version_text.empty())
        text += "; version=" + version_text;
    else if (version != 0)
        text += "; version=" + std::to_string(version);
    return text;
}

// Returns 1 when there is no expiry or the expiry is not earlier than now. Returns 0 when the
// expiry has passed or mktime cannot convert it. The expiry is taken as local time, and tm_isdst
// -1 lets mktime decide daylight saving.
int CookieHeader::Expired() const
{
    if (!expires_set)
        return 1;
    struct tm local = expires;
    local.tm_isdst = -1;
    time_t when = mktime(&local);
    return when != (time_t) -1 && when >= time(nullptr) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Cookie: one rule

// Item field positions of a cookie filter rule.
enum {
    // Positions of a rule item's fields, as read by filter_item_field in the item constructor.
    COOKIE_FIELD_ENABLED = 0,
    COOKIE_FIELD_COMMENT = 1,
    COOKIE_FIELD_GROUPS = 2,
    COOKIE_FIELD_PROFILES = 3,
    COOKIE_FIELD_YEARS = 4,
    COOKIE_FIELD_MONTHS = 5,
    COOKIE_FIELD_DAYS = 6,
    COOKIE_FIELD_WEEKDAYS = 7,
    COOKIE_FIELD_HOURS = 8,
    COOKIE_FIELD_MINUTES = 9,
    COOKIE_FIELD_DOMAIN = 10,
    COOKIE_FIELD_PATH = 11,
    COOKIE_FIELD_DIRECTION = 12,
    COOKIE_FIELD_TIMEMODE = 13,
};

// Indices into the section's subsections that update() reads the allow and deny rules from.
enum { COOKIE_SUBSECTION_ALLOW = 0, COOKIE_SUBSECTION_DENY = 1 };

// Only start is tested by time_matches(), so a rule counts as timeless when start has no part set.
static bool cookie_bounds_empty(const tm_partial &bound)
{
    return !bound.has_year && !bound.has_month && !bound.has_mday && !bound.has_wday &&
           !bound.has_hour && !bound.has_min;
}

Cookie::Cookie() : start(), end()
{
}

// Each time field fills its part of both start and end. Years are stored minus 1900, the struct tm
// offset, while the other parts are stored unchanged.
Cookie::Cookie(const Item &item) : start(), end()
{
    enabled = filter_item_field(item, COOKIE_FIELD_ENABLED).ivalue;
    comment = filter_item_field(item, COOKIE_FIELD_COMMENT).text;
    groups = filter_item_field(item, COOKIE_FIELD_GROUPS).strlist;
    profiles = filter_item_field(item, COOKIE_FIELD_PROFILES).strlist;
    tm_partial_bound(filter_item_field(item, COOKIE_FIELD_YEARS), &tm_partial::has_year,
                 &tm_partial::year, 1900, start, end);
    tm_partial_bound(filter_item_field(item, COOKIE_FIELD_MONTHS), &tm_partial::has_month,
                 &tm_partial::month, 0, start, end);
    tm_partial_bound(filter_item_field(item, COOKIE_FIELD_DAYS), &tm_partial::has_mday,
                 &tm_partial::mday, 0, start, end);
    tm_partial_bound(filter_item_field(item, COOKIE_FIELD_WEEKDAYS), &tm_partial::has_wday,
                 &tm_partial::wday, 0, start, end);
    tm_partial_bound(filter_item_field(item, COOKIE_FIELD_HOURS), &tm_partial::has_hour,
                 &tm_partial::hour, 0, start, end);
    tm_partial_bound(filter_item_field(item, COOKIE_FIELD_MINUTES), &tm_partial::has_min,
                 &tm_partial::min, 0, start, end);
    domain = filter_item_field(item, COOKIE_FIELD_DOMAIN).text;
    path = filter_item_field(item, COOKIE_FIELD_PATH).text;
    direction = filter_item_field(item, COOKIE_FIELD_DIRECTION).ivalue;
    timemode = filter_item_field(item, COOKIE_FIELD_TIMEMODE).ivalue;
    compile();
}

// The compiled patterns are never shared: each copy compiles its own, so each destructor frees
// only what its object made.
Cookie::Cookie(const Cookie &rule)
    : enabled(rule.enabled), comment(rule.comment), groups(rule.groups), profiles(rule.profiles),
      domain(rule.domain), path(rule.path), direction(rule.direction), timemode(rule.timemode),
      start(rule.start), end(rule.end)
{
    compile();
}

// The old patterns are released before compile() replaces them, so they are not lost.
Cookie &Cookie::operator=(const Cookie &rule)
{
    if (this == &rule)
        return *this;
    release();
    enabled = rule.enabled;
    comment = rule.comment;
    groups = rule.groups;
    profiles = rule.profiles;
    domain = rule.domain;
    path = rule.path;
    direction = rule.direction;
    timemode = rule.timemode;
    start = rule.start;
    end = rule.end;
    compile();
    return *this;
}

Cookie::~Cookie()
{
    release();
}

// Empty texts give no test; one that does not compile is logged by
// reg_compile and gives no test either.
void Cookie::compile()
{
    domain_regex = domain.empty() ? nullptr : reg_compile(domain.c_str(), REGEXP_ICASE);
    path_regex = path.empty() ? nullptr : reg_compile(path.c_str(), REGEXP_ICASE);
}

void Cookie::release()
{
    // Each pointer is set to null after freeing, so a later release() or the destructor frees
    // nothing twice.
    for (regexp_t **regex : { &domain_regex, &path_regex }) {
        if (*regex != nullptr)
            reg_free(*regex);
        *regex = nullptr;
    }
}

// A rule without time parts passes every cookie; one with time parts fails
// a cookie without a readable expiry.
bool Cookie::time_matches(const CookieHeader &cookie) const
{
    if (cookie_bounds_empty(start))
        return true;
    if (!cookie.expires_set)
        return false;
    // timemode 0 tests the expiry with in_absolutetimerange; any other value uses in_alltimerange.
    if (timemode == 0)
        return in_absolutetimerange(cookie.expires, start, end) != 0;
    return in_alltimerange(cookie.expires, start, end) != 0;
}

bool Cookie::matches(const CONNECTION_T *connection, int cookie_direction,
                     const CookieHeader &cookie) const
{
    // Direction and rule applicability (enabled, groups, profiles) are checked for every cookie.
    // Only a cookie in the server direction is also tested on expiry, domain and path, where
    // reg_exec returning 0 means a match. An empty cookie domain or path is still run through the
    // pattern.
    if (direction != COOKIE_DIRECTION_BOTH && direction != cookie_direction)
        return false;
    if (!filter_rule_applies(connection, enabled, groups, profiles))
        return false;
    if (cookie_direction != COOKIE_DIRECTION_SERVER)
        return true;
    if (!time_matches(cookie))
        return false;
    if (domain_regex != nullptr && reg_exec(domain_regex, cookie.domain.c_str()) != 0)
        return false;
    return path_regex == nullptr || reg_exec(path_regex, cookie.path.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// CookieSection

CookieSection::CookieSection() : Section("cookies-filtering", SECTION_RWLOCK)
{
}

// Both lists are rebuilt from scratch: subsection 0 gives allow and subsection 1 gives deny. A
// missing subsection leaves its list empty. Each rule compiles its patterns as it is built.
void CookieSection::update()
{
    allow.clear();
    deny.clear();
    if (subsections.size() > COOKIE_SUBSECTION_ALLOW) {
        for (const Item &item : subsections[COOKIE_SUBSECTION_ALLOW].items)
            allow.emplace_back(item);
    }
    if (subsections.size() > COOKIE_SUBSECTION_DENY) {
        for (const Item &item : subsections[COOKIE_SUBSECTION_DENY].items)
            deny.emplace_back(item);
    }
}

// Reads the section's option, 0 when it is unset.
int CookieSection::enabled_get() const
{
    return filter_option_int(*this, COOKIE_OPTION_ENABLED, 0);
}

int CookieSection::policy_get() const
{
    return filter_option_int(*this, COOKIE_OPTION_POLICY, 0);
}

// A cookie filter bypass returns true without taking the lock, and a null connection skips the
// bypass test. filter_decide returns the rule that drops the cookie, or null. The result is only
// compared with null after unlock(), never dereferenced.
bool CookieSection::check(int direction, CONNECTION_T *connection, CookieHeader *cookie)
{
    assert(cookie != nullptr);
    if (connection != nullptr && (connection->bypass & BYPASS_COOKIEFILTER))
        return true;
    read_lock();
    const Cookie *dropping = nullptr;
    if (enabled_get() != 0) {
        dropping = filter_decide(policy_get(), allow, deny, default_rule, [&](const Cookie &rule) {
            return rule.matches(connection, direction, *cookie);
        });
    }
    unlock();
    return dropping == nullptr;
}

// ---------------------------------------------------------------------------
// The "cookies" page

// string_to_html's mode for the cells: line feeds become "<br>" and long
// lines wrap.
#define COOKIE_PAGE_HTML 1

static void cookies_page_add(Filebuf *page, const char *text)
{
    page->Add(text, strlen(text));
}

// Appends text made safe for HTML with string_to_html's flags.
static void cookies_page_add_html(Filebuf *page, const std::string &text, int flags)
{
    // The converted copy is freed after it is appended; a null conversion appends nothing.
    char *html = string_to_html(text.c_str(), flags);
    if (html == nullptr)
        return;
    cookies_page_add(page, html);
    free(html);
}

// One row of two cells: a label of this file, and a value from the header.
static void cookies_page_row(Filebuf *page, const std::string &label, const std::string &value)
{
    cookies_page_add(page, "<tr><td>");
    cookies_page_add_html(page, label, COOKIE_PAGE_HTML);
    cookies_page_add(page, "</td><td>");
    cookies_page_add_html(page, value, COOKIE_PAGE_HTML);
    cookies_page_add(page, "</td></tr>\n");
}

// The box of one cookie line; a received cookie also shows its expiry,
// domain and path.
static void cookies_page_box(Filebuf *page, const char *head, const std::string &value,
                             bool received)
{
    // Cookie lines sent by the client show only their pairs, even when "$Path" or "$Domain" set
    // the path or domain.
    CookieHeader cookie(value);

    cookies_page_add(page, "<tr><td align=\"center\"><table class=\"dialog\">\n");
    page->Addf("<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">%s</td></tr>\n", head);
    if (received && cookie.expires_set) {
        char date[128];
        size_t length = strftime(date, sizeof(date), COOKIE_EXPIRES_FORMAT, &cookie.expires);
        cookies_page_row(page, "Expires", std::string(date, length));
    }
    if (received && !cookie.domain.empty())
        cookies_page_row(page, "Domain", cookie.domain);
    if (received && !cookie.path.empty())
        cookies_page_row(page, "Path", cookie.path);
    for (const CookiePair &pair : cookie.pairs)
        cookies_page_row(page, pair.name, pair.value);
    cookies_page_add(page, "</table></td></tr> <tr><td><br></td></tr>\n");
}

// A box for every line of header named exactly name or second.
static void cookies_page_boxes(Filebuf *page, const HEADER *header, const char *name,
                               const char *second, const char *head, bool received)
{
    // A null header, such as a response not yet read, adds no boxes. Header names are compared
    // exactly, so letter case counts.
    if (header == nullptr)
        return;
    for (const HTTP_HEADER &line : header->lines) {
        if (line.name != name && line.name != second)
            continue;
        cookies_page_box(page, head, line.value, received);
    }
}

// The title holds the request's host followed by its path, escaped without line breaks. Sent
// cookies come from the request's Cookie and Cookie2 lines, received cookies from the response's
// Set-Cookie and Set-Cookie2 lines.
void interface_cookies_show(CONNECTION_T *connection)
{
    Filebuf page;

    assert(connection != nullptr);
    cookies_page_add(&page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                            "<html><head><title>Cookies for ");
    cookies_page_add_html(&page, std::string(filter_request_host(connection)) +
                                     filter_request_path(connection), 0);
    cookies_page_add(&page, "</title></head><body>\n");
    interface_stylesheet(connection, &page);
    cookies_page_add(&page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n");
    cookies_page_boxes(&page, connection->request, "Cookie", "Cookie2", "Sent cookie", false);
    cookies_page_boxes(&page, connection->response, "Set-Cookie", "Set-Cookie2", "Received cookie",
                       true);
    cookies_page_add(&page, "</table></body></html>\n");
    interface_send_response(connection, &page);
}
