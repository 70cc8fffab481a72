// The DNS blacklist (see dnsbl.h).
#include "dnsbl.h"

#include <arpa/inet.h>
#include <cstring>

#include "connection.h"
#include "filter.h"
#include "log.h"
#include "logentry.h"
#include "misc.h"
#include "network.h"
#include "processors.h"
#include "refusal.h"

DnsblSection *dnsbl_section = nullptr;

int dnsbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (dnsbl_section == nullptr)
        return 0;
    return dnsbl_section->check_and_block(connection);
}

DnsblSection::DnsblSection() : Section("dnsbl", SECTION_RWLOCK)
{
    processors.Add(dnsbl_reqcheck, PROCESSOR_REQCHECK);
}

void DnsblSection::update()
{
}

bool DnsblSection::on() const
{
    return filter_option_int(*this, DNSBL_OPTION_ENABLED, 0) == DNSBL_ON;
}

std::string DnsblSection::page_get() const
{
    return filter_option_text(*this, DNSBL_OPTION_PAGE, DNSBL_PAGE_DEFAULT);
}

std::string DnsblSection::zone_get() const
{
    return filter_option_text(*this, DNSBL_OPTION_ZONE, "");
}

// Null when the option is missing or holds no range: an empty list would
// answer "inside" for every address.
const IpRangeList *DnsblSection::answers_get() const
{
    if (options.size() <= DNSBL_OPTION_ANSWERS || options[DNSBL_OPTION_ANSWERS].iprange.empty())
        return nullptr;
    return &options[DNSBL_OPTION_ANSWERS].iprange;
}

// A trailing dot names the same domain, so one is dropped before the last
// two labels are taken; otherwise "www.evil.example." would be looked up as
// "example..zone" and pass.
std::string dnsbl_query_name(const char *host, const char *zone)
{
    size_t length = strlen(host);
    if (length > 0 && host[length - 1] == '.')
        length--;

    size_t start = 0;
    int dots = 0;
    for (size_t i = length; i > 0; i--) {
        if (host[i - 1] == '.' && ++dots == 2) {
            start = i;
            break;
        }
    }
    std::string name(host + start, length - start);
    name += '.';
    name += zone;
    if (name.size() > DNSBL_QUERY_MAX)
        name.resize(DNSBL_QUERY_MAX);
    return name;
}

// The first address of the answer as a number (host order) and in dotted
// decimal.
static uint32_t dnsbl_answer(const HOSTENT *answer, char *text, size_t size)
{
    struct in_addr address;

    memcpy(&address.s_addr, answer->addr, sizeof(address.s_addr));
    if (inet_ntop(AF_INET, &address, text, size) == nullptr)
        text[0] = '\0';
    return ntohl(address.s_addr);
}

// The refusal of a listed domain: the template variables, the page and the
// log entry (records by the request stage).
static void dnsbl_refuse(CONNECTION_T *connection, const std::string &page, const char *address)
{
    refusal_filter_set(connection, "DNS BlackList", nullptr);
    connection->variables["DNSBL_IP"] = address;
    refusal_send(connection, { .page = page.c_str(), .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "DNSBL", .reason = address,
                               .flags = REFUSAL_SELF | REFUSAL_NO_RECORDS });
}

int DnsblSection::check_and_block(CONNECTION_T *connection)
{
    const char *host = filter_request_host(connection);
    char address[INET_ADDRSTRLEN];
    std::string zone;
    const IpRangeList *answers;
    HOSTENT *answer;

    if (host[0] == '\0' || (connection->bypass & BYPASS_DNSBL))
        return 0;
    read_lock();
    zone = zone_get();
    answers = answers_get();
    if (!on() || zone.empty() || answers == nullptr) {
        unlock();
        return 0;
    }
    answer = net_dns(dnsbl_query_name(host, zone.c_str()).c_str());
    if (answer == nullptr) {
        unlock();
        return 0;
    }
    if (!answers->has(dnsbl_answer(answer, address, sizeof(address)))) {
        unlock();
        hostent_free(answer);
        return 0;
    }
    dnsbl_refuse(connection, page_get(), address);
    unlock();
    hostent_free(answer);
    putlog(LOG_DNSBL, "domain %s is blacklisted", host);
    return 1;
}
