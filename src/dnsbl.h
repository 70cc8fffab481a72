// The DNS blacklist: its section and its stage-0 check.
//
// For every request the last two labels of the destination host, a dot and
// the blacklist zone are looked up as an address; an answer inside the
// listed ranges refuses the request with a page. The section has four
// options and no rules: the switch (0: on only when exactly 1), the page
// (1: empty sends "blocked"), the zone (2: empty is off) and the listed
// answers (3: an empty list is off).
//
// DnsblSection is made once by system construction as the 6th built-in
// section and stored in dnsbl_section; never freed. The options are read
// under the section's reader/writer lock, which check_and_block holds
// across the look-up (net_dns takes the DNS cache mutex inside it).
#pragma once

#include <string>

#include "section.h"

struct CONNECTION_T;
class Filebuf;

// Option positions.
enum {
    DNSBL_OPTION_ENABLED = 0,
    DNSBL_OPTION_PAGE = 1,
    DNSBL_OPTION_ZONE = 2,
    DNSBL_OPTION_ANSWERS = 3,
};

// The switch value that turns the look-ups on; any other is off.
#define DNSBL_ON 1
// The page of a refusal when option 1 is empty.
#define DNSBL_PAGE_DEFAULT "blocked"
// Longest query name, in characters; a longer one is cut.
#define DNSBL_QUERY_MAX 1022

class DnsblSection : public Section {
public:
    // Builds "dnsbl" and registers dnsbl_reqcheck at stage 0.
    DnsblSection();
    // Nothing to rebuild: the options are read where they are used.
    void update() override;

    // Takes the read lock, looks the request's domain up and refuses a
    // listed one: sets FILTER and DNSBL_IP, sends the page and fills the
    // log entry (the caller writes the records). 1 when refused, else 0.
    int check_and_block(CONNECTION_T *connection);

private:
    // Option getters answering the defaults for a missing or empty
    // option; the caller holds the lock.
    bool on() const;
    std::string page_get() const;
    std::string zone_get() const;
    const IpRangeList *answers_get() const;
};

extern DnsblSection *dnsbl_section;

// The name looked up for host in zone: one trailing "." of the host is
// dropped, then the text after its second dot from the end (the whole host
// with fewer than two dots), a dot and the zone, cut at DNSBL_QUERY_MAX.
std::string dnsbl_query_name(const char *host, const char *zone);

// Stage-0 callback: 1 when the request was refused (page sent), else 0;
// 0 while the section is absent.
int dnsbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer);
