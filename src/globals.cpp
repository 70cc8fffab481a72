// Process-wide settings taken from the command line, with their defaults.
#include "globals.h"

int BLOCKSIZE = 8192;
int MAXTHREADS = 16384;
int max_opt_stack = 1048576;

char configfile[256] = "";
char sectionfile[256] = "";
char ztfeed[256] = "";
char proxyhost[256] = "";
char listenip[16] = "";
int listenport = 0;
char masterhost[256] = "";
int masterport = 0;
char syncsections[256] = "";
char nosyncsections[256] = "";
int syncinterval = 60;
char pidfile[256] = "";
char username[256] = "";
char group[256] = "";
char pamfile[256] = "tallowfen";
int password_cachesize = 8111;
int password_cachexpire = 600;
int authflag = 0;
int opt_stack = 0;
int THREAD_TIMEOUT = 1;
int CLIENT_POOL_TIMEOUT = 1;
// Socket buffer sizes in bytes, 8192 each until -b sets them.
uint32_t SND_BUF = 8192;
uint32_t RCV_BUF = 8192;
int TCP_KEEPIDLE_TIME = 900;
int TCP_KEEPINTVL_TIME = 75;
int TCP_KEEPCNT_COUNTS = 9;
int overload_factor = 1;
char plogfile[512] = PLOGFILE_DEFAULT;

char start_directory[4096] = "";

std::string start_path(const std::string &path)
{
    // Empty and absolute paths, and every path while no start directory was recorded, come back
    // unchanged.
    if (path.empty() || path[0] == '/' || start_directory[0] == '\0')
        return path;
    // With start_directory "/srv/tf", "logs/a.log" becomes "/srv/tf/logs/a.log"; the caller gets a
    // new string.
    return std::string(start_directory) + "/" + path;
}
