// IPv4 address ranges and port ranges: the values of IP_RANGE_LIST and
// PORT_RANGE_LIST fields, and the membership tests that rules run on the
// request road.
//
// Texts: an address is four decimal parts 0..255 joined by "."; an address
// range is one address, or two joined by the first "-" (an empty side is
// 0.0.0.0 or 255.255.255.255, an empty text the whole space); a port range
// is one port 1..65535, or two joined by the first "-" (no empty side).
// Lists are ranges joined by "," under the StringList split rule. An empty
// list matches everything. Every refusal throws ConfigError; nothing here
// logs.
//
// The lists are read under the lock of the section owning them and changed
// only under its write lock; the classes hold no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stringlist.h"

// Dotted address to number, first part in the highest byte (10.1.2.3 is
// 167838211). Leading spaces are skipped; the rest is split at "." by the
// StringList rule and must give exactly four parts, each a whole decimal
// number 0..255 (leading white space and a sign accepted, an empty part is
// 0). Anything else throws ConfigError.
uint32_t address_to_int(const std::string &text);
uint32_t address_to_int(const char *text);

// Addresses low..high inclusive, unsigned; none when low > high.
class IpRange {
public:
    explicit IpRange(const std::string &text);

    // 1 when the address lies in the range; ConfigError when the text is
    // not a dotted address.
    int has(const char *address) const;

    std::string low_text;
    uint32_t low;
    std::string high_text;
    uint32_t high;
};

// Ranges in text order, with the source text they were parsed from.
class IpRangeList {
public:
    IpRangeList() = default;
    // parse(text); a refused text throws ConfigError.
    explicit IpRangeList(const std::string &text);

    // Keeps text as the source text, then appends one range per part;
    // ConfigError at the first refused part, the parts before it appended.
    void parse(const std::string &text);

    // 1 when the list is empty (the address is not looked at), or when a
    // range holds the address; else 0. The address is converted once per
    // call; ConfigError when it is not a dotted address.
    int has(const char *address) const;

    // Numeric form for callers that already hold the address.
    int has(uint32_t address) const;

    bool empty() const { return ranges.empty(); }
    size_t size() const { return ranges.size(); }
    const std::string &text_get() const { return text; }

    std::vector<IpRange> ranges;
    std::string text;
};

// Ports first..last inclusive; none when first > last.
class PortRange {
public:
    explicit PortRange(const std::string &text);

    int has(int port) const { return port >= first && port <= last; }

    int first;
    int last;
};

// Port ranges in text order (no source text).
class PortRangeList {
public:
    PortRangeList() = default;
    // parse(text); a refused text throws ConfigError.
    explicit PortRangeList(const std::string &text);

    // Appends one range per part; ConfigError at the first refused part
    // (an empty part is refused), the parts before it appended.
    void parse(const std::string &text);

    // 1 when the list is empty or a range holds the port; else 0.
    int has(int port) const;

    bool empty() const { return ranges.empty(); }
    size_t size() const { return ranges.size(); }

    std::vector<PortRange> ranges;
};
