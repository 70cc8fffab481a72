// The keyword filter: its section, its stage-2 and stage-4 callbacks and
// its hook-1 callback. Nothing is refused or held here (all answer 0).
//
// KeywordSection is made once by system construction as the 18th built-in
// section and stored in keyword_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;
class Filebuf;

class KeywordSection : public Section {
public:
    // Builds "keywords-filtering"; registers keyword_respcheck (stage 2),
    // keyword_buffcheck (stage 4) and keyword_prerespmod (hook 1).
    KeywordSection();
    void update() override;
};

extern KeywordSection *keyword_section;

int keyword_respcheck(CONNECTION_T *connection, Filebuf *buffer);
int keyword_buffcheck(CONNECTION_T *connection, Filebuf *buffer);
// 1 when it sent the "score" page itself.
int keyword_prerespmod(void *first, void *second);
