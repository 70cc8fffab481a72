// Process-wide settings taken from the command line.
//
// Plain globals with their defaults, written by the option parser in the
// single thread that exists before system construction, and only read
// afterwards (no lock). A text setting is a fixed buffer: a copy is cut to
// its size less one and always terminated.
//
// Settings that belong to one component are declared with it: logfile,
// loglevel, daemonize, LOG_SIZE_LIMIT, PROCESS_OLD_LOGS (log.h); slogfile,
// elogfile (logentry.h); moduledir (modules.h); slave (xml.h).
#pragma once

#include <cstdint>
#include <string>

// Transfer block size: the unit of socket reads and file reads.
extern int BLOCKSIZE;

// Slots of the thread table in use (-t); at most 16384.
extern int MAXTHREADS;

// Stack size in bytes of worker and prefetch threads (-z).
extern int max_opt_stack;

extern char configfile[256];      // -c: configuration file; empty = none
extern char sectionfile[256];     // -s: section definition file
extern char ztfeed[256];          // host feed file, "<access log>.ztfeed" (set by -l)
extern char proxyhost[256];       // -H: empty = the general section's value
extern char listenip[16];         // -L: address before ":"; empty = none
extern int listenport;            // -L: port after ":"; 0
extern char masterhost[256];      // -M: master's host; empty
extern int masterport;            // -M: master's port; 0
extern char syncsections[256];    // -S: sections taken from the master; empty = all
extern char nosyncsections[256];  // -E: sections not taken; empty = none
extern int syncinterval;          // -I: seconds between sync attempts; 60
extern char pidfile[256];         // -p: empty = no pid file
extern char username[256];        // -u: empty until filled with the current user
extern char group[256];           // -g: empty until filled with the current group
extern char pamfile[256];         // -x: PAM service name; "tallowfen"
extern int password_cachesize;    // -P size; 8111
extern int password_cachexpire;   // -P age, seconds; 600
extern int authflag;              // -P 0:0 sets 1: the password cache is not consulted
extern int opt_stack;             // -z: 2 to the power n; 0
extern int THREAD_TIMEOUT;        // -T: seconds a worker waits for a connection; 1
extern int CLIENT_POOL_TIMEOUT;   // -C: longest client-pool poll, seconds; 1
extern uint32_t SND_BUF;          // -b first field, bytes; 8192
extern uint32_t RCV_BUF;          // -b second field, bytes; 8192
extern int TCP_KEEPIDLE_TIME;     // -k first field; 900
extern int TCP_KEEPINTVL_TIME;    // -k second field; 75
extern int TCP_KEEPCNT_COUNTS;    // -k third field; 9
extern int overload_factor;       // -o: divisor of the workers' wait; 1
extern char plogfile[512];        // -r: performance log

// The directory a daemon was started from, recorded before it detaches and
// changes to "/"; empty in the foreground (which stays where it started)
// and for a configuration fetched from a URL (whose paths stay as written).
extern char start_directory[4096];

// A directory or file named by the configuration: a relative path means a
// path below start_directory; empty and absolute paths stay as they are.
std::string start_path(const std::string &path);

// Default of plogfile.
#define PLOGFILE_DEFAULT "/opt/tallowfen/tallowfen/logs/performance/performance.log"
