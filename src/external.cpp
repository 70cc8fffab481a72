// External programs, none run (see external.h).
#include "external.h"

#include "processors.h"

ExternalSection *external_section = nullptr;

int external_reqmod(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int external_respmod(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int external_auth(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int external_buffcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

ExternalSection::ExternalSection() : Section("external", SECTION_RWLOCK)
{
    processors.Add(external_reqmod, PROCESSOR_REQMOD);
    processors.Add(external_respmod, PROCESSOR_RESPMOD);
    processors.Add(external_auth, PROCESSOR_AUTH);
    processors.Add(external_buffcheck, PROCESSOR_BUFFCHECK);
}

void ExternalSection::update()
{
}

Filebuf *external_exec(CONNECTION_T *connection, const char *command,
                       Filebuf *input, int mode, int *status)
{
    (void) connection;
    (void) command;
    (void) input;
    (void) mode;
    (void) status;
    return nullptr;
}
