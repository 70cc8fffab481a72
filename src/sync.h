// Configuration sync from a master.
//
// A slave (-M host:port) fetches the master's whole configuration from the
// master's "/xml" page, and when its Last-Modified differs from
// documentsynctime, loads the chosen sections (-S, -E) from it, saves the
// result to configfile and takes the master's stamp as its own. A master
// that cannot be reached, answers badly or sends an unusable document
// leaves every section as it was.
//
// Runs in the timer thread (one run at a time) and once in the main thread
// at start-up, before the listeners open. The fetch and the parse take no
// lock; documentlock is held from the replacement of document to the end
// of the section loads, each section's write lock taken inside it by its
// load; config_save takes documentlock again after it was released.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// -W: the file holding the master's web login as "user:password" on its
// first line; empty = the slave sends no credentials. Read at every run,
// so the password never shows in the process list and a new one is taken
// without a restart. The file must be a regular file that only its owner
// may read or write (mode 0600 or 0400).
extern char masterloginfile[256];

// Longest first line of the -W file, its line feed included.
#define SYNC_LOGIN_MAX 1024

// Timer callback (every syncinterval seconds, registered on every process)
// and the one call after the start-up load on a slave. argument is
// ignored. Returns at once, without a line, unless the process is a slave.
void config_sync(void *argument);

// The URL of the master's configuration page: "http://host:port/" and the
// interface host name and "/xml", never cut.
std::string sync_url(const char *host, int port);

// The registered sections a run takes, in name order: those named in take
// (when it is not empty) and not named in leave (when it is not empty).
// Both are lists split at ",", empty fields skipped, names compared
// without regard to case and not trimmed.
std::vector<std::string> sync_sections_chosen(const char *take, const char *leave);

// The part of a run after the fetch: the master's Last-Modified text (null
// when the reply had none) and body. Logs as a run does; 1 when the run
// succeeded or found the stamp unchanged, 0 at the failure end (its line
// logged).
int sync_reply_apply(const char *modified, const char *body, size_t size);

// Reads the master's web login from path into user and password: 1, or 0
// after an error line (the file cannot be read, others may read or write
// it, or its first line is not "user:password" with both parts set).
int sync_login_read(const char *path, std::string *user, std::string *password);

// Test seam: when set, called after the section loads and before the save
// and the stamp, with no lock held.
extern void (*sync_before_save)(void);

// Seconds the start command waits for a daemon's word: a slave's start-up
// run may spend the fetch's connection time-out and its wait for the
// master's header before the daemon serves.
int sync_startup_wait(int is_slave);
