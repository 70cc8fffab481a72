// The daemon's entry point: the command line, the checks of the start-up
// files, daemon or foreground mode, the run-as identity and the pid file,
// then the system's construction and accept loop, which never return.
#include <cstdlib>
#include <ctime>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "cmdline.h"
#include "config.h"
#include "globals.h"
#include "log.h"
#include "mem.h"
#include "threads.h"

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    mem_tune();
    srand(static_cast<unsigned>(time(nullptr) + getpid()));

    if (argc < 2) {
        show_help(argv);
        return 0;
    }

    int status = parse_options(argc, argv);
    if (status >= 0)
        return status;

    threads_init();
    blank_arguments(argc, argv);
    if (check_files() != 0)
        return 1;

    if (daemonize == 0) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
        return 0;
    }

    // The daemon changes to "/" before it reads any of its files.
    if (absolute_paths() != 0)
        return 1;
    daemon_start();
    fix_gid();
    fix_uid();
    if (pidfile[0] != '\0' && pid_report(pidfile, pid_check(pidfile)) != 0)
        return 1;
    umask(027);
    mainloop();
    return 0;
}
