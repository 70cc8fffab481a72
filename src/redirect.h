// The redirect rules: rewrite a request's URL, answer it with a 302, or
// rewrite the Location of a server's redirect. The first rule whose
// pattern matches decides.
//
// RedirectSection is made once by system construction as the 17th built-in
// section and stored in redirect_section; never freed. Its rule list is
// rebuilt by update() under the write lock and read under the read lock,
// which redirect_do holds from start to end. The connection's headers
// belong to the calling worker.
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
struct regex_sub_t;

// Option positions of "redirect".
enum { REDIRECT_OPTION_ENABLED = 0 };

// Conversion bits of a rule.
#define REDIRECT_ENCODE_PATH  0x1   // URL-encode the new URL's path
#define REDIRECT_DECODE_URL   0x2   // match the URL-decoded subject
#define REDIRECT_DECODE_PATH  0x4   // URL-decode the new URL's path (without 0x1)

// What a rule applies to.
#define REDIRECT_APPLY_RESPONSES 0  // Location lines only
#define REDIRECT_APPLY_REQUESTS  1  // requests only
#define REDIRECT_APPLY_BOTH      2

// Targets of redirect_do.
#define REDIRECT_TARGET_REQUEST  0
#define REDIRECT_TARGET_LOCATION 1

// The subject and a 302's Location are built in a buffer of this size:
// at most 1022 characters for "scheme://host/path", 1023 otherwise.
#define REDIRECT_TEXT_MAX 1024

// One rule, built from an item by field position. Owns its compiled
// pattern; a copy compiles its own.
class Redirect {
public:
    explicit Redirect(const Item &item);
    Redirect(const Redirect &rule);
    Redirect &operator=(const Redirect &rule);
    ~Redirect();

    // Head test, a compiled pattern, and apply-to admitting the target.
    bool applies(const CONNECTION_T *connection, int target) const;

    int enabled;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string pattern;
    std::string replacement;
    int port;                      // -1 keeps the request's port
    int send302;                   // 1 answers with a 302
    int conversion;                // REDIRECT_* bits
    int applyto;                   // REDIRECT_APPLY_*
    regex_sub_t *regex = nullptr;  // null: the rule never applies

private:
    void compile();
    void release();
};

typedef std::list<Redirect> RedirectList;

class RedirectSection : public Section {
public:
    RedirectSection();
    void update() override;

    // target 0: the request; 1: the response's Location. 1 only when a
    // 302 was sent to the client itself.
    int redirect_do(CONNECTION_T *connection, int direction);

    int enabled_get() const;   // the caller holds the lock

private:
    RedirectList rules;        // guarded by the section lock
};

extern RedirectSection *redirect_section;

// redirect_do through redirect_section; 0 while it is absent.
int redirect_apply(CONNECTION_T *connection, int direction);

// The parts of a new URL: host_start is where the host begins (after the
// first "://", else 0); path is the offset of the first "/" from there, or
// npos when there is none.
struct redirect_url_t {
    size_t host_start;
    size_t path;
};
redirect_url_t redirect_url_split(const std::string &url);
// The conversion of the path's text after its leading "/" (bits as the
// rule's); the URL unchanged without a path or without bit 1 or 4.
std::string redirect_url_convert(const std::string &url, int conversion);
// 1 when text holds a byte up to 0x20 (blank included) or 0x7F.
int redirect_has_control(const std::string &text);
