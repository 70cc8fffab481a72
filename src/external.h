// External programs: their section, the stage callbacks they register and
// the runner. The stage callbacks run nothing yet and answer 0;
// external_exec runs a program and returns its output.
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

// Most bytes of a program's output that external_exec keeps; a program
// that writes more is killed and its output so far returned.
#define EXTERNAL_OUTPUT_MAX (16 * 1024 * 1024)

// Runs the command line as a child with the connection's template variables
// as its environment; input on its standard input (mode 0) or in a
// temporary file named as its last argument (mode 1). A new Filebuf with
// its output (the caller frees it), or null when the program did not run
// or wrote nothing. status, when given, gets the exit code (-1 when it did
// not exit normally). Waits for the program's end: the calling worker is
// held while it runs.
Filebuf *external_exec(CONNECTION_T *connection, const char *command,
                       Filebuf *input, int mode, int *status);
