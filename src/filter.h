// The URL filter: its section, its stage-0 check and its diagnostic page.
//
// This filter passes everything: filter_reqcheck answers 0 and check_show
// sends nothing.
//
// FilterSection is made once by system construction as the 2nd built-in
// section and stored in filter_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;
class Filebuf;

class FilterSection : public Section {
public:
    // Builds "url-filtering" and registers filter_reqcheck at stage 0.
    FilterSection();
    void update() override;

    // Answers the "filter" URL command.
    void check_show(CONNECTION_T *connection);
};

extern FilterSection *filter_section;

// Stage-0 callback: 1 when the request was refused (page sent), else 0.
int filter_reqcheck(CONNECTION_T *connection, Filebuf *buffer);
