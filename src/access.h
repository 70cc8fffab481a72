// Access control: the access section and its authentication callback.
//
// This section has no rules yet: access_auth admits every client with the
// permissions to proxy, to be used transparently, to use the Host line and
// to CONNECT, and leaves no response.
//
// AccessSection is made once by system construction as the 1st built-in
// section (so access_auth is the first stage-7 callback) and stored in
// access_section; never freed.
#pragma once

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
};

extern AccessSection *access_section;
