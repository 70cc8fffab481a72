// The ClamAV scanner (see clamav.h).
#include "clamav.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "cache.h"
#include "coding.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "misc.h"
#include "network.h"
#include "processors.h"
#include "refusal.h"
#include "socket.h"

ClamAVSection *clamav_section = nullptr;

std::atomic<bool> clamav_instream{false};

const clamav_calls_t clamav_calls_default = { CLAMAV_TIMEOUT };
clamav_calls_t clamav_calls = clamav_calls_default;

// Item field positions of a rule.
enum {
    CLAMAV_FIELD_ENABLED = 0,
    CLAMAV_FIELD_COMMENT = 1,
    CLAMAV_FIELD_GROUPS = 2,
    CLAMAV_FIELD_PROFILES = 3,
    CLAMAV_FIELD_PAGE = 4,
};

// A STREAM exchange whose first reply was no PORT line: the daemon is to
// be asked with INSTREAM. Never returned by clamav_scan.
#define CLAMAV_NO_STREAM 2

// Results of clamav_send.
#define CLAMAV_SENT 0
#define CLAMAV_SEND_FAILED -1
#define CLAMAV_SEND_TIMEOUT -2

ClamAV::ClamAV(const Item &item)
{
    enabled = filter_item_field(item, CLAMAV_FIELD_ENABLED).ivalue;
    comment = filter_item_field(item, CLAMAV_FIELD_COMMENT).text;
    groups = filter_item_field(item, CLAMAV_FIELD_GROUPS).strlist;
    profiles = filter_item_field(item, CLAMAV_FIELD_PROFILES).strlist;
    page = filter_item_field(item, CLAMAV_FIELD_PAGE).text;
}

// ---------------------------------------------------------------------------
// Reading the daemon's lines.

int clamav_port_parse(const char *line)
{
    if (line == nullptr || strncmp(line, "PORT", 4) != 0)
        return -1;
    // As "PORT %d" reads it: blanks, a sign, at least one digit; whatever
    // follows the digits is not looked at.
    const char *p = line + 4;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    const char *digits = *p == '+' || *p == '-' ? p + 1 : p;
    if (*digits < '0' || *digits > '9')
        return -1;
    errno = 0;
    long port = strtol(p, nullptr, 10);
    if (errno == ERANGE || port < 1 || port > 65535)
        return 0;
    return static_cast<int>(port);
}

int clamav_result_parse(const char *line, std::string *name)
{
    char **words = string_break(line, ' ');
    int count = array_length(words);
    int verdict = CLAMAV_FAILED;

    if (count == 2)
        verdict = CLAMAV_CLEAN;
    if (count == 3) {
        verdict = CLAMAV_INFECTED;
        if (name != nullptr)
            *name = words[1];
    }
    array_free(words);
    return verdict;
}

// ---------------------------------------------------------------------------
// The exchange with the daemon.

// Sends size bytes straight from data, waiting at most timeout seconds for
// room each time the socket is full.
static int clamav_send(int fd, const char *data, size_t size, int timeout)
{
    int ms = poll_ms(timeout);

    while (size > 0) {
        struct pollfd pfd = { fd, POLLOUT, 0 };
        int r = p_poll(&pfd, 1, ms);
        if (r == -1 && errno == EINTR)
            continue;
        if (r == 0)
            return CLAMAV_SEND_TIMEOUT;
        if (r == -1)
            return CLAMAV_SEND_FAILED;
        ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            return CLAMAV_SEND_FAILED;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return CLAMAV_SENT;
}

// A connected local stream socket, or -1. The path is cut at
// CLAMAV_PATH_MAX characters; the connect waits at most timeout seconds.
static int clamav_local_connect(const std::string &path, int timeout)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    size_t length = path.size() < CLAMAV_PATH_MAX ? path.size() : CLAMAV_PATH_MAX;
    memcpy(address.sun_path, path.data(), length);

    int fd = s_socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    struct timeval wait = { timeout, 0 };
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The control connection to the daemon, or null (logged).
static Socket *clamav_control_open(const std::string &address, int port)
{
    int timeout = clamav_calls.timeout;

    if (address[0] == '/') {
        int fd = clamav_local_connect(address, timeout);
        if (fd == -1) {
            putlog(LOG_ALWAYS, "ClamAV: Please Verify that ClamAV is listening on %s",
                   address.c_str());
            return nullptr;
        }
        return new Socket(fd);
    }
    int fd = net_connect(address.c_str(), port, timeout);
    if (fd < 0) {
        putlog(LOG_ALWAYS, "ClamAV: Please Verify that ClamAV is listening on %s:%d",
               address.c_str(), port);
        return nullptr;
    }
    return new Socket(fd);
}

// Reads the result line from the control connection and judges it.
static int clamav_result_read(Socket *control, std::string *name)
{
    char line[CLAMAV_LINE_MAX];

    int n = control->GetLine(line, sizeof(line), clamav_calls.timeout);
    if (n < 0) {
        putlog(LOG_ALWAYS, "ClamAV: Please Verify the Socket Read Permissions");
        return CLAMAV_FAILED;
    }
    if (n == 0)
        return CLAMAV_FAILED;
    int verdict = clamav_result_parse(line, name);
    if (verdict == CLAMAV_CLEAN)
        putlog(LOG_DEBUG, "ClamAV: no viruses found");
    return verdict;
}

// The body on a data connection to the port the daemon named; a local
// socket's daemon is reached on 127.0.0.1. CLAMAV_SENT when all went.
static int clamav_data_send(const std::string &address, int port, const char *data,
                            size_t size)
{
    const char *host = address[0] == '/' ? "127.0.0.1" : address.c_str();
    int fd = net_connect(host, port, clamav_calls.timeout);
    if (fd < 0)
        return CLAMAV_SEND_FAILED;
    int sent = clamav_send(fd, data, size, clamav_calls.timeout);
    close(fd);
    return sent;
}

// STREAM: the command, the PORT line, the body on the data connection,
// the result line. CLAMAV_NO_STREAM when the first line is no PORT line.
static int clamav_stream(Socket *control, const std::string &address, const char *data,
                         size_t size, std::string *name)
{
    char line[CLAMAV_LINE_MAX];

    control->PutSock("STREAM\n");
    int n = control->GetLine(line, sizeof(line), clamav_calls.timeout);
    if (n < 0) {
        putlog(LOG_ALWAYS, "ClamAV: Please Verify the Socket Write Permissions");
        return CLAMAV_FAILED;
    }
    if (n == 0)
        return CLAMAV_FAILED;
    int port = clamav_port_parse(line);
    if (port == -1)
        return CLAMAV_NO_STREAM;
    if (port == 0)
        return CLAMAV_FAILED;
    if (clamav_data_send(address, port, data, size) != CLAMAV_SENT)
        return CLAMAV_FAILED;
    return clamav_result_read(control, name);
}

// INSTREAM: the command, then the body as chunks of a 4-byte big-endian
// length and the bytes, ended by a chunk of length 0, then the result
// line, all on the control connection. A write that fails (the daemon
// may refuse a stream over its limit with a reply, then close) still
// reads the reply; a write that times out ends the scan.
static int clamav_instream_scan(Socket *control, const char *data, size_t size,
                                std::string *name)
{
    control->PutSock("nINSTREAM\n");
    int sent = CLAMAV_SENT;
    for (;;) {
        size_t n = size < CLAMAV_CHUNK_MAX ? size : CLAMAV_CHUNK_MAX;
        uint32_t length = htonl(static_cast<uint32_t>(n));
        sent = clamav_send(control->fd, reinterpret_cast<const char *>(&length),
                           sizeof(length), clamav_calls.timeout);
        if (sent != CLAMAV_SENT || n == 0)
            break;
        sent = clamav_send(control->fd, data, n, clamav_calls.timeout);
        if (sent != CLAMAV_SENT)
            break;
        data += n;
        size -= n;
    }
    if (sent == CLAMAV_SEND_TIMEOUT)
        return CLAMAV_FAILED;
    return clamav_result_read(control, name);
}

// One exchange on a new control connection.
static int clamav_exchange(const std::string &address, int port, bool instream, const char *data,
                           size_t size, std::string *name)
{
    Socket *control = clamav_control_open(address, port);
    if (control == nullptr)
        return CLAMAV_FAILED;
    int verdict = instream ? clamav_instream_scan(control, data, size, name)
                           : clamav_stream(control, address, data, size, name);
    delete control;
    return verdict;
}

int clamav_scan(const std::string &address, int port, const char *data, size_t size,
                std::string *name)
{
    int verdict = CLAMAV_NO_STREAM;

    if (address.empty())
        return CLAMAV_FAILED;
    if (!clamav_instream.load())
        verdict = clamav_exchange(address, port, false, data, size, name);
    if (verdict == CLAMAV_NO_STREAM) {
        if (!clamav_instream.exchange(true))
            putlog(LOG_ANTIVIRUS, "ClamAV: daemon does not accept STREAM, using INSTREAM");
        verdict = clamav_exchange(address, port, true, data, size, name);
    }
    if (verdict == CLAMAV_FAILED)
        putlog(LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
    return verdict;
}

// ---------------------------------------------------------------------------
// Callbacks.

int clamav_respcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    if (clamav_section == nullptr)
        return 0;
    return clamav_section->check_and_block(connection, buffer);
}

int clamav_buffcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (clamav_section == nullptr)
        return 0;
    return clamav_section->check_match(connection);
}

// ---------------------------------------------------------------------------
// The section.

ClamAVSection::ClamAVSection() : Section("clamav", SECTION_RWLOCK)
{
    processors.Add(clamav_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(clamav_buffcheck, PROCESSOR_BUFFCHECK);
}

void ClamAVSection::update()
{
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

int ClamAVSection::enabled_get() const
{
    return filter_option_int(*this, CLAMAV_OPTION_ENABLED, 0);
}

std::string ClamAVSection::address_get() const
{
    return filter_option_text(*this, CLAMAV_OPTION_ADDRESS, CLAMAV_ADDRESS_DEFAULT);
}

int ClamAVSection::port_get() const
{
    return filter_option_int(*this, CLAMAV_OPTION_PORT, CLAMAV_PORT_DEFAULT);
}

std::string ClamAVSection::page_get() const
{
    return filter_option_text(*this, CLAMAV_OPTION_PAGE, CLAMAV_PAGE_DEFAULT);
}

const ClamAV *ClamAVSection::find(const CONNECTION_T *connection) const
{
    if (enabled_get() == 0 || (connection->bypass & BYPASS_ANTIVIRUS))
        return nullptr;
    for (const ClamAV &rule : rules)
        if (filter_rule_applies(connection, rule.enabled, rule.groups, rule.profiles))
            return &rule;
    return nullptr;
}

int ClamAVSection::check_match(CONNECTION_T *connection)
{
    read_lock();
    bool applies = find(connection) != nullptr;
    unlock();
    if (!applies)
        return 0;
    // A cache hit already scanned clean is not held again; an object
    // fetched anew is.
    if (!(connection->flags & CONN_FETCHED) && connection->cache_entry != nullptr &&
        cache_section != nullptr &&
        (cache_section->flag_get(connection->cache_entry) & CACHE_CLEAN)) {
        putlog(LOG_DEBUG, "ClamAV: cached file already checked for viruses");
        return 0;
    }
    return 1;
}

// The refusal of a held body, for reason (a virus name, or a coding the
// scanner cannot read): the page; the caller of stage 2 writes the records.
static void clamav_refuse(CONNECTION_T *connection, const std::string &page, const char *reason)
{
    connection->variables["AVSCANNER"] = "ClamAV";
    refusal_filter_set(connection, "Antivirus", reason);
    refusal_send(connection, { .page = page.c_str(), .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "ClamAV", .reason = reason,
                               .flags = REFUSAL_SELF | REFUSAL_NO_RECORDS });
}

int ClamAVSection::check_and_block(CONNECTION_T *connection, Filebuf *body)
{
    read_lock();
    const ClamAV *rule = find(connection);
    if (rule == nullptr) {
        unlock();
        return 0;
    }
    std::string page = !rule->page.empty() ? rule->page : page_get();
    std::string address = address_get();
    int port = port_get();
    unlock();

    const char *coding = connection->response != nullptr ? connection->response->content_encoding
                                                          : nullptr;
    if (coding_unreadable(coding)) {
        putlog(LOG_ANTIVIRUS, "ClamAV: " CODING_UNREADABLE_REASON ": %s", coding);
        clamav_refuse(connection, page, CODING_UNREADABLE_REASON);
        return 1;
    }

    std::string name;
    const char *data = body != nullptr ? body->data : nullptr;
    size_t size = body != nullptr && body->size > 0 ? static_cast<size_t>(body->size) : 0;
    int verdict = clamav_scan(address, port, data, size, &name);
    connection->flags |= verdict == CLAMAV_CLEAN ? CONN_SCAN_CLEAN : CONN_SCAN_UNSURE;
    if (verdict != CLAMAV_INFECTED)
        return 0;

    putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", name.c_str());
    connection->variables["VIRUSNAME"] = name;
    clamav_refuse(connection, page, name.c_str());
    return 1;
}
