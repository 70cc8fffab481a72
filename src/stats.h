// Stats: a set of named counter groups, shared by reference count.
//
// One set lives in `global` (count 1, never released) and per-user sets
// hang on connections (userstats), released by connection_free under
// atomlock: the last reference clears the groups and destroys the set.
//
// This set has no groups yet: Increment and AddCounter find nothing and do
// nothing, globalstats_init makes no group, and the statincr_* counters
// count nothing. The record and its reference count are the final ones.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "atom.h"

struct CONNECTION_T;

// One named group of counters. Made by globalstats_init; none exist yet.
class StatGroup;

class Stats : public Atom {
public:
    Stats();
    ~Stats();

    // Adds 1 or n to the counter of the group; nothing when either does not
    // exist.
    void Increment(const std::string &group, const std::string &counter);
    void Increment(const std::string &group, const std::string &counter, uint64_t n);
    // Adds a counter to the named group; 0 when there is no such group.
    int AddCounter(const std::string &group, const std::string &counter, int mode);
    // Drops every group (before the set is destroyed).
    void Clear();

    std::list<StatGroup *> groups;   // guarded by each group's own mutex
};

// Makes the groups of the global set (global->stats). Called once by system
// construction after the plug-ins are loaded.
void globalstats_init(void);

// Count one event in the global set and in the connection's per-user set.
void statincr_hosts(CONNECTION_T *connection);
void statincr_cachehit(CONNECTION_T *connection);
void statincr_cachemiss(CONNECTION_T *connection);
void statdecr_cachehit(CONNECTION_T *connection);
void statincr_cacherefreshhit(CONNECTION_T *connection);
void statincr_cacherefreshmiss(CONNECTION_T *connection);
void statincr_httprequests(CONNECTION_T *connection);
void statincr_ftprequests(CONNECTION_T *connection);
void statincr_connectrequests(CONNECTION_T *connection);
void statincr_mimes(CONNECTION_T *connection);
