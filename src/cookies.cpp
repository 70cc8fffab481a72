// The cookie filter, passing every cookie (see cookies.h).
#include "cookies.h"

CookieSection *cookie_section = nullptr;

CookieHeader::CookieHeader(const std::string &text) : text(text)
{
}

std::string CookieHeader::Build() const
{
    return text;
}

CookieSection::CookieSection() : Section("cookies-filtering", SECTION_RWLOCK)
{
}

void CookieSection::update()
{
}

bool CookieSection::check(int direction, CONNECTION_T *connection, CookieHeader *cookie)
{
    (void) direction;
    (void) connection;
    (void) cookie;
    return true;
}
