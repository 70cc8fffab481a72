// System construction and the accept loop.
//
// mainloop() is what main() calls once the process has its final identity:
// config() builds the whole system in its fixed order (global, the TLS
// library, the host feed file, caches and pools, the section definitions,
// the 22 built-in sections, plug-ins, statistics, signals, the
// configuration, listeners, timers and service threads), then the main
// thread accepts clients for ever, numbers each with a client identifier
// and hands it to the client pool.
//
// Everything config() makes lives until the process ends.
#pragma once

#include <cstdint>

// The next client identifier to hand out; 1 at start. Touched only by the
// main thread (the accept loop), so it has no lock.
extern uint32_t clientid;

// Hands out the counter's value and advances it. 0 and 4294967295 are
// never handed out: the call that would give 4294967295 gives 1 and the
// counter goes on with 2.
uint32_t clientid_take(void);

// Builds the system; returns when it runs. Ends the process with status 1
// when the section definition file does not load.
void config(void);

// Writes the host feed file (ztfeed) from the access log (slogfile): an
// empty first line, then "\n%s" per host found in the log's URLs, at most
// CONFIG_FEED_HOSTS hosts, then fsync. A missing access log or an
// unwritable feed file writes nothing and is not an error.
void create_feedlog(void);
#define CONFIG_FEED_HOSTS 10001

// Makes the 22 built-in sections in their fixed order and stores each in
// its global pointer (the construction step after the performance log).
// sectionxml must hold their definitions. Made once: later calls do
// nothing. Tests that need the sections call it after loading the
// definition file into sectionxml.
void sections_create(void);

// config(), then the accept loop. Never returns. With no listener open
// after config() it logs why and ends with status 1 (shutdown sequence);
// otherwise it tells a waiting start command that the daemon serves
// (startup_ready) before it accepts.
[[noreturn]] void mainloop(void);
