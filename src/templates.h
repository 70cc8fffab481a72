// Response pages: the templates section.
//
// No page exists here: get answers none, send and insert answer 0 and send
// nothing. The section's rules and built-in pages come with the request
// road.
//
// TemplateSection is made once by system construction as the 9th built-in
// section and stored in template_section; never freed.
#pragma once

#include <string>

#include "section.h"

struct CONNECTION_T;
class Filebuf;

class TemplateSection : public Section {
public:
    TemplateSection();
    void update() override;

    // A new page (the caller frees it) or null; *status gets the rule's
    // status when a rule supplied the page.
    Filebuf *get(CONNECTION_T *connection, const std::string &name, int *status);
    // 1 when the page was sent, 0 when nothing was sent.
    int send(const std::string &name, CONNECTION_T *connection, int status);
    // 1 when the page's bytes were appended to buffer.
    int insert(CONNECTION_T *connection, Filebuf *buffer, const std::string &name);
};

extern TemplateSection *template_section;
