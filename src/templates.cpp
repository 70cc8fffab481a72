// The templates section without pages (see templates.h).
#include "templates.h"

TemplateSection *template_section = nullptr;

TemplateSection::TemplateSection() : Section("templates", SECTION_RWLOCK)
{
}

void TemplateSection::update()
{
}

Filebuf *TemplateSection::get(CONNECTION_T *connection, const std::string &name, int *status)
{
    (void) connection;
    (void) name;
    (void) status;
    return nullptr;
}

int TemplateSection::send(const std::string &name, CONNECTION_T *connection, int status)
{
    (void) name;
    (void) connection;
    (void) status;
    return 0;
}

int TemplateSection::insert(CONNECTION_T *connection, Filebuf *buffer, const std::string &name)
{
    (void) connection;
    (void) buffer;
    (void) name;
    return 0;
}
