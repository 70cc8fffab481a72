// The redirect rules, none applying (see redirect.h).
#include "redirect.h"

RedirectSection *redirect_section = nullptr;

RedirectSection::RedirectSection() : Section("redirect", SECTION_RWLOCK)
{
}

void RedirectSection::update()
{
}

int RedirectSection::redirect_do(CONNECTION_T *connection, int direction)
{
    (void) connection;
    (void) direction;
    return 0;
}
