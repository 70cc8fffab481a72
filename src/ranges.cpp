// Address and port ranges.
//
// IpRange/IpRangeList/PortRange/PortRangeList records are created by the
// field loader or by the rule code of a section and freed with it; they
// are read under the owning section's lock. Nothing here logs or locks.
#include "ranges.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// One dotted part of [p, end): a whole decimal number as strtol takes it
// (leading white space and one sign, then digits, nothing after), within
// 0..255; an empty part is 0. -1 when refused. The range is checked on the
// exact value, so no overflow can bring a large part back into range.
static int address_part(const char *p, const char *end)
{
    if (p == end)
        return 0;
    while (p < end && isspace((unsigned char)*p))
        p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    if (p == end || !isdigit((unsigned char)*p))
        return -1;
    unsigned value = 0;
    for (; p < end; p++) {
        if (!isdigit((unsigned char)*p))
            return -1;
        value = value * 10 + (unsigned)(*p - '0');
        if (value > 255)
            return -1;
    }
    if (negative && value != 0)
        return -1;
    return (int)value;
}

// Walks the text once with the StringList split rule at "." (empty parts
// kept, a final "." adds no part), so a test on the request road allocates
// nothing.
uint32_t address_to_int(const char *text)
{
    if (text == nullptr)
        throw ConfigError();
    while (*text == ' ')
        text++;

    const char *end = text + strlen(text);
    const char *p = text;
    uint32_t address = 0;
    int parts = 0;

    while (p < end) {
        const char *dot = (const char *)memchr(p, '.', (size_t)(end - p));
        const char *stop = dot ? dot : end;
        if (parts == 4)
            throw ConfigError();
        int value = address_part(p, stop);
        if (value < 0)
            throw ConfigError();
        address = address * 256 + (uint32_t)value;
        parts++;
        p = dot ? dot + 1 : end;
    }
    if (parts != 4)
        throw ConfigError();
    return address;
}

uint32_t address_to_int(const std::string &text)
{
    // A text with an embedded zero byte is no address.
    if (memchr(text.data(), '\0', text.size()) != nullptr)
        throw ConfigError();
    return address_to_int(text.c_str());
}

IpRange::IpRange(const std::string &text)
{
    size_t dash = text.find('-');

    if (dash == std::string::npos) {
        low_text = text.empty() ? "0.0.0.0" : text;
        high_text = text.empty() ? "255.255.255.255" : text;
    } else {
        low_text = text.substr(0, dash);
        high_text = text.substr(dash + 1);
        if (low_text.empty())
            low_text = "0.0.0.0";
        if (high_text.empty())
            high_text = "255.255.255.255";
    }
    low = address_to_int(low_text);
    high = address_to_int(high_text);
}

int IpRange::has(const char *address) const
{
    uint32_t a = address_to_int(address);
    return low <= a && a <= high;
}

IpRangeList::IpRangeList(const std::string &text)
{
    parse(text);
}

void IpRangeList::parse(const std::string &text)
{
    this->text = text;
    StringList parts(text, ',');
    for (const std::string &part : parts)
        ranges.emplace_back(part);
}

int IpRangeList::has(const char *address) const
{
    if (ranges.empty())
        return 1;
    return has(address_to_int(address));
}

int IpRangeList::has(uint32_t address) const
{
    if (ranges.empty())
        return 1;
    for (const IpRange &range : ranges) {
        if (range.low <= address && address <= range.high)
            return 1;
    }
    return 0;
}

// A whole port number 1..65535 as strtol takes it; ConfigError otherwise
// (the empty text included).
static int port_parse(const std::string &text)
{
    const char *start = text.c_str();
    char *stop = nullptr;

    errno = 0;
    long value = strtol(start, &stop, 10);
    if (stop == start || stop != start + text.size() || errno == ERANGE)
        throw ConfigError();
    if (value < 1 || value > 65535)
        throw ConfigError();
    return (int)value;
}

PortRange::PortRange(const std::string &text)
{
    size_t dash = text.find('-');

    if (dash == std::string::npos) {
        first = last = port_parse(text);
        return;
    }
    first = port_parse(text.substr(0, dash));
    last = port_parse(text.substr(dash + 1));
}

PortRangeList::PortRangeList(const std::string &text)
{
    parse(text);
}

void PortRangeList::parse(const std::string &text)
{
    StringList parts(text, ',');
    for (const std::string &part : parts)
        ranges.emplace_back(part);
}

int PortRangeList::has(int port) const
{
    if (ranges.empty())
        return 1;
    for (const PortRange &range : ranges) {
        if (range.has(port))
            return 1;
    }
    return 0;
}
