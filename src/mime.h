// The MIME filter: its section, the response check and its diagnostic page.
// Everything passes here: check_and_block answers true, check_show sends
// nothing.
//
// MimeSection is made once by system construction as the 16th built-in
// section and stored in mime_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;

class MimeSection : public Section {
public:
    MimeSection();
    void update() override;

    // true when the response's MIME type is allowed.
    bool check_and_block(CONNECTION_T *connection);
    // Answers the "mime" URL command.
    void check_show(CONNECTION_T *connection);
};

extern MimeSection *mime_section;
