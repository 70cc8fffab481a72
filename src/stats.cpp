// The statistics set without groups (see stats.h).
#include "stats.h"

Stats::Stats() = default;

Stats::~Stats()
{
    Clear();
}

void Stats::Increment(const std::string &group, const std::string &counter)
{
    Increment(group, counter, 1);
}

void Stats::Increment(const std::string &group, const std::string &counter, uint64_t n)
{
    (void) group;
    (void) counter;
    (void) n;
}

int Stats::AddCounter(const std::string &group, const std::string &counter, int mode)
{
    (void) group;
    (void) counter;
    (void) mode;
    return 0;
}

void Stats::Clear()
{
    groups.clear();
}

void globalstats_init(void)
{
}

void statincr_hosts(CONNECTION_T *connection) { (void) connection; }
void statincr_cachehit(CONNECTION_T *connection) { (void) connection; }
void statincr_cachemiss(CONNECTION_T *connection) { (void) connection; }
void statdecr_cachehit(CONNECTION_T *connection) { (void) connection; }
void statincr_cacherefreshhit(CONNECTION_T *connection) { (void) connection; }
void statincr_cacherefreshmiss(CONNECTION_T *connection) { (void) connection; }
void statincr_httprequests(CONNECTION_T *connection) { (void) connection; }
void statincr_ftprequests(CONNECTION_T *connection) { (void) connection; }
void statincr_connectrequests(CONNECTION_T *connection) { (void) connection; }
void statincr_mimes(CONNECTION_T *connection) { (void) connection; }
