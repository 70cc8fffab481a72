// External programs: their section, the stage callbacks they register and
// the runner. Nothing runs here: every callback answers 0 and
// external_exec answers none.
//
// ExternalSection is made once by system construction as the 13th built-in
// section and stored in external_section; never freed.
#pragma once

#include "section.h"

struct CONNECTION_T;
class Filebuf;

class ExternalSection : public Section {
public:
    // Builds "external"; registers external_reqmod (stage 1),
    // external_respmod (3), external_auth (7), external_buffcheck (4).
    ExternalSection();
    void update() override;
};

extern ExternalSection *external_section;

int external_reqmod(CONNECTION_T *connection, Filebuf *buffer);
int external_respmod(CONNECTION_T *connection, Filebuf *buffer);
int external_auth(CONNECTION_T *connection, Filebuf *buffer);
int external_buffcheck(CONNECTION_T *connection, Filebuf *buffer);

// Runs the command line as a child with the connection's template variables
// as its environment; input on its standard input (mode 0) or in a
// temporary file named as its last argument (mode 1). A new Filebuf with
// its output (the caller frees it), or null. status, when given, gets the
// exit code.
Filebuf *external_exec(CONNECTION_T *connection, const char *command,
                       Filebuf *input, int mode, int *status);
