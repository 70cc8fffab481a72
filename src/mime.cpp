// The MIME filter, passing everything (see mime.h).
#include "mime.h"

MimeSection *mime_section = nullptr;

MimeSection::MimeSection() : Section("mime-filtering", SECTION_RWLOCK)
{
}

void MimeSection::update()
{
}

bool MimeSection::check_and_block(CONNECTION_T *connection)
{
    (void) connection;
    return true;
}

void MimeSection::check_show(CONNECTION_T *connection)
{
    (void) connection;
}
