// The plug-in loader.
//
// Plug-ins are shared libraries in the module directory. Each exports an
// unmangled entry point "<name>_load" (no arguments, returns true when the
// plug-in is ready) and comes with a definition document "<name>.xml" in the
// same directory. While the entry point runs, that document is sectionxml,
// so the sections the plug-in constructs take their definitions from it;
// the entry point registers its callbacks with the registries.
//
// Runs once, in the main thread, during start-up, before any other thread
// exists: sectionxml, Section::map and the registries change without locks.
// A library whose entry point has run stays loaded until the process ends.
#pragma once

// The module directory, ending in "/" (-m). Set by the command line.
extern char moduledir[256];

// Loads every "<name>.so" regular file (links followed) of moduledir. A
// module that fails is logged and skipped; nothing here stops the start.
void modules_load(void);

// Loads one module: opens the library, finds "<name>_load", makes the
// definition document current while the entry point runs and restores the
// previous one. The entry point's answer, or 0 when the module could not be
// loaded.
int module_load(const char *name, const char *library, const char *definition);
