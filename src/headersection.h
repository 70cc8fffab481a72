// The header filtering section. No rules apply here: filter leaves the
// header lines as they are.
//
// HeaderSection is made once by system construction as the 8th built-in
// section and stored in header_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;

class HeaderSection : public Section {
public:
    HeaderSection();
    void update() override;

    // direction 1: the request header; 2: the response header.
    void filter(CONNECTION_T *connection, int direction);
};

extern HeaderSection *header_section;
