// The cookie filter: the parsed cookie value, its section and the check of
// one cookie. Every cookie passes here.
//
// CookieSection is made once by system construction as the 10th built-in
// section and stored in cookie_section; never freed.
#pragma once

#include <string>

#include "section.h"

struct CONNECTION_T;

// A Cookie or Set-Cookie value. This form keeps the text it was built
// from, and Build() gives it back unchanged.
class CookieHeader {
public:
    explicit CookieHeader(const std::string &text);
    std::string Build() const;

private:
    std::string text;
};

class CookieSection : public Section {
public:
    CookieSection();
    void update() override;

    // direction 1: a Cookie line of a request; 0: a Set-Cookie line of a
    // response. true when the cookie may pass.
    bool check(int direction, CONNECTION_T *connection, CookieHeader *cookie);
};

extern CookieSection *cookie_section;
