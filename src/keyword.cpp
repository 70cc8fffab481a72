// The keyword filter, refusing and holding nothing (see keyword.h).
#include "keyword.h"

#include "processors.h"

KeywordSection *keyword_section = nullptr;

int keyword_respcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int keyword_buffcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int keyword_prerespmod(void *first, void *second)
{
    (void) first;
    (void) second;
    return 0;
}

KeywordSection::KeywordSection() : Section("keywords-filtering", SECTION_RWLOCK)
{
    processors.Add(keyword_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(keyword_buffcheck, PROCESSOR_BUFFCHECK);
    hooks.Add(keyword_prerespmod, HOOK_PRERESPMOD);
}

void KeywordSection::update()
{
}
