// Access control: the access section and its authentication callback.
//
// There is no rule walk yet: access_auth admits every client with the
// permissions to proxy, to be used transparently, to use the Host line and
// to CONNECT, and leaves no response. When a rule item is enabled, the
// permission bits of the first one (allow rules first) are added to those.
//
// AccessSection is made once by system construction as the 1st built-in
// section (so access_auth is the first stage-7 callback) and stored in
// access_section; never freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "section.h"

struct CONNECTION_T;
class Filebuf;

// Stage-7 callback: 0 when access is granted, 1 when a response was left
// in the connection for process_request to send.
int access_auth(CONNECTION_T *connection, Filebuf *buffer);

class AccessSection : public Section {
public:
    AccessSection();
    void update() override;

    // Permission bits of the first enabled rule, -1 for none. Written by
    // update() under the write lock, read by access_auth without it.
    std::atomic<int64_t> rule_permissions{-1};
};

extern AccessSection *access_section;
