// The keyword filter (see keyword.h).
#include "keyword.h"

#include <string>

#include "coding.h"
#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "processors.h"
#include "refusal.h"
#include "regexp.h"
#include "urlcommand.h"

// Turns each item of the section's first subsection into a Keyword rule that compiles its own MIME
// and keyword patterns, and scores held response bodies against those rules. keyword_buffcheck
// asks for the body to be held when an applying rule has a keyword pattern. keyword_respcheck
// later calls check_and_block, which first refuses a body in an unreadable coding, then sums the
// scores of the applying rules whose pattern matches or that have none, and refuses when that sum
// is non-zero and at least the threshold. keyword_prerespmod answers the "score" URL command with
// the same sum instead of the object. Every worker reads the rule list under the section's read
// lock.
KeywordSection *keyword_section = nullptr;

// Item field positions of a rule.
enum {
    KEYWORD_FIELD_ENABLED = 0,
    KEYWORD_FIELD_COMMENT = 1,
    KEYWORD_FIELD_GROUPS = 2,
    KEYWORD_FIELD_PROFILES = 3,
    KEYWORD_FIELD_MIME = 4,
    KEYWORD_FIELD_KEYWORD = 5,
    KEYWORD_FIELD_SCORE = 6,
};

// Each field is read by its enum position. compile() runs last, so the patterns are built from the
// texts just stored.
Keyword::Keyword(const Item &item)
{
    enabled = filter_item_field(item, KEYWORD_FIELD_ENABLED).ivalue;
    comment = filter_item_field(item, KEYWORD_FIELD_COMMENT).text;
    groups = filter_item_field(item, KEYWORD_FIELD_GROUPS).strlist;
    profiles = filter_item_field(item, KEYWORD_FIELD_PROFILES).strlist;
    mime = filter_item_field(item, KEYWORD_FIELD_MIME).text;
    keyword = filter_item_field(item, KEYWORD_FIELD_KEYWORD).text;
    score = filter_item_field(item, KEYWORD_FIELD_SCORE).ivalue;
    compile();
}

// The copy compiles patterns of its own instead of sharing the source's pointers. Each rule frees
// only what it compiled, so a shared pointer would be freed twice.
Keyword::Keyword(const Keyword &rule)
    : enabled(rule.enabled), comment(rule.comment), groups(rule.groups), profiles(rule.profiles),
      mime(rule.mime), keyword(rule.keyword), score(rule.score)
{
    compile();
}

Keyword &Keyword::operator=(const Keyword &rule)
{
    // Without this guard, release() would free the source's patterns before they are rebuilt from
    // its texts.
    if (this == &rule)
        return *this;
    release();
    enabled = rule.enabled;
    comment = rule.comment;
    groups = rule.groups;
    profiles = rule.profiles;
    mime = rule.mime;
    keyword = rule.keyword;
    score = rule.score;
    compile();
    return *this;
}

Keyword::~Keyword()
{
    release();
}

// Empty texts give no test; one that does not compile is logged by
// reg_compile and gives no test either.
void Keyword::compile()
{
    // Both patterns ignore case, so a MIME pattern "text/html" also matches a Content-Type of
    // "Text/HTML".
    mime_regex = mime.empty() ? nullptr : reg_compile(mime.c_str(), REGEXP_ICASE);
    keyword_regex = keyword.empty() ? nullptr : reg_compile(keyword.c_str(), REGEXP_ICASE);
}

void Keyword::release()
{
    if (mime_regex != nullptr)
        reg_free(mime_regex);
    if (keyword_regex != nullptr)
        reg_free(keyword_regex);
    mime_regex = nullptr;
    keyword_regex = nullptr;
}

bool Keyword::applies(const CONNECTION_T *connection) const
{
    if (!filter_rule_applies(connection, enabled, groups, profiles))
        return false;
    const HEADER *response = connection != nullptr ? connection->response : nullptr;
    // Before the reply is known, a rule may apply whatever its MIME pattern.
    if (mime_regex == nullptr || response == nullptr)
        return true;
    const char *type = response != nullptr && response->content_type != nullptr
                           ? response->content_type : "";
    // reg_exec gives 0 on a match. For example, a pattern "^text/" accepts "text/plain", and a
    // reply with no Content-Type is tested as "" and fails.
    return reg_exec(mime_regex, type) == 0;
}

// ---------------------------------------------------------------------------
// Callbacks.

int keyword_respcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    if (keyword_section == nullptr)
        return 0;
    return keyword_section->check_and_block(connection, buffer);
}

int keyword_buffcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (keyword_section == nullptr)
        return 0;
    return keyword_section->check_match(connection);
}

int keyword_prerespmod(void *first, void *second)
{
    CONNECTION_T *connection = static_cast<CONNECTION_T *>(first);
    Filebuf *body = static_cast<Filebuf *>(second);

    // Returns 0 when the "score" command is absent, so the request goes on as usual. Returns 1
    // only after score_show has sent the page.
    if (url_command_find(connection->url_commands, "score") == nullptr)
        return 0;
    // With no section the page shows a score of 0.
    int score = keyword_section != nullptr ? keyword_section->check(connection, body) : 0;
    score_show(connection, score);
    return 1;
}

// ---------------------------------------------------------------------------
// The section.

KeywordSection::KeywordSection() : Section("keywords-filtering", SECTION_RWLOCK)
{
    processors.Add(keyword_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(keyword_buffcheck, PROCESSOR_BUFFCHECK);
    hooks.Add(keyword_prerespmod, HOOK_PRERESPMOD);
}

void KeywordSection::update()
{
    // The list is rebuilt from scratch. A section with no subsection leaves it empty, so every
    // check scores 0.
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

int KeywordSection::enabled_get() const
{
    return filter_option_int(*this, KEYWORD_OPTION_ENABLED, 0);
}

int KeywordSection::threshold_get() const
{
    return filter_option_int(*this, KEYWORD_OPTION_THRESHOLD, KEYWORD_THRESHOLD_DEFAULT);
}

std::string KeywordSection::page_get() const
{
    return filter_option_text(*this, KEYWORD_OPTION_PAGE, KEYWORD_PAGE_DEFAULT);
}

int KeywordSection::check_match(CONNECTION_T *connection)
{
    int hold = 0;

    read_lock();
    // Rules are checked only when the filter is on and the connection does not bypass it. The
    // first applying rule that has a keyword pattern is enough to hold the body.
    if (enabled_get() != 0 && (connection->bypass & BYPASS_KEYWORD) == 0) {
        for (const Keyword &rule : rules) {
            if (rule.keyword_regex != nullptr && rule.applies(connection)) {
                hold = 1;
                break;
            }
        }
    }
    unlock();
    return hold;
}

int KeywordSection::check(CONNECTION_T *connection, Filebuf *body)
{
    int total = 0;

    read_lock();
    if (enabled_get() == 0 || (connection->bypass & BYPASS_KEYWORD)) {
        unlock();
        return 0;
    }
    // The whole body is searched, zero bytes and all.
    const char *text = body != nullptr && body->data != nullptr ? body->data : "";
    // A null body or one of size 0 or less is searched as an empty text of length 0.
    size_t size = body != nullptr && body->size > 0 ? static_cast<size_t>(body->size) : 0;
    for (const Keyword &rule : rules) {
        if (!rule.applies(connection))
            continue;
        // reg_exec_length gives non-zero when the pattern does not match, and then the rule adds
        // nothing. A rule with no pattern, or any rule when body is null, adds its score as soon
        // as it applies. Example: applying rules scoring 5 (match), 3 (no match) and 2 (no
        // pattern) total 7.
        if (rule.keyword_regex != nullptr && body != nullptr &&
            reg_exec_length(rule.keyword_regex, text, size) != 0)
            continue;
        total += rule.score;
    }
    unlock();
    return total;
}

// A body still in a coding the proxy cannot read, which some rule would
// have searched: refused with the filter's page.
int KeywordSection::refuse_unreadable(CONNECTION_T *connection)
{
    const HEADER *response = connection->response;
    const char *coding = response != nullptr ? response->content_encoding : nullptr;

    // check_match takes and drops its own read lock, so this test runs before this function takes
    // the lock.
    if (!coding_unreadable(coding) || !check_match(connection))
        return 0;
    refusal_filter_set(connection, "KeyWord Filter", CODING_UNREADABLE_REASON);
    putlog(LOG_KEYWORD, "blocked: [IP: %s] " CODING_UNREADABLE_REASON ": %s",
           connection_ip(connection), coding);
    // The page name is copied under the lock, because refusal_send may run after the options
    // change.
    read_lock();
    std::string page = page_get();
    unlock();
    refusal_send(connection, { .page = page.c_str(), .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "keyword-filter", .reason = CODING_UNREADABLE_REASON,
                               .flags = REFUSAL_SELF | REFUSAL_NO_RECORDS });
    return 1;
}

int KeywordSection::check_and_block(CONNECTION_T *connection, Filebuf *body)
{
    if (refuse_unreadable(connection))
        return 1;
    int total = check(connection, body);
    // A total of 0 always passes, whatever the threshold. With the default threshold of 0, any
    // positive total is refused.
    if (total == 0)
        return 0;

    read_lock();
    int threshold = threshold_get();
    // SCORE and THRESHOLD are stored before the comparison, so they are set even when the body
    // passes.
    connection->variables["THRESHOLD"] = std::to_string(threshold);
    connection->variables["SCORE"] = std::to_string(total);
    if (total < threshold) {
        unlock();
        return 0;
    }
    std::string number = std::to_string(total);
    // For example, a total of 12 against a threshold of 10 gives "score: 12 exceeded threshold:
    // 10". The refusal record gets only the number "12".
    std::string reason = "score: " + number + " exceeded threshold: " + std::to_string(threshold);
    refusal_filter_set(connection, "KeyWord Filter", reason.c_str());
    putlog(LOG_KEYWORD, "blocked: [IP: %s] score:%d threshold:%d", connection_ip(connection),
           total, threshold);
    std::string page = page_get();
    // The client gets the refusal page with status 200, while the log records 403. This send
    // happens while the read lock is still held.
    refusal_send(connection, { .page = page.c_str(), .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "keyword-filter", .reason = number.c_str(),
                               .flags = REFUSAL_SELF | REFUSAL_NO_RECORDS });
    unlock();
    return 1;
}
