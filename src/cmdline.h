// The command line and the start of the process: option parsing, the help
// and version texts, daemon mode, the run-as group and user, the pid file.
//
// Everything here runs once, in the single thread that exists before the
// system is built, and takes no lock. The settings it writes are the plain
// globals of globals.h, log.h, logentry.h, modules.h and xml.h.
#pragma once

// The product's names, defined once: the help text, -v and the template
// variable VERSION all use these.
#define TALLOWFEN_BANNER "tallowfen: caching, content-filtering web proxy"
#define TALLOWFEN_EDITION "tallowfen Standard Edition"
#define TALLOWFEN_VERSION "1.0.0"

// The build number of this release.
#define TALLOWFEN_BUILD 20120127

// Returns TALLOWFEN_BUILD.
int get_my_release_build(void);

// Writes the help text to standard error; argv[0] is the program name shown
// in the usage line. Current values are shown for -T, -C, -b, -k and -d.
void show_help(char **argv);

// Writes "<edition> - VERSION - <version> - BUILD - <build>\n" to standard
// output.
void show_version(void);

// Reads the options into the process-wide settings, in the order given
// (getopt; an unknown option or a missing argument gets getopt's own
// diagnostic and is otherwise ignored). Restarts getopt, so it may be called
// more than once (tests). argv may be permuted by getopt.
// Returns -1 when start-up goes on, otherwise the exit status the process
// must end with: 0 after -h or -v, 1 after a refused -L, -M or -P (the help
// has then been written).
int parse_options(int argc, char **argv);

// Overwrites argv[argc - 1] down to argv[1] in place with zero bytes over
// their whole length; argv[0] stays.
void blank_arguments(int argc, char **argv);

// Checks the configuration and section definition files in this order:
// configuration file named and present (a slave may have none), section
// file named and present. On a failure writes its message to standard error
// and returns 1; returns 0 when both are fine.
int check_files(void);

// Makes every path the command line named absolute against the working
// directory, so that the daemon finds its files after it changed to "/":
// the configuration file (unless it names a URL), the section file, the
// module directory, the native, access, extended and performance logs, the
// host feed file, the pid file and the master login file (-W). Empty and
// absolute paths stay. Returns 0, or 1 after a message on standard error
// when the working directory cannot be read or a path would no longer fit
// its buffer.
int absolute_paths(void);

// Detaches from the terminal: fork, chdir "/", setsid, umask 0, close
// descriptors 0-2, fork again (the parent exits 0), umask 022. Returns in
// the grandchild; a failed fork ends the process with status 1. The first
// process does not exit at once: it waits for the daemon's word on its
// start-up and exits with status 0 only when the daemon serves (startup.h).
void daemon_start(void);

// Switch to the configured group and user, or record the current ones in
// group and username. As root, when -u or -g was given, the supplementary
// groups become the final group alone before the group and user change.
// Call fix_gid() before fix_uid(). Either ends the process with status 1 on
// failure.
void fix_gid(void);
void fix_uid(void);

// The pid file at path: 0 when it was written with this process number,
// 1 when it could not be written, otherwise the number recorded in it of a
// live process. A recorded number that is not a plausible other process
// (not a number, 0 or less, out of range, or this process) is stale, as is
// one that no process answers (signal 17): the file is then rewritten.
int pid_check(const char *path);

// Tells on standard error why result, a pid_check() result for path, ends
// the start-up; returns result.
int pid_report(const char *path, int result);

// One resource limit as "current: %ld  maximum: %ld", with "unlimited" for
// a value of -1 (RLIM_INFINITY cast to long). A new string the caller frees.
char *print_rlimit(long current, long maximum);
