// The cookie filter: the parsed form of a Cookie or Set-Cookie value
// (CookieHeader), the "cookies-filtering" section that judges one cookie
// line at a time, and the "cookies" diagnostic page.
//
// CookieHeader is a plain value with no lock, made and freed by its user
// (mostly on the stack): the header writer, the cookie filter, the
// "cookies" page and the web interface's login cookie.
//
// CookieSection is made once by system construction as the 10th built-in
// section and stored in cookie_section; never freed. Its rule lists are
// rebuilt by update() under the write lock and read by check() under the
// read lock. It registers no processing callback: the header writer asks
// check() for every cookie line it writes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "section.h"

struct CONNECTION_T;

// The date format Build() writes, and the first one Parse() reads.
#define COOKIE_EXPIRES_FORMAT "%a, %d-%b-%Y %H:%M:%S GMT"
// The second format Parse() reads.
#define COOKIE_EXPIRES_FORMAT2 "%a, %d %b %Y %T GMT"

// One part of a cookie value that is not a known attribute. A flag part
// has no "=" at all (Secure, HttpOnly) and an empty value; a part written
// "a=" has an empty value without being a flag. Build() writes each back
// as it came.
struct CookiePair {
    std::string name;
    std::string value;
    bool flag = false;     // written without "="
};

typedef std::vector<CookiePair> CookiePairList;

// The parsed value of one Cookie or Set-Cookie line.
//
// Parse: the text is split at ";" (empty parts dropped); each part loses
// its leading blanks and "$" characters and splits at its first "=". The
// names "domain", "path", "expires" and "version" (any case) set the
// attributes (a later one replaces an earlier); every other part, and
// every part with nothing after "=" or without "=", is appended to pairs.
// An expiry matching neither date format stays a pair under its name as
// written.
//
// Build: "" without pairs; else the pairs joined by "; ", then "; domain=",
// "; path=", "; expires=" (first format) and "; version=" as present.
class CookieHeader {
public:
    CookieHeader();
    explicit CookieHeader(const std::string &text);

    // Reads a header value; meant for a fresh record (the version and the
    // expiry flag are cleared, the rest is added to or replaced).
    void Parse(const std::string &text);
    std::string Build() const;
    // 1 while the cookie is valid (no expiry, or the expiry read as local
    // time is not before now), 0 once it has passed.
    int Expired() const;

    uint8_t expires_set;        // an expiry was read (or set by the user)
    uint32_t version;           // leading decimal number, saturated; 0 = none
    CookiePairList pairs;       // in the order of the text
    std::string domain;         // "" = none
    std::string path;           // "" = none
    struct tm expires;          // as written (GMT, not converted); read while expires_set
    // The version attribute's value as it came; Build() writes it back so
    // that a value that is not a plain number survives. "" = none (Build()
    // then writes the number when it is not 0).
    std::string version_text;
};

class CookieSection : public Section {
public:
    CookieSection();
    void update() override;

    // direction 1: a Cookie line of a request; 0: a Set-Cookie line of a
    // response. true when the cookie may pass. Takes the read lock itself.
    bool check(int direction, CONNECTION_T *connection, CookieHeader *cookie);

};

extern CookieSection *cookie_section;
