// The ClamAV scanner: its section and its stage-2 and stage-4 callbacks,
// which refuse and hold nothing here (0).
//
// ClamAVSection is made once by system construction as the 21st built-in
// section and stored in clamav_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;
class Filebuf;

class ClamAVSection : public Section {
public:
    // Builds "clamav"; registers clamav_respcheck (stage 2) and
    // clamav_buffcheck (stage 4).
    ClamAVSection();
    void update() override;
};

extern ClamAVSection *clamav_section;

int clamav_respcheck(CONNECTION_T *connection, Filebuf *buffer);
int clamav_buffcheck(CONNECTION_T *connection, Filebuf *buffer);
