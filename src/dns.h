// Host name resolution records.
#pragma once

// One resolved IPv4 address: addr points to a separately allocated copy of
// the address in network byte order, len is 4. Made by p_gethostbyname()
// (and the DNS cache), released by hostent_free().
struct HOSTENT {
    char *addr;
    int len;
};
