// The redirect rules (see redirect.h).
#include "redirect.h"

#include <cstdio>
#include <cstring>

#include "connection.h"
#include "filter.h"
#include "header.h"
#include "headerio.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "refusal.h"
#include "regexp.h"
#include "urlcommand.h"

// Stays null until a section is set up; redirect_apply then returns 0 without looking at the
// connection.
RedirectSection *redirect_section = nullptr;

// Item field positions of a rule.
enum {
    // Positions of a rule's fields within its item, in the order the constructor reads them
    // through filter_item_field.
    REDIRECT_FIELD_ENABLED = 0,
    REDIRECT_FIELD_COMMENT = 1,
    REDIRECT_FIELD_GROUPS = 2,
    REDIRECT_FIELD_PROFILES = 3,
    REDIRECT_FIELD_PATTERN = 4,
    REDIRECT_FIELD_REPLACEMENT = 5,
    REDIRECT_FIELD_PORT = 6,
    REDIRECT_FIELD_SEND302 = 7,
    REDIRECT_FIELD_CONVERSION = 8,
    REDIRECT_FIELD_APPLYTO = 9,
};

// Caseless, multi-line, dot-all, extended.
#define REDIRECT_PATTERN_OPTIONS \
    (REGEXP_SUB_CASELESS | REGEXP_SUB_MULTILINE | REGEXP_SUB_DOTALL | REGEXP_SUB_EXTENDED)

// Copies each field out of the item by position and compiles the pattern last, so a rule whose
// pattern is empty or fails to compile still exists but never applies.
Redirect::Redirect(const Item &item)
{
    enabled = filter_item_field(item, REDIRECT_FIELD_ENABLED).ivalue;
    comment = filter_item_field(item, REDIRECT_FIELD_COMMENT).text;
    groups = filter_item_field(item, REDIRECT_FIELD_GROUPS).strlist;
    profiles = filter_item_field(item, REDIRECT_FIELD_PROFILES).strlist;
    pattern = filter_item_field(item, REDIRECT_FIELD_PATTERN).text;
    replacement = filter_item_field(item, REDIRECT_FIELD_REPLACEMENT).text;
    const Field &port_field = filter_item_field(item, REDIRECT_FIELD_PORT);
    // An empty port text gives -1, which redirect_rewrite takes as "keep the request's port"; a
    // text such as "8080" gives its ivalue.
    port = port_field.text.empty() ? -1 : port_field.ivalue;
    send302 = filter_item_field(item, REDIRECT_FIELD_SEND302).ivalue;
    conversion = filter_item_field(item, REDIRECT_FIELD_CONVERSION).ivalue;
    applyto = filter_item_field(item, REDIRECT_FIELD_APPLYTO).ivalue;
    compile();
}

// The compiled pattern is not shared: the copy compiles its own from the pattern text, so each
// rule's destructor frees only the regex it made.
Redirect::Redirect(const Redirect &rule)
    : enabled(rule.enabled), comment(rule.comment), groups(rule.groups), profiles(rule.profiles),
      pattern(rule.pattern), replacement(rule.replacement), port(rule.port),
      send302(rule.send302), conversion(rule.conversion), applyto(rule.applyto)
{
    compile();
}

// Skips the release and recompile when a rule is assigned to itself.
Redirect &Redirect::operator=(const Redirect &rule)
{
    if (this == &rule)
        return *this;
    // The old compiled pattern is freed before the fields change, and compile then builds one from
    // the new pattern.
    release();
    enabled = rule.enabled;
    comment = rule.comment;
    groups = rule.groups;
    profiles = rule.profiles;
    pattern = rule.pattern;
    replacement = rule.replacement;
    port = rule.port;
    send302 = rule.send302;
    conversion = rule.conversion;
    applyto = rule.applyto;
    compile();
    return *this;
}

Redirect::~Redirect()
{
    release();
}

// An empty pattern, or one that does not compile (logged by
// reg_sub_compile), leaves the rule inert.
void Redirect::compile()
{
    regex = pattern.empty() ? nullptr : reg_sub_compile(pattern.c_str(), REDIRECT_PATTERN_OPTIONS);
}

void Redirect::release()
{
    // regex is nulled after freeing, so a later release, from operator= or the destructor, frees
    // nothing twice.
    if (regex != nullptr)
        reg_sub_free(regex);
    regex = nullptr;
}

// Checks enabled, groups and profiles first, then refuses an inert rule, then picks the target by
// applyto; any other applyto value matches neither target.
bool Redirect::applies(const CONNECTION_T *connection, int target) const
{
    if (!filter_rule_applies(connection, enabled, groups, profiles))
        return false;
    if (regex == nullptr)
        return false;
    if (applyto == REDIRECT_APPLY_BOTH)
        return true;
    if (applyto == REDIRECT_APPLY_REQUESTS)
        return target == REDIRECT_TARGET_REQUEST;
    if (applyto == REDIRECT_APPLY_RESPONSES)
        return target == REDIRECT_TARGET_LOCATION;
    return false;
}

// ---------------------------------------------------------------------------
// The new URL.

redirect_url_t redirect_url_split(const std::string &url)
{
    redirect_url_t parts;
    size_t scheme_end = url.find("://");

    parts.host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    parts.path = url.find('/', parts.host_start);
    return parts;
}

// Only the text after the path's first "/" is converted, and encoding is chosen when both bits are
// set. A URL without a path, or a rule with neither bit, comes back unchanged.
std::string redirect_url_convert(const std::string &url, int conversion)
{
    redirect_url_t parts = redirect_url_split(url);
    if (parts.path == std::string::npos)
        return url;
    if ((conversion & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH)) == 0)
        return url;

    const char *rest = url.c_str() + parts.path + 1;
    size_t length = url.size() - parts.path - 1;
    char *converted = (conversion & REDIRECT_ENCODE_PATH) ? url_encode(rest, length)
                                                          : url_decode(rest, length);
    if (converted == nullptr)
        FATAL_ALLOC(3 * length + 1);
    std::string result = url.substr(0, parts.path + 1) + converted;
    free(converted);
    return result;
}

// Space counts too: any byte up to 0x20, or 0x7F, gives 1.
int redirect_has_control(const std::string &text)
{
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F)
            return 1;
    }
    return 0;
}

// Text cut to at most max characters.
static std::string redirect_cut(const std::string &text, size_t max)
{
    return text.size() > max ? text.substr(0, max) : text;
}

// The subject: the Location value, or "scheme://host/path" (no port), or
// the path alone; cut to the buffer.
static std::string redirect_subject(const CONNECTION_T *connection, int target)
{
    // A Location target needs no request. For a request target a missing host leaves the subject
    // as the path alone.
    const HEADER *request = connection->request;

    if (target == REDIRECT_TARGET_LOCATION) {
        const HEADER *response = connection->response;
        const char *location = response != nullptr && response->location != nullptr
                                   ? response->location : "";
        return redirect_cut(location, REDIRECT_TEXT_MAX - 1);
    }
    if (request == nullptr)
        return "";
    const char *path = request->path != nullptr ? request->path : "";
    if (request->host == nullptr)
        return redirect_cut(path, REDIRECT_TEXT_MAX - 1);
    std::string url = std::string(request->scheme != nullptr ? request->scheme : "") + "://" +
                      request->host + path;
    return redirect_cut(url, REDIRECT_TEXT_MAX - 2);
}

// The first applying rule's match of the subject, or null.
static regmatch_sub_t *redirect_match(const RedirectList &rules, const CONNECTION_T *connection,
                                      int target, const std::string &subject,
                                      const Redirect **found)
{
    // Rules are tried in list order and the first applying rule whose regex matches wins. A rule
    // with REDIRECT_DECODE_URL is matched against a decoded copy of the subject, not the subject
    // itself.
    for (const Redirect &rule : rules) {
        if (!rule.applies(connection, target))
            continue;
        regmatch_sub_t *match;
        if (rule.conversion & REDIRECT_DECODE_URL) {
            char *decoded = url_decode(subject.c_str(), subject.size());
            if (decoded == nullptr)
                FATAL_ALLOC(subject.size() + 1);
            match = reg_sub_exec(rule.regex, decoded);
            free(decoded);
        } else {
            match = reg_sub_exec(rule.regex, subject.c_str());
        }
        if (match != nullptr) {
            *found = &rule;
            return match;
        }
    }
    return nullptr;
}

// The Location of a 302: the command labels before the host when the
// request carries URL commands and the new URL names a host.
static std::string redirect_302_location(const CONNECTION_T *connection, const std::string &url)
{
    url_command_t **commands = connection->url_commands;

    if (url.empty() || url[0] == '/' || commands == nullptr || commands[0] == nullptr)
        return redirect_cut(url, REDIRECT_TEXT_MAX - 1);
    char *labels = url_command_create(commands);
    if (labels == nullptr)
        FATAL_ALLOC(1);
    std::string location;
    size_t scheme_end = url.find("://");
    if (scheme_end != std::string::npos)
        location = redirect_cut(url.substr(0, scheme_end) + "://" + labels +
                                    url.substr(scheme_end + 3), REDIRECT_TEXT_MAX - 2);
    else
        location = redirect_cut(labels + url, REDIRECT_TEXT_MAX - 1);
    free(labels);
    return location;
}

// Answers the request with a 302 to url. A body still on the client
// socket would be read as the next request, so the connection then ends.
static void redirect_send_302(CONNECTION_T *connection, const std::string &subject,
                              const std::string &url)
{
    putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s",
           connection_ip(connection), subject.c_str(), url.c_str());
    if (refusal_body_pending(connection))
        connection->keepalive_client = 0;

    // A fresh response, 302 with a zero-length body and the Location, built only for this send and
    // freed after it.
    HEADER *header = header_new();
    header->type = HEADER_RESPONSE;
    header->status = 302;
    header->flags |= HEADER_LENGTH;
    header->content_length = 0;
    header->location = xstrdup(redirect_302_location(connection, url).c_str());
    header_send(header, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_header_free(header);
}

// Rewrites the request's scheme, host, path and port from url.
static void redirect_rewrite(CONNECTION_T *connection, const Redirect &rule,
                             const std::string &subject, const std::string &url)
{
    HEADER *request = connection->request;
    redirect_url_t parts = redirect_url_split(url);
    bool has_path = parts.path != std::string::npos;

    if (parts.host_start > 0)
        header_field_set(&request->scheme, url.substr(0, parts.host_start - 3).c_str());
    if (!has_path || url[0] != '/') {
        size_t end = has_path ? parts.path : url.size();
        header_host_set(request, url.c_str() + parts.host_start, end - parts.host_start);
    }
    header_field_set(&request->path, has_path ? url.c_str() + parts.path : "/");
    header_path_normal_update(request);
    if (rule.port != -1)
        request->port = rule.port;

    // A request still without a host is left as it was apart from its path, and is logged without
    // scheme or host.
    if (request->host == nullptr) {
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", connection_ip(connection),
               subject.c_str(), request->path);
        return;
    }
    request->type = HEADER_PROXY_REQUEST;
    // The URL text follows the rewritten target: it is what a peer proxy
    // is sent, the cache key and the records' URL.
    header_complete(request);
    putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", connection_ip(connection),
           subject.c_str(), request->scheme != nullptr ? request->scheme : "", request->host,
           request->path);
}

// Applies the matching rule; 1 when a 302 went out.
static int redirect_act(CONNECTION_T *connection, const Redirect &rule, int target,
                        const std::string &subject, regmatch_sub_t *match)
{
    // The replacement's references are filled from the match and the connection's variables, then
    // the path conversion runs, and only then is the result checked for control bytes.
    char *built = reg_sub_parse(match, rule.replacement.c_str(), connection->variables.map());
    if (built == nullptr)
        FATAL_ALLOC(rule.replacement.size() + 1);
    std::string url = redirect_url_convert(built, rule.conversion);
    free(built);

    // A control byte (from a decoded subject or path) would split the
    // header it is written into.
    if (redirect_has_control(url)) {
        putlog(LOG_WARNING, "[IP:%s] redirect for %s not applied: control character in new URL",
               connection_ip(connection), subject.c_str());
        return 0;
    }
    // For a Location target only the response's Location is replaced. 0 is returned because
    // nothing went to the client.
    if (target == REDIRECT_TARGET_LOCATION) {
        putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", connection_ip(connection),
               subject.c_str(), url.c_str());
        header_field_set(&connection->response->location, url.c_str());
        return 0;
    }
    // Only a send302 of 1 answers the client; any other value rewrites the request in place and
    // lets it go on.
    if (rule.send302 == 1) {
        redirect_send_302(connection, subject, url);
        return 1;
    }
    redirect_rewrite(connection, rule, subject, url);
    return 0;
}

// ---------------------------------------------------------------------------
// The section.

int redirect_apply(CONNECTION_T *connection, int direction)
{
    if (redirect_section == nullptr)
        return 0;
    return redirect_section->redirect_do(connection, direction);
}

// Named "redirect" and built with a read-write lock, which redirect_do takes for reading.
RedirectSection::RedirectSection() : Section("redirect", SECTION_RWLOCK)
{
}

// Rules are rebuilt from the first subsection's items only, each one compiling its own pattern.
// The list is cleared first, so a section without subsections ends with no rules.
void RedirectSection::update()
{
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

int RedirectSection::enabled_get() const
{
    // When the option is unset the default 0 leaves redirection off.
    return filter_option_int(*this, REDIRECT_OPTION_ENABLED, 0);
}

// The read lock is held from the enabled check through matching and acting, and every return
// releases it first. direction serves as the target: a Location target needs a response carrying a
// Location, and a request target needs a request.
int RedirectSection::redirect_do(CONNECTION_T *connection, int direction)
{
    int result = 0;

    read_lock();
    if ((connection->bypass & BYPASS_REDIRECT) || enabled_get() == 0) {
        unlock();
        return 0;
    }
    if (direction == REDIRECT_TARGET_LOCATION
            ? connection->response == nullptr || connection->response->location == nullptr
            : connection->request == nullptr) {
        unlock();
        return 0;
    }
    std::string subject = redirect_subject(connection, direction);
    const Redirect *rule = nullptr;
    // rule points into rules and stays valid only while the read lock is held; the match is freed
    // once the rule has acted.
    regmatch_sub_t *match = redirect_match(rules, connection, direction, subject, &rule);
    if (match != nullptr) {
        result = redirect_act(connection, *rule, direction, subject, match);
        reg_sub_match_free(match);
    }
    unlock();
    return result;
}
