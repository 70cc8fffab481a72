// The antivirus scanner plug-in's entry point and callbacks. They live in
// the plug-in library, which the module loader opens by name; the daemon
// itself defines none of them.
#pragma once

struct CONNECTION_T;
class Filebuf;

// Entry point, found by the name "scanlet_load" (C linkage): builds the
// plug-in's section, which registers the two callbacks. true on success.
extern "C" bool scanlet_load(void);

// Stage 2: 1 when the held body was refused (page sent).
int scanlet_respcheck(CONNECTION_T *connection, Filebuf *buffer);
// Stage 4: 1 when the body must be held whole.
int scanlet_buffcheck(CONNECTION_T *connection, Filebuf *buffer);
