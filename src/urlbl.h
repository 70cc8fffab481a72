// The URL blacklist: its section, its stage-0 check (passes everything
// here) and the one-time load of its directory (reads nothing here).
//
// URLBLSection is made once by system construction as the 22nd built-in
// section and stored in urlbl_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;
class Filebuf;

class URLBLSection : public Section {
public:
    // Builds "urlblacklist" and registers urlbl_reqcheck at stage 0.
    URLBLSection();
    void update() override;

    // Reads the blacklist directory; called once after the listeners open.
    void load();
};

extern URLBLSection *urlbl_section;

int urlbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer);
