// The command line and the start of the process.
//
// Runs once in the only thread before the system is built; no lock is taken
// and nothing here logs (no log is open yet): messages go to standard error.
#include "cmdline.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "globals.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "modules.h"
#include "startup.h"
#include "sync.h"
#include "timewin.h"
#include "xml.h"

// Largest value -t accepts, and the size of the thread table.
#define CMDLINE_MAXTHREADS 16384

// Transfer block size unless -b asks for larger buffers.
#define CMDLINE_BLOCKSIZE 8192

#define CMDLINE_OPTIONS "c:s:l:a:e:H:L:M:W:S:E:I:m:p:u:g:x:P:t:z:T:C:b:k:o:J:j:r:d:fhv"

int get_my_release_build(void)
{
    return TALLOWFEN_BUILD;
}

// atoi() as the C library defines it (leading blanks, a sign, decimal
// digits), with an out-of-range value wrapped to int rather than undefined.
static int cmdline_atoi(const char *s)
{
    long value = strtol(s, nullptr, 10);
    return static_cast<int>(value);
}

// Copies src into the buffer dst of size bytes, cut to size - 1 characters.
static void cmdline_copy(char *dst, size_t size, const char *src, size_t len)
{
    if (len > size - 1)
        len = size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

static void cmdline_set(char *dst, size_t size, const char *src)
{
    cmdline_copy(dst, size, src, strlen(src));
}

void show_help(char **argv)
{
    FILE *f = stderr;

    fprintf(f, "\n%s", TALLOWFEN_BANNER);
    fprintf(f, "\n%s", TALLOWFEN_EDITION);
    fprintf(f, " - VERSION - %s - BUILD - %d", TALLOWFEN_VERSION, TALLOWFEN_BUILD);
    fprintf(f, "\nUsage: %s [options]\n\n", argv[0]);
    fputs(" -c <file>            : location of config file (required)\n", f);
    fputs(" -s <file>            : location of section file (required)\n", f);
    fputs(" -l <file>            : file to log activity to (native log)\n", f);
    fputs(" -a <file>            : alternate format log file (access log)\n", f);
    fputs(" -e <file>            : alternate format log file (extended log)\n", f);
    fputs(" -H <hostname>        : proxy's hostname (overrides configuration file)\n", f);
    fputs(" -L <ip:port>         : specify address and port to listen on\n", f);
    fputs(" -M <host:port>       : master host and port to syncronize configuration from\n", f);
    fputs(" -W <file>            : file holding the master's web login as user:password "
          "(mode 0600)\n", f);
    fputs(" -S <sections>        : comma separated list of sections to syncronize from master "
          "(default: all sections)\n", f);
    fputs(" -E <sections>        : comma separated list of sections to not syncronize from master "
          "(default: none)\n", f);
    fputs(" -I <seconds>         : time interval between syncronization attempts to master\n", f);
    fputs(" -m <dir>             : module directory\n", f);
    fputs(" -p <file>            : PID file\n", f);
    fputs(" -u <username>        : run as alternate user\n", f);
    fputs(" -g <groupname>       : run in alternate group\n", f);
    fprintf(f, " -x <pam>             : set the file containing PAM directives (default: %s) \n",
            "tallowfen");
    fprintf(f, " -P <size:age>        : set the maximum size and age of the password_cache "
            "(default: %d:%d)\n", 8111, 600);
    fprintf(f, " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
            "(less than: %d)\n", CMDLINE_MAXTHREADS);
    fprintf(f, " -z <stack_size>      : specify the base value for thread stacksize "
            "(Default of 20, sets the stack size to %d) \n", 1048576);
    fprintf(f, " -T <thread_timeout>  : specify the time in seconds for a thread to wait for "
            "another connection (default: %d)\n", THREAD_TIMEOUT);
    fprintf(f, " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket "
            "to be presumed available (default: %d)\n", CLIENT_POOL_TIMEOUT);
    fprintf(f, " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes "
            "(default: %d:%d)\n", static_cast<int>(SND_BUF), static_cast<int>(RCV_BUF));
    fprintf(f, " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
            "parameters (default: %d:%d:%d)\n",
            TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    fprintf(f, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fputs(" -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n", f);
    fputs(" -j <process_old_logs>: specify action to take when log file size exceeds "
          "log_size_limit (default: 0)\n", f);
    fputs(" Add any of the following to specify action to take when log file size exceeds "
          "log_size_limit:\n", f);
    fputs(" 0 = Delete old log files\n", f);
    fputs(" 1 = Compress old log files using gzip\n", f);
    fputs(" 2 = Do nothing, leave old log files, as they are\n", f);
    fputs(" -f                   : don't daemonize (log written to stdout)\n", f);
    fputs(" -h                   : show this help, message and exit \n", f);
    fputs(" -v                   : show tallowfen version, and exit \n", f);
    fprintf(f, " -d <level>           : set log level (default: %d)\n\n",
            static_cast<int>(loglevel));
    fputs(" Add any of the following to specify logging detail:\n", f);

    // The categories -d offers, in bit order.
    for (int i = 0; i < log_categories_count; i++) {
        if (log_categories[i].word == nullptr)
            continue;
        fprintf(f, " %9d = %s\n", static_cast<int>(log_categories[i].value),
                log_categories[i].word);
    }
    fflush(f);
}

void show_version(void)
{
    printf("%s - VERSION - %s - BUILD - %d\n", TALLOWFEN_EDITION, TALLOWFEN_VERSION,
           TALLOWFEN_BUILD);
    fflush(stdout);
}

// -L ip:port: at most 15 characters before the ":". Returns 0, or 1 when
// refused.
static int cmdline_listen(const char *arg)
{
    const char *colon = strchr(arg, ':');

    if (colon == nullptr || colon - arg > 15)
        return 1;
    cmdline_copy(listenip, sizeof(listenip), arg, colon - arg);
    listenport = cmdline_atoi(colon + 1);
    return 0;
}

// -M host:port: ignored without ":". Returns 0, or 1 when the host has 256
// characters or more.
static int cmdline_master(const char *arg)
{
    const char *colon = strchr(arg, ':');

    if (colon == nullptr)
        return 0;
    if (colon - arg >= 256)
        return 1;
    cmdline_copy(masterhost, sizeof(masterhost), arg, colon - arg);
    masterport = cmdline_atoi(colon + 1);
    slave = 1;
    return 0;
}

// -P size:age. Returns 0, or 1 without ":".
static int cmdline_password(const char *arg)
{
    const char *colon = strchr(arg, ':');

    if (colon == nullptr)
        return 1;
    int size = cmdline_atoi(arg);
    int age = cmdline_atoi(colon + 1);

    if (age > 0 || size > 0) {
        password_cachesize = size;
        password_cachexpire = age;
        authflag = 0;
    } else if (age == 0 && size == 0) {
        authflag = 1;
    }
    return 0;
}

// -m dir: a final "/" is added when missing; the copy is cut so that the
// "/" still fits.
static void cmdline_moduledir(const char *arg)
{
    size_t len = strlen(arg);

    if (len > 0 && arg[len - 1] == '/') {
        cmdline_copy(moduledir, sizeof(moduledir), arg, len);
        return;
    }
    cmdline_copy(moduledir, sizeof(moduledir) - 1, arg, len);
    len = strlen(moduledir);
    moduledir[len] = '/';
    moduledir[len + 1] = '\0';
}

// -z n: 2 to the power n (1 for n of 0 or less). A power that an int
// cannot hold gives 0, which every thread start refuses as a stack size.
static void cmdline_stack(const char *arg)
{
    int64_t size = xpow(cmdline_atoi(arg));

    opt_stack = size > INT_MAX ? 0 : static_cast<int>(size);
    max_opt_stack = opt_stack;
}

// -b snd:rcv, split by string_break() (empty fields dropped). BLOCKSIZE
// follows when either size exceeds the default; it is an int, so it never
// goes above INT_MAX.
static void cmdline_buffers(const char *arg)
{
    if (arg[0] == '\0')
        return;

    // Made and freed here.
    char **fields = string_break(arg, ':');
    if (fields == nullptr)
        return;
    // A text without fields comes back as one empty field.
    if (fields[0] != nullptr && fields[0][0] != '\0') {
        SND_BUF = static_cast<uint32_t>(cmdline_atoi(fields[0]));
        if (fields[1] != nullptr && fields[1][0] != '\0')
            RCV_BUF = static_cast<uint32_t>(cmdline_atoi(fields[1]));
    }
    array_free(fields);

    if (RCV_BUF > CMDLINE_BLOCKSIZE || SND_BUF > CMDLINE_BLOCKSIZE) {
        uint32_t larger = SND_BUF >= RCV_BUF ? SND_BUF : RCV_BUF;
        BLOCKSIZE = larger > INT_MAX ? INT_MAX : static_cast<int>(larger);
    }
}

// -k idle:intvl:cnt, split like -b.
static void cmdline_keepalive(const char *arg)
{
    if (arg[0] == '\0')
        return;

    // Made and freed here.
    char **fields = string_break(arg, ':');
    if (fields == nullptr)
        return;
    int *targets[] = { &TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS };
    for (int i = 0; i < 3 && fields[i] != nullptr && fields[i][0] != '\0'; i++)
        *targets[i] = cmdline_atoi(fields[i]);
    array_free(fields);
}

// -l file: the native log, and the host feed file named after the access
// log given so far.
static void cmdline_logfile(const char *arg)
{
    char feed[sizeof(slogfile) + 8];

    cmdline_set(logfile, sizeof(logfile), arg);
    // The feed name is cut at 254 characters.
    snprintf(feed, sizeof(feed), "%s.ztfeed", slogfile);
    cmdline_copy(ztfeed, sizeof(ztfeed), feed, strnlen(feed, 254));
}

// Applies one option that takes no part in the exit decisions.
static void cmdline_apply(int option, const char *arg)
{
    int n;

    switch (option) {
    case 'c': cmdline_set(configfile, sizeof(configfile), arg); break;
    case 's': cmdline_set(sectionfile, sizeof(sectionfile), arg); break;
    case 'l': cmdline_logfile(arg); break;
    case 'a': cmdline_set(slogfile, sizeof(slogfile), arg); break;
    case 'e': cmdline_set(elogfile, sizeof(elogfile), arg); break;
    case 'H': cmdline_set(proxyhost, sizeof(proxyhost), arg); break;
    case 'W': cmdline_set(masterloginfile, sizeof(masterloginfile), arg); break;
    case 'S': cmdline_set(syncsections, sizeof(syncsections), arg); break;
    case 'E': cmdline_set(nosyncsections, sizeof(nosyncsections), arg); break;
    case 'I': syncinterval = cmdline_atoi(arg); break;
    case 'm': cmdline_moduledir(arg); break;
    case 'p': cmdline_set(pidfile, sizeof(pidfile), arg); break;
    case 'u': cmdline_set(username, sizeof(username), arg); break;
    case 'g': cmdline_set(group, sizeof(group), arg); break;
    case 'x': cmdline_set(pamfile, sizeof(pamfile), arg); break;
    case 't':
        // Slot 0 belongs to the main thread: values below 1 are ignored
        // like values above the table's size.
        n = cmdline_atoi(arg);
        if (n >= 1 && n <= CMDLINE_MAXTHREADS)
            MAXTHREADS = n;
        break;
    case 'z': cmdline_stack(arg); break;
    case 'T': THREAD_TIMEOUT = cmdline_atoi(arg); break;
    case 'C': CLIENT_POOL_TIMEOUT = cmdline_atoi(arg); break;
    case 'b': cmdline_buffers(arg); break;
    case 'k': cmdline_keepalive(arg); break;
    case 'o': overload_factor = cmdline_atoi(arg); break;
    case 'J': LOG_SIZE_LIMIT = cmdline_atoi(arg); break;
    case 'j': PROCESS_OLD_LOGS = cmdline_atoi(arg); break;
    case 'r': cmdline_set(plogfile, sizeof(plogfile), arg); break;
    case 'd': loglevel = static_cast<uint32_t>(cmdline_atoi(arg)); break;
    case 'f': daemonize = 0; break;
    default: break;  // '?': getopt has written its diagnostic
    }
}

int parse_options(int argc, char **argv)
{
    int option;

    // 0 makes glibc's getopt start over, also on a second call.
    optind = 0;
    opterr = 1;
    while ((option = getopt(argc, argv, CMDLINE_OPTIONS)) != -1) {
        int refused = 0;

        switch (option) {
        case 'h':
            show_help(argv);
            return 0;
        case 'v':
            show_version();
            return 0;
        case 'L': refused = cmdline_listen(optarg); break;
        case 'M': refused = cmdline_master(optarg); break;
        case 'P': refused = cmdline_password(optarg); break;
        default: cmdline_apply(option, optarg); break;
        }
        if (refused) {
            show_help(argv);
            return 1;
        }
    }
    return -1;
}

void blank_arguments(int argc, char **argv)
{
    for (int i = argc - 1; i >= 1; i--)
        memset(argv[i], 0, strlen(argv[i]));
}

int check_files(void)
{
    struct stat st;

    if (configfile[0] != '\0' && stat(configfile, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", configfile);
        return 1;
    }
    if (configfile[0] == '\0' && slave == 0) {
        fputs("config file option missing\n", stderr);
        return 1;
    }
    if (sectionfile[0] == '\0') {
        fputs("section file option missing\n", stderr);
        return 1;
    }
    if (stat(sectionfile, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        return 1;
    }
    return 0;
}

// Makes the path in buffer (size bytes) absolute against cwd. 0, or 1
// after a message when the result does not fit.
static int cmdline_absolute(char *buffer, size_t size, const char *cwd)
{
    char joined[PATH_MAX + 512];

    if (buffer[0] == '\0' || buffer[0] == '/')
        return 0;
    int n = snprintf(joined, sizeof(joined), "%s/%s", cwd, buffer);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        fprintf(stderr, "path too long once made absolute (at most %zu characters): %s/%s\n",
                size - 1, cwd, buffer);
        return 1;
    }
    memcpy(buffer, joined, static_cast<size_t>(n) + 1);
    return 0;
}

int absolute_paths(void)
{
    char cwd[PATH_MAX];

    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        fprintf(stderr, "[system: getcwd:%d:%s], unable to read the working directory\n", errno,
                strerror(errno));
        return 1;
    }

    struct {
        char *buffer;
        size_t size;
    } paths[] = {
        { sectionfile, sizeof(sectionfile) }, { moduledir, sizeof(moduledir) },
        { logfile, sizeof(logfile) },         { slogfile, sizeof(slogfile) },
        { elogfile, sizeof(elogfile) },       { plogfile, sizeof(plogfile) },
        { ztfeed, sizeof(ztfeed) },           { pidfile, sizeof(pidfile) },
        { masterloginfile, sizeof(masterloginfile) },
    };
    for (const auto &path : paths) {
        if (cmdline_absolute(path.buffer, path.size, cwd) != 0)
            return 1;
    }

    // A configuration named by a URL is fetched, not opened; its paths stay
    // as written.
    if (config_location_is_url(configfile))
        return 0;
    if (cmdline_absolute(configfile, sizeof(configfile), cwd) != 0)
        return 1;
    if (config_location_is_url(configfile)) {
        fprintf(stderr, "the working directory %s holds a \":\": start the daemon with an "
                "absolute -c path\n", cwd);
        return 1;
    }
    // The configuration's relative paths mean the same directory once the
    // daemon works from "/".
    snprintf(start_directory, sizeof(start_directory), "%s", cwd);
    return 0;
}

void daemon_start(void)
{
    if (startup_pipe_open() != 0)
        exit(1);

    pid_t pid = fork();

    if (pid < 0) {
        fputs("failed to fork daemon: first fork failed\n", stderr);
        exit(1);
    }
    // The first process reports what becomes of the daemon.
    if (pid > 0)
        startup_wait(sync_startup_wait(slave));

    if (chdir("/") != 0) {
        // "/" always exists; nothing depends on the result but relative paths.
    }
    setsid();
    umask(0);
    close(0);
    close(1);
    close(2);
    // From here standard error is the way back to the first process.
    if (startup_detached() != 0)
        exit(1);

    pid = fork();
    if (pid < 0) {
        fputs("failed to fork daemon: second fork failed\n", stderr);
        exit(1);
    }
    if (pid > 0)
        exit(0);
    umask(022);
}

// As root with -u or -g given, the supplementary groups become gid alone,
// so that none of root's groups survive the change of identity.
static void cmdline_setgroups(gid_t gid, int given)
{
    if (geteuid() != 0 || (!given && username[0] == '\0'))
        return;
    if (setgroups(1, &gid) != 0) {
        perror("setgroups");
        exit(1);
    }
}

void fix_gid(void)
{
    if (group[0] == '\0') {
        gid_t gid = getgid();
        struct group *gr = getgrgid(gid);

        if (gr != nullptr)
            cmdline_set(group, sizeof(group), gr->gr_name);
        else
            snprintf(group, sizeof(group), "%d", static_cast<int>(gid));
        cmdline_setgroups(gid, 0);
        return;
    }

    struct group *gr = getgrnam(group);
    if (gr == nullptr) {
        fputs("getgrnam: unknown group\n", stderr);
        exit(1);
    }
    gid_t gid = gr->gr_gid;
    cmdline_setgroups(gid, 1);
    if (setgid(gid) != 0) {
        perror("setgid");
        exit(1);
    }
}

void fix_uid(void)
{
    if (username[0] == '\0') {
        uid_t uid = getuid();
        struct passwd *pw = getpwuid(uid);

        if (pw != nullptr)
            cmdline_set(username, sizeof(username), pw->pw_name);
        else
            snprintf(username, sizeof(username), "%d", static_cast<int>(uid));
        return;
    }

    struct passwd *pw = getpwnam(username);
    if (pw == nullptr) {
        fputs("getpwnam: unknown user\n", stderr);
        exit(1);
    }
    if (setuid(pw->pw_uid) != 0) {
        perror("setuid");
        exit(1);
    }
}

// The process number recorded in the pid file at path, or 0 when there is
// none that could name another process: no file, no number, a value of 0
// or less or beyond a pid's range, or this process's own number.
static pid_t pid_read(const char *path)
{
    char text[64];
    int fd = open(path, O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return 0;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';

    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || errno != 0 || value <= 0 || value > INT_MAX)
        return 0;
    if (value == getpid())
        return 0;
    return static_cast<pid_t>(value);
}

int pid_check(const char *path)
{
    pid_t recorded = pid_read(path);

    // Signal 17 (SIGCHLD) probes whether the recorded process is alive.
    if (recorded > 0 && kill(recorded, SIGCHLD) == 0)
        return static_cast<int>(recorded);

    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;

    char text[32];
    int len = snprintf(text, sizeof(text), "%u\n", static_cast<unsigned>(getpid()));
    ssize_t written = write(fd, text, len);
    if (close(fd) != 0 || written != len)
        return 1;
    return 0;
}

int pid_report(const char *path, int result)
{
    int err = errno;

    // errno is still the one of the call that failed in pid_check()
    if (result == 1)
        fprintf(stderr, "unable to write the pid file %s: %s\n", path, strerror(err));
    else if (result != 0)
        fprintf(stderr, "the pid file %s names the running process %d\n", path, result);
    return result;
}

char *print_rlimit(long current, long maximum)
{
    char text[256];

    if (current == -1 && maximum == -1)
        snprintf(text, sizeof(text), "current: unlimited  maximum: unlimited");
    else if (current == -1)
        snprintf(text, sizeof(text), "current: unlimited  maximum: %ld", maximum);
    else if (maximum == -1)
        snprintf(text, sizeof(text), "current: %ld  maximum: unlimited", current);
    else
        snprintf(text, sizeof(text), "current: %ld  maximum: %ld", current, maximum);
    return xstrdup(text);
}
