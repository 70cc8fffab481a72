// The keyword filter: scores held response bodies by keyword rules and
// refuses a body whose non-zero score reaches the threshold. Its
// callbacks: keyword_buffcheck (stage 4) asks for the body to be held,
// keyword_respcheck (stage 2) scores and refuses, keyword_prerespmod
// (hook 1) answers the "score" URL command.
//
// KeywordSection is made once by system construction as the 18th built-in
// section and stored in keyword_section; never freed. Its rule list is
// rebuilt by update() under the write lock; check_match and check each
// take the read lock for one walk, check_and_block once more for the
// refusal. Bodies belong to the calling worker.
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
struct regexp_t;
class Filebuf;

// Option positions and defaults of "keywords-filtering".
enum {
    KEYWORD_OPTION_ENABLED = 0,
    KEYWORD_OPTION_THRESHOLD = 1,
    KEYWORD_OPTION_PAGE = 2,
};
#define KEYWORD_THRESHOLD_DEFAULT 0
#define KEYWORD_PAGE_DEFAULT "blocked"

// One rule, built from an item by field position. Owns its compiled
// patterns; a copy compiles its own.
class Keyword {
public:
    explicit Keyword(const Item &item);
    Keyword(const Keyword &rule);
    Keyword &operator=(const Keyword &rule);
    ~Keyword();

    // Head test and the MIME pattern against the reply's Content-Type
    // ("" when the reply has none); with no reply yet the MIME pattern is
    // not tested (the rule may apply).
    bool applies(const CONNECTION_T *connection) const;

    int enabled;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string mime;
    std::string keyword;
    int score;
    regexp_t *mime_regex = nullptr;     // null: every content type
    regexp_t *keyword_regex = nullptr;  // null: counts without the body

private:
    void compile();
    void release();
};

typedef std::list<Keyword> KeywordList;

class KeywordSection : public Section {
public:
    // Builds "keywords-filtering"; registers keyword_respcheck (stage 2),
    // keyword_buffcheck (stage 4) and keyword_prerespmod (hook 1).
    KeywordSection();
    void update() override;

    // 1 when some applying rule with a keyword pattern needs the body held.
    int check_match(CONNECTION_T *connection);
    // The body's score (body may be null). The whole body is searched,
    // whatever bytes it holds; it is not changed.
    int check(CONNECTION_T *connection, Filebuf *body);
    // 1 = refused and the page sent (the caller writes the records), 0 =
    // the body may pass. A body in a coding the proxy cannot read is
    // refused when a rule would have searched it.
    int check_and_block(CONNECTION_T *connection, Filebuf *body);

    // Option getters; the caller holds the lock.
    int enabled_get() const;
    int threshold_get() const;
    std::string page_get() const;

private:
    int refuse_unreadable(CONNECTION_T *connection);

    KeywordList rules;       // guarded by the section lock
};

extern KeywordSection *keyword_section;

int keyword_respcheck(CONNECTION_T *connection, Filebuf *buffer);
int keyword_buffcheck(CONNECTION_T *connection, Filebuf *buffer);
// 1 when it sent the "score" page itself.
int keyword_prerespmod(void *first, void *second);
