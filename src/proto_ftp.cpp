// The FTP gateway (see proto_ftp.h).
#include "proto_ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cache.h"
#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "ftpsection.h"
#include "globals.h"
#include "header.h"
#include "headerio.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "processors.h"
#include "protocol.h"
#include "proto_http.h"
#include "refusal.h"
#include "socket.h"
#include "stats.h"
#include "urlcommand.h"

// Login rounds one request tries before it gives up: the first, and the
// ones after a reused control connection turned out dead.
#define FTP_LOGIN_ROUNDS 3

namespace {

// What one call of protocol_ftp works on; lives on its stack.
struct ftp_request_t {
    CGIMap query;           // the arguments after the first "?"
    std::string path;       // request path up to that "?", as received (encoded)
    std::string decoded;    // path percent-decoded: what the server is sent
    std::string parent;     // decoded path through its last "/"
    std::string file;       // decoded path after its last "/"
    const char *method;
    const char *url;
};

} // namespace

/* ------------------------------------------------------------ helpers --- */

// Sends a page and records the log status.
static void ftp_page(CONNECTION_T *connection, const char *name, int status, int logstatus)
{
    refusal_send(connection, { .page = name, .page_status = status, .log_status = logstatus,
                               .flags = REFUSAL_NO_RECORDS });
}

// The end of every failure: the response made here is freed and the
// control connection is closed rather than pooled. A failure that
// recorded a log status (a page was sent) writes the log lines, so that
// the status reaches the logs.
static int ftp_fail(CONNECTION_T *connection, HEADER *response)
{
    if (response != nullptr) {
        if (connection->response == response)
            connection->response = nullptr;
        http_header_free(response);
    }
    connection->keepalive_server = 0;
    if (connection->logentry.status != 0)
        refusal_records_write(connection);
    return -1;
}

// Gives up the connection's cache entry: invalidated or just closed.
static void ftp_cache_drop(CONNECTION_T *connection, bool invalidate)
{
    if (connection->cache_entry == nullptr || cache_section == nullptr)
        return;
    if (invalidate)
        cache_section->invalidate(connection->cache_entry);
    else
        cache_section->cache_close(connection->cache_entry, false);
    connection->cache_entry = nullptr;
    connection->cache_hit = CacheHit();
    connection->flags &= ~CONN_READ_ALONG;
}

// What became of a held body (ftp_send_buffered).
enum {
    FTP_BODY_REFUSED = -1,  // a response stage refused it and sent its page
    FTP_BODY_ANSWERED = 0,  // a hook answered in its place (the "score" page)
    FTP_BODY_SENT = 1,      // sent whole, or streamed without holding
};

// The end of an answered exchange: the log lines. A response header made
// here (a file, the directory redirect) gives status 200, the body bytes
// received (a copy served from the cache has recorded the bytes it sent)
// and "text/plain", and is freed. A body that was not sent leaves the log
// entry as the refusal or the page left it; a refused body's cache entry
// is dropped, so the next request fetches and checks it again.
static int ftp_end(CONNECTION_T *connection, HEADER *response, int sent = FTP_BODY_SENT)
{
    if (response != nullptr) {
        if (sent == FTP_BODY_SENT) {
            connection->logentry.status = 200;
            if (!(connection->flags & CONN_VALIDATED))
                connection->logentry.size = (int) connection->server_bytes;
            logentry_set(&connection->logentry.mime, "text/plain");
        }
        if (connection->response == response)
            connection->response = nullptr;
        http_header_free(response);
    }
    if (sent == FTP_BODY_REFUSED)
        ftp_cache_drop(connection, true);
    refusal_records_write(connection);
    return 1;
}

// Percent-decodes text; "+" stays "+" unless form is set (query values).
// Zero bytes are kept, so that callers can refuse them.
static std::string ftp_decode(const std::string &text, bool form)
{
    std::string out;

    for (size_t i = 0; i < text.size(); i++) {
        int high = i + 2 < text.size() ? hex_value((unsigned char) text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_value((unsigned char) text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            out += (char) (high * 16 + low);
            i += 2;
        } else if (form && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

static bool ftp_has_line_break(const std::string &text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

static bool ftp_has_control(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// The query arguments the gateway acts on.
static const char *const ftp_arguments[] = {"action", "argument", "filename", "order", "field"};

// Whether a query argument the gateway acts on holds a control byte once
// decoded: in the parsed map (whose decoding reads "%" and one hex digit
// as a byte) or in the raw pairs, split as the map splits them and decoded
// strictly (the map's values stop at a zero byte).
static bool ftp_query_refused(const std::string &query, const CGIMap &parsed)
{
    bool refused = false;

    for (const char *n : ftp_arguments) {
        auto found = parsed.find(n);
        if (found != parsed.end() && ftp_has_control(found->second))
            return true;
    }

    cgimap_split(query, [&refused](std::string_view name, std::string_view value) {
        std::string decoded = ftp_decode(std::string(name), true);
        for (const char *n : ftp_arguments)
            if (decoded == n && ftp_has_control(ftp_decode(std::string(value), true)))
                refused = true;
    });
    return refused;
}

// Reads one reply line of at most size bytes into line; its code, or -1
// when no line came.
static int ftp_reply_line(CONNECTION_T *connection, char *line, int size)
{
    if (connection->server == nullptr)
        return -1;
    if (connection->server->GetLine(line, size, ftpsection_timeout()) <= 0)
        return -1;
    return atoi(line);
}

/* ------------------------------------------------------------- replies --- */

int ftp_code_wait(CONNECTION_T *connection, int code, int code2)
{
    char line[FTP_REPLY_LINE_MAX];
    int last = -1;

    for (int i = 0; i < FTP_REPLY_LINES_MAX; i++) {
        int result = ftp_reply_line(connection, line, sizeof(line));
        if (result == -1)
            return last;
        last = result;
        if (last == code || last == code2)
            return last;
    }
    putlog(LOG_ERROR, "ftp: [IP:%s] reply of more than %d lines refused", connection_ip(connection),
           FTP_REPLY_LINES_MAX);
    return -1;
}

// The reply to a transfer command: 0 when it goes on (1xx, 2xx), -1 when
// the server refused it (4xx, 5xx) or did not answer.
static int ftp_command_reply(CONNECTION_T *connection)
{
    char line[FTP_REPLY_LINE_MAX];

    for (int i = 0; i < FTP_REPLY_LINES_MAX; i++) {
        int code = ftp_reply_line(connection, line, sizeof(line));
        if (code == -1 || (code >= 400 && code <= 599))
            return -1;
        if (code >= 100 && code <= 299)
            return 0;
    }
    return -1;
}

/* ---------------------------------------------------- data connections --- */

// The data port of a 227 reply: "(" and six numbers of digits only, each
// 0..255, separated by ","; the port must not be 0. -1 when it is not so.
// The announced address is not used.
static int ftp_pasv_port(const char *line)
{
    const char *p = strchr(line, '(');
    int value[6];

    if (p == nullptr)
        return -1;
    p++;
    for (int i = 0; i < 6; i++) {
        if (*p < '0' || *p > '9')
            return -1;
        value[i] = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            value[i] = value[i] * 10 + (*p - '0');
            if (value[i] > 255)
                return -1;
        }
        if (i < 5 && *p++ != ',')
            return -1;
    }
    if (*p == ',')
        return -1;
    int port = value[4] * 256 + value[5];
    return port != 0 ? port : -1;
}

// Waits for the 227 reply to PASV; the data port, or -1.
static int ftp_pasv_wait(CONNECTION_T *connection)
{
    char line[FTP_PASV_LINE_MAX];

    for (int i = 0; i < FTP_REPLY_LINES_MAX; i++) {
        if (connection->server->GetLine(line, sizeof(line), ftpsection_timeout()) <= 0)
            return -1;
        if (strncmp(line, "227", 3) == 0)
            return ftp_pasv_port(line);
    }
    return -1;
}

static Socket *ftp_passive_setup(CONNECTION_T *connection, const char *command)
{
    struct sockaddr_in peer;
    socklen_t length = sizeof(peer);
    char host[INET_ADDRSTRLEN];
    HEADER *request = connection->request;

    putlog(LOG_DEBUG, "ftp: [IP:%s] setting up a PASV connection mode %s %s", connection_ip(connection),
           request != nullptr && request->method != nullptr ? request->method : "",
           request != nullptr && request->url != nullptr ? request->url : "");
    connection->server->PutSock("PASV\r\n");
    int port = ftp_pasv_wait(connection);
    if (port == -1) {
        putlog(LOG_ERROR, "ftp: [IP:%s] no usable PASV reply", connection_ip(connection));
        return nullptr;
    }
    // The data connection goes to the control connection's peer, whatever
    // address the reply names.
    if (getpeername(connection->server->fd, (struct sockaddr *) &peer, &length) != 0 ||
        peer.sin_family != AF_INET || inet_ntop(AF_INET, &peer.sin_addr, host, sizeof(host)) == nullptr)
        return nullptr;

    connection->server->PutSock("%s", command);
    int fd = net_connect(host, port, ftpsection_timeout());
    if (fd < 0)
        return nullptr;
    // Made here; the caller deletes it.
    Socket *data = new Socket(fd);
    if (ftp_command_reply(connection) != 0) {
        delete data;
        return nullptr;
    }
    return data;
}

static int64_t ftp_clock_ms(void)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t) now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits for the server's data connection on the listening socket while
// watching the control connection for a refusal of the command (*replied
// is set once the command was accepted). Only a connection from the
// control connection's peer is taken. The accepted descriptor, or -1.
static int ftp_active_accept(CONNECTION_T *connection, int listener, const struct sockaddr_in *peer,
                             bool *replied)
{
    int64_t deadline = ftp_clock_ms() + (int64_t) ftpsection_timeout() * 1000;
    char line[FTP_REPLY_LINE_MAX];
    Socket *control = connection->server;

    for (;;) {
        int64_t left = deadline - ftp_clock_ms();
        if (left <= 0)
            return -1;
        struct pollfd pfd[2] = {{listener, POLLIN, 0}, {control->fd, POLLIN, 0}};
        int ready = control->Pending() ? 1 : poll(pfd, 2, (int) left);
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        if (control->Pending() || pfd[1].revents != 0) {
            int code = ftp_reply_line(connection, line, sizeof(line));
            if (code == -1 || (code >= 400 && code <= 599))
                return -1;
            if (code >= 100 && code <= 299)
                *replied = true;
            continue;
        }
        if (!(pfd[0].revents & POLLIN))
            continue;

        struct sockaddr_in from;
        socklen_t length = sizeof(from);
        int fd = accept4(listener, (struct sockaddr *) &from, &length, SOCK_CLOEXEC);
        if (fd == -1)
            continue;
        if (from.sin_family == AF_INET && from.sin_addr.s_addr == peer->sin_addr.s_addr)
            return fd;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        putlog(LOG_SECURITY, "ftp: [IP:%s] data connection from %s refused", connection_ip(connection), text);
        close(fd);
    }
}

static Socket *ftp_active_setup(CONNECTION_T *connection, const char *command)
{
    struct sockaddr_in local, peer;
    socklen_t length = sizeof(local);
    socklen_t peer_length = sizeof(peer);
    int fd = connection->server->fd;

    if (getsockname(fd, (struct sockaddr *) &local, &length) != 0 || local.sin_family != AF_INET ||
        getpeername(fd, (struct sockaddr *) &peer, &peer_length) != 0)
        return nullptr;
    local.sin_port = 0;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == -1)
        return nullptr;
    length = sizeof(local);
    if (bind(listener, (struct sockaddr *) &local, sizeof(local)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *) &local, &length) != 0) {
        close(listener);
        return nullptr;
    }

    char *port = ftpport_create(&local);
    connection->server->PutSock("PORT %s\r\n", port != nullptr ? port : "");
    free(port);
    if (ftp_code_wait(connection, 200, 0) == -1) {
        close(listener);
        return nullptr;
    }
    connection->server->PutSock("%s", command);
    bool replied = false;
    int data = ftp_active_accept(connection, listener, &peer, &replied);
    close(listener);
    if (data < 0)
        return nullptr;
    // Made here; the caller deletes it. A server that connected before
    // it answered the command (some connect on PORT) is answered now.
    Socket *socket = new Socket(data);
    if (!replied && ftp_command_reply(connection) != 0) {
        delete socket;
        return nullptr;
    }
    return socket;
}

Socket *ftp_transfer_setup(CONNECTION_T *connection, const char *format, ...)
{
    char command[FTP_COMMAND_MAX + 1];
    va_list arguments;

    va_start(arguments, format);
    int n = vsnprintf(command, sizeof(command), format, arguments);
    va_end(arguments);
    if (n < 0 || n > FTP_COMMAND_MAX) {
        putlog(LOG_ERROR, "ftp: [IP:%s] transfer command longer than %d characters refused",
               connection_ip(connection), FTP_COMMAND_MAX);
        return nullptr;
    }
    if (connection->server == nullptr)
        return nullptr;
    if (ftpsection_passive() != 0)
        return ftp_passive_setup(connection, command);
    return ftp_active_setup(connection, command);
}

Filebuf *ftp_transfer_filebuf(CONNECTION_T *connection, int side, Socket *data, int length)
{
    // Made here; the caller deletes it.
    Filebuf *buffer = new Filebuf;
    int limit = length < 0 || length > FTP_BUFFER_MAX ? FTP_BUFFER_MAX : length;

    if (data == nullptr)
        return buffer;
    Socket *control = connection->server;
    if (side == SIDE_SERVER)
        connection->server = data;
    char *block = net_block();
    while (buffer->size < limit) {
        int want = limit - buffer->size < BLOCKSIZE ? limit - buffer->size : BLOCKSIZE;
        int n = data->Read(block, want, ftpsection_timeout());
        if (n <= 0)
            break;
        buffer->Add(block, (size_t) n);
    }
    connection->server = control;
    return buffer;
}

int ftp_transfer(CONNECTION_T *connection, int side, Socket *data, int length)
{
    if (data == nullptr)
        return -1;
    Socket *control = connection->server;
    uint32_t failed = connection->flags & CONN_FAILED;
    connection->flags &= ~CONN_FAILED;
    if (side == SIDE_SERVER)
        connection->server = data;
    int count = net_transfer(connection, side, length);
    connection->server = control;
    bool broke = (connection->flags & CONN_FAILED) != 0;
    connection->flags |= failed;
    return broke ? -1 : count;
}

int protocol_ftp_read_callback(void *data, int length, const char *bytes)
{
    CONNECTION_T *connection = static_cast<CONNECTION_T *>(data);

    if (length <= 0)
        return 0;
    if (connection->cache_entry != nullptr && cache_section != nullptr &&
        cache_section->add(connection->cache_entry, bytes, length) == -1 &&
        (connection->flags & CONN_PREFETCH))
        return -1;
    connection->server_bytes += (uint32_t) length;
    return download_allowance_take(connection, (uint32_t) length);
}

/* ---------------------------------------------------------------- login --- */

static bool ftp_credential_refused(const char *text)
{
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

// USER and PASS: 0 logged in, 1 no reply to USER, -1 failed (page sent).
static int ftp_user_pass(CONNECTION_T *connection, ftp_request_t *r)
{
    HEADER *request = connection->request;
    const char *user = request->url_user != nullptr ? request->url_user : "";
    const char *password = request->url_password != nullptr ? request->url_password : "";
    char line[FTP_REPLY_LINE_MAX];

    if (ftp_credential_refused(user) || ftp_credential_refused(password)) {
        putlog(LOG_SECURITY, "ftp: [IP:%s] line break in login refused for %s %s", connection_ip(connection),
               r->method, r->url);
        ftp_page(connection, "badauth", 401, 401);
        return -1;
    }
    connection->server->PutSock("USER %s\r\n", user);
    int code = ftp_code_wait(connection, 331, 530);
    if (code == 530) {
        putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s", connection_ip(connection), user);
        ftp_page(connection, "badauth", 401, 401);
        return -1;
    }
    if (code == -1)
        return 1;
    connection->server->PutSock("PASS %s\r\n", password);
    code = ftp_reply_line(connection, line, sizeof(line));
    if (code == -1 || code == 530) {
        putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
               connection_ip(connection), user);
        ftp_page(connection, "badauth", 401, 401);
        return -1;
    }
    return 0;
}

// A new control connection in place of a dead reused one: 0, or -1.
static int ftp_reconnect(CONNECTION_T *connection, ftp_request_t *r)
{
    if (protocol_reconnect(connection) >= 0 && connection->server != nullptr)
        return 0;
    putlog(LOG_ERROR, "ftp: [IP:%s] connection failed again to %s %s", connection_ip(connection), r->method,
           r->url);
    return -1;
}

static int ftp_noconnect(CONNECTION_T *connection, ftp_request_t *r)
{
    putlog(LOG_ERROR, "ftp: [IP:%s] connection failed to %s %s", connection_ip(connection), r->method, r->url);
    ftp_page(connection, "noconnect", 200, 503);
    return -1;
}

// Logs in unless the control connection is logged in already, and sets
// binary mode. A reused connection that turns out dead is replaced by a
// new one. 0, or -1 (page sent where one applies).
static int ftp_login(CONNECTION_T *connection, ftp_request_t *r)
{
    bool reused = (connection->flags & CONN_POOLED_SERVER) != 0 || connection->keepalive_server == 1;

    for (int round = 0; round < FTP_LOGIN_ROUNDS; round++) {
        if (!(connection->flags & CONN_POOLED_SERVER)) {
            int result = ftp_user_pass(connection, r);
            if (result == -1)
                return -1;
            if (result == 1) {
                if (!reused)
                    return ftp_noconnect(connection, r);
                if (ftp_reconnect(connection, r) != 0)
                    return -1;
                reused = (connection->flags & CONN_POOLED_SERVER) != 0;
                continue;
            }
        }
        bool pooled = (connection->flags & CONN_POOLED_SERVER) != 0;
        connection->server->PutSock("TYPE I\r\n");
        int code = ftp_code_wait(connection, 200, 0);
        // A pooled connection the server has closed in the meantime answers
        // nothing, or only its parting 421: log in again, on a new one.
        if (pooled && code != 200 && code != 0) {
            connection->flags &= ~CONN_POOLED_SERVER;
            continue;
        }
        if (code == -1)
            return ftp_noconnect(connection, r);
        connection->flags |= CONN_POOLED_SERVER;
        connection->keepalive_server = 1;
        return 0;
    }
    return ftp_noconnect(connection, r);
}

/* ------------------------------------------------------------ requests --- */

// The request line, the query, the decoded path and its parts, and the
// default credentials. -1 when the request is refused (page sent).
static int ftp_request_prepare(CONNECTION_T *connection, ftp_request_t *r)
{
    HEADER *request = connection->request;
    std::string query;

    r->method = request->method != nullptr ? request->method : "";
    r->url = request->url != nullptr ? request->url : "";
    putlog(connection->flags & CONN_PREFETCH ? LOG_PREFETCH : LOG_REQUEST, "%s %s", r->method, r->url);
    statincr_ftprequests(connection);

    r->path = request->path != nullptr ? request->path : "/";
    size_t mark = r->path.find('?');
    if (mark != std::string::npos) {
        query = r->path.substr(mark + 1);
        r->query.parse(query);
        r->path.erase(mark);
    }
    if (r->path.empty())
        r->path = "/";
    r->decoded = ftp_decode(r->path, false);
    size_t slash = r->decoded.rfind('/');
    r->parent = r->decoded.substr(0, slash + 1);
    r->file = r->decoded.substr(slash + 1);

    if (ftp_has_line_break(r->decoded) || ftp_query_refused(query, r->query)) {
        putlog(LOG_SECURITY, "ftp: [IP:%s] control bytes in path or arguments refused: %s %s",
               connection_ip(connection), r->method, r->url);
        ftp_page(connection, "badrequest", 400, 400);
        return -1;
    }

    std::string user, password;
    if (request->url_user == nullptr && ftpsection_login(&user, &password)) {
        request->url_user = xstrdup(user.c_str());
        free(request->url_password);
        request->url_password = xstrdup(password.c_str());
    }
    return 0;
}

// Writes the action the query asks for; the replies are not awaited.
static void ftp_action(CONNECTION_T *connection, ftp_request_t *r)
{
    const std::string action = r->query["action"];
    const std::string argument = r->query["argument"];
    const std::string filename = r->query["filename"];
    Socket *s = connection->server;

    if (action.empty())
        return;
    if (action == "mkdir" && !argument.empty())
        s->PutSock("MKD %s\r\n", argument.c_str());
    else if (action == "raw" && !argument.empty())
        s->PutSock("%s\r\n", argument.c_str());
    else if (action == "delete")
        s->PutSock("DELE %s\r\n", filename.c_str());
    else if (action == "rmdir")
        s->PutSock("RMD %s\r\n", filename.c_str());
    else if (action == "rename" && !argument.empty()) {
        s->PutSock("RNFR %s\r\n", filename.c_str());
        s->PutSock("RNTO %s\r\n", argument.c_str());
    }
}

int ftp_listing_max = FTP_LISTING_MAX;

// LIST of the current directory: the listing text (the caller deletes
// it), or null when no data connection could be made.
static Filebuf *ftp_list(CONNECTION_T *connection)
{
    Socket *data = ftp_transfer_setup(connection, "LIST\r\n");

    if (data == nullptr)
        return nullptr;
    Filebuf *listing = ftp_transfer_filebuf(connection, SIDE_SERVER, data, ftp_listing_max);
    delete data;
    return listing;
}

static void ftp_list_sort(ftp_request_t *r, dir_t **list)
{
    const std::string order = r->query["order"];
    const std::string field = r->query["field"];
    int o = order == "ascending" ? 0 : order == "descending" ? 1 : -1;
    int f = field == "name" ? 1 : field == "size" ? 2 : field == "date" ? 3 : -1;

    if (o != -1 && f != -1) {
        *list = dir_list_sort(*list, o, f);
    } else if (ftpsection_sortfield() != 0) {
        *list = dir_list_sort(*list, ftpsection_sortorder(), ftpsection_sortfield());
    }
}

static int ftp_directory(CONNECTION_T *connection, ftp_request_t *r)
{
    ftp_action(connection, r);
    Filebuf *listing = ftp_list(connection);
    if (listing == nullptr) {
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to LIST %s %s", connection_ip(connection), r->method, r->url);
        ftp_page(connection, "noconnect", 200, 503);
        return ftp_fail(connection, nullptr);
    }
    if (url_command_find(connection->url_commands, "raw") != nullptr) {
        show_filebuf(connection, listing);
        delete listing;
        return ftp_end(connection, nullptr);
    }
    dir_t *list = dir_list_parse(listing);
    delete listing;
    const std::string argument = r->query["argument"];
    if (r->query["action"] == "rematch" && !argument.empty())
        list = dir_list_filter(list, argument.c_str());
    ftp_list_sort(r, &list);
    show_dirlist(connection, list);
    dir_list_free(list);
    return ftp_end(connection, nullptr);
}

// The directory named without its final "/": a redirect to the path with it.
static int ftp_redirect(CONNECTION_T *connection, ftp_request_t *r)
{
    // Made here, freed by ftp_end.
    HEADER *response = header_new();
    std::string location = r->path + "/";

    response->type = HEADER_RESPONSE;
    response->version = HEADER_HTTP11;
    response->status = 302;
    response->location = xstrdup(location.c_str());
    response->content_length = 0;
    response->flags |= HEADER_LENGTH;
    connection->response = response;
    header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    return ftp_end(connection, response);
}

/* ---------------------------------------------------------------- files --- */

// The parent directory and its listing entry for the file: fills the new
// response header. 0 goes on, -1 failed (page sent).
static int ftp_file_information(CONNECTION_T *connection, ftp_request_t *r, bool *listed)
{
    char line[FTP_REPLY_LINE_MAX];

    connection->server->PutSock("CWD %s\r\n", r->parent.c_str());
    int code = ftp_reply_line(connection, line, sizeof(line));
    if (code == -1) {
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to change directory to %s", connection_ip(connection),
               r->parent.c_str());
        ftp_page(connection, "noconnect", 200, 503);
        return -1;
    }
    if (code == 550) {
        putlog(LOG_ERROR, "ftp: [IP:%s] file not found %s %s", connection_ip(connection), r->method, r->url);
        ftp_page(connection, "nofile", 200, 404);
        return -1;
    }
    if (code != 250) {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", connection_ip(connection),
               r->method, r->url);
        ftp_page(connection, "badresponse", 200, 503);
        return -1;
    }

    Filebuf *listing = ftp_list(connection);
    if (listing == nullptr) {
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to LIST %s %s", connection_ip(connection), r->method, r->url);
        ftp_page(connection, "noconnect", 200, 404);
        return -1;
    }
    dir_t *list = dir_list_parse(listing);
    delete listing;

    // Made here, freed by ftp_end or ftp_fail.
    HEADER *response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = HEADER_HTTP11;
    response->status = 200;
    connection->response = response;

    dir_t *entry = list;
    while (entry != nullptr && r->file != entry->name)
        entry = entry->next;
    *listed = entry != nullptr;
    if (entry != nullptr) {
        char text[64];
        dir_time_format(entry, text, sizeof(text));
        response->last_modified = xstrdup(text);
        // A size that did not fit, or a link's own size, is no length.
        if (entry->size != DIR_SIZE_MAX && !entry->link) {
            response->content_length = entry->size;
            response->flags |= HEADER_LENGTH;
        }
    }
    dir_list_free(list);
    return 0;
}

// A held body through hook 1, the response stages and hook 2; when none
// of them stops, it is sent whole with its own length. FTP_BODY_*.
static int ftp_send_buffered(CONNECTION_T *connection, Filebuf *body)
{
    HEADER *response = connection->response;

    if (hooks.Execute(HOOK_PRERESPMOD, connection, body) == 1)
        return FTP_BODY_ANSWERED;
    if (!process_response(connection, body))
        return FTP_BODY_REFUSED;
    if (hooks.Execute(HOOK_POSTRESPMOD, connection, body) != 0)
        return FTP_BODY_ANSWERED;
    response->content_length = (uint32_t) body->size;
    response->flags |= HEADER_LENGTH;
    header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_send_body(connection, body);
    return FTP_BODY_SENT;
}

// The held copy from the cache, sent whole. A copy whose writer failed or
// that was invalidated is a failed transfer: the "badresponse" page, never
// an empty or short file. False when that page went out; *sent tells what
// became of the copy otherwise (FTP_BODY_*).
static bool ftp_cache_send_buffered(CONNECTION_T *connection, int *sent)
{
    Filebuf *body = http_cached_body(connection);

    if (body == nullptr) {
        ftp_page(connection, "badresponse", 200, 503);
        return false;
    }
    connection->logentry.size = body->size;
    *sent = ftp_send_buffered(connection, body);
    delete body;
    return true;
}

// A copy in the cache whose Last-Modified equals the listing's time: sent
// from the cache. 1 when the exchange was answered (or the download limit
// refused it: *limited), 0 when the copy was not valid and the file is
// fetched, -1 when the copy failed (a page went out). *sent tells what
// became of a held copy (FTP_BODY_*).
static int ftp_cache_validate(CONNECTION_T *connection, ftp_request_t *r, bool *limited,
                              int *sent)
{
    CACHEMAP *entry = connection->cache_entry;
    HEADER *listed = connection->response;

    if (!http_lastmodified_confirms(listed->last_modified, entry)) {
        statdecr_cachehit(connection);
        statincr_cachemiss(connection);
        statincr_cacherefreshmiss(connection);
        connection->logentry.set_cachecode(CACHE_CODE_REFRESH_MISS);
        putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", connection_ip(connection), r->url);
        ftp_cache_drop(connection, true);
        return 0;
    }
    putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", connection_ip(connection), r->url);
    statincr_cacherefreshhit(connection);
    connection->logentry.set_cachecode(CACHE_CODE_REFRESH_HIT);
    connection->flags &= ~CONN_REVALIDATE;
    connection->flags |= CONN_VALIDATED;
    cache_section->validated(entry);

    char *stored = cache_section->cachemap_headers(entry);
    HEADER *copy = stored != nullptr ? http_header_parse_response(stored) : nullptr;
    free(stored);
    if (copy == nullptr)
        copy = http_header_dup(listed);
    http_header_free(listed);
    // Made here (a copy of the stored header), freed by ftp_end.
    connection->response = copy;
    char age[32];
    snprintf(age, sizeof(age), "%u", (unsigned) http_cached_age_value(entry));
    free(copy->age);
    copy->age = xstrdup(age);

    if (!transfer_limit_check(connection)) {
        *limited = true;
        return 1;
    }
    xcache_header_update(connection, 0);
    if (connection->flags & CONN_BUFFERING)
        return ftp_cache_send_buffered(connection, sent) ? 1 : -1;
    if (connection->flags & CONN_HEAD) {
        header_send(copy, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
        return 1;
    }
    connection->logentry.size = (int) http_cached_send(connection, copy);
    return 1;
}

// A body whose byte count differs from the length announced from the
// listing leaves the client out of step: the connection is closed and
// the transfer counts as failed (no cache entry is kept of it).
static void ftp_length_check(CONNECTION_T *connection, HEADER *response, uint32_t count)
{
    if (!(response->flags & HEADER_LENGTH) || count == response->content_length)
        return;
    putlog(LOG_ERROR, "ftp: [IP:%s] file of %u bytes where the listing said %u",
           connection_ip(connection), (unsigned) count, (unsigned) response->content_length);
    connection->keepalive_client = 0;
    connection->flags |= CONN_FAILED;
}

// RETR and the body, held or streamed.
static int ftp_retrieve(CONNECTION_T *connection, ftp_request_t *r, HEADER *response)
{
    uint32_t before = connection->server_bytes;
    int sent = FTP_BODY_SENT;
    Socket *data = ftp_transfer_setup(connection, "RETR %s\r\n", r->decoded.c_str());

    if (data == nullptr) {
        ftp_cache_drop(connection, true);
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to retrieve FTP file %s %s", connection_ip(connection),
               r->method, r->url);
        ftp_page(connection, "nofile", 200, 404);
        return ftp_fail(connection, response);
    }
    data->CallBackAdd(protocol_ftp_read_callback, connection, SOCKET_EVENT_READ);

    if (connection->flags & CONN_BUFFERING) {
        buffertimeout_set(connection);
        Filebuf *body = ftp_transfer_filebuf(connection, SIDE_SERVER, data, -1);
        delete data;
        ftp_length_check(connection, response, connection->server_bytes - before);
        if (!(connection->flags & CONN_NOCLIENT))
            sent = ftp_send_buffered(connection, body);
        delete body;
    } else {
        header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
        if (ftp_transfer(connection, SIDE_SERVER, data, -1) == -1)
            connection->keepalive_client = 0;
        delete data;
        ftp_length_check(connection, response, connection->server_bytes - before);
    }
    return ftp_end(connection, response, sent);
}

// Opens a cache entry for storing an anonymous download.
static void ftp_cache_store(CONNECTION_T *connection, ftp_request_t *r, HEADER *response)
{
    const char *user = connection->request->url_user;
    Filebuf text;

    if (cache_section == nullptr || user == nullptr || strcasecmp(user, "anonymous") != 0)
        return;
    header_send_filebuf(&text, response, connection, SEND_CLIENT_RESPONSE);
    text.Add("", 1);
    uint32_t flags = connection->flags & CONN_PREFETCH ? CACHE_WRITING | CACHE_PREFETCHED : CACHE_WRITING;
    connection->cache_entry = cache_section->cache_open(connection, r->url, text.data, flags);
    if (connection->cache_entry == nullptr)
        return;
    putlog(LOG_CACHE, "ftp: [IP:%s] create: %s", connection_ip(connection), r->url);
    connection->flags |= CONN_FETCHED;
}

static int ftp_file(CONNECTION_T *connection, ftp_request_t *r)
{
    bool listed = false;

    if (ftp_file_information(connection, r, &listed) != 0)
        return ftp_fail(connection, connection->response);
    HEADER *response = connection->response;
    if (!listed) {
        connection->keepalive_client = 0;
        ftp_cache_drop(connection, false);
        putlog(LOG_WARNING, "ftp: [IP:%s] failed to retrieve FTP file information %s %s",
               connection_ip(connection), r->method, r->url);
    } else if (!(response->flags & HEADER_LENGTH)) {
        connection->keepalive_client = 0;
    }
    if ((connection->flags & CONN_PROCESSING) && buffer_check(connection))
        connection->flags |= CONN_BUFFERING;
    putlog(LOG_DEBUG, "[IP:%s] buffering: %d processing: %d", connection_ip(connection),
           (connection->flags & CONN_BUFFERING) ? 1 : 0, (connection->flags & CONN_PROCESSING) ? 1 : 0);

    if (connection->cache_entry != nullptr && cache_section != nullptr) {
        bool limited = false;
        int sent = FTP_BODY_SENT;
        int answered = ftp_cache_validate(connection, r, &limited, &sent);
        if (answered < 0)
            return ftp_fail(connection, connection->response);
        if (answered > 0) {
            if (!limited)
                return ftp_end(connection, connection->response, sent);
            http_header_free(connection->response);
            connection->response = nullptr;
            return 1;
        }
    }
    // A HEAD request stores nothing: its copy would have no body.
    if (listed && !(connection->flags & CONN_HEAD))
        ftp_cache_store(connection, r, response);

    if (!transfer_limit_check(connection)) {
        ftp_cache_drop(connection, true);
        http_header_free(response);
        connection->response = nullptr;
        return 1;
    }
    xcache_header_update(connection, 1);
    if (connection->flags & CONN_HEAD) {
        header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
        return ftp_end(connection, response);
    }
    return ftp_retrieve(connection, r, response);
}

/* ------------------------------------------------------------ gateway --- */

int protocol_ftp(CONNECTION_T *connection)
{
    ftp_request_t r;

    if (connection->request == nullptr || connection->server == nullptr)
        return ftp_fail(connection, nullptr);
    if (ftp_request_prepare(connection, &r) != 0)
        return ftp_fail(connection, nullptr);
    if (ftp_login(connection, &r) != 0)
        return ftp_fail(connection, nullptr);

    connection->server->PutSock("CWD %s\r\n", r.decoded.c_str());
    int code = ftp_code_wait(connection, 250, 550);
    if (code == 550)
        return ftp_file(connection, &r);
    if (code == 250) {
        ftp_cache_drop(connection, true);
        if (r.path.back() == '/')
            return ftp_directory(connection, &r);
        return ftp_redirect(connection, &r);
    }
    if (code == -1) {
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to change directory to %s", connection_ip(connection),
               r.path.c_str());
        ftp_page(connection, "noconnect", 200, 503);
    } else {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", connection_ip(connection),
               r.method, r.url);
        ftp_page(connection, "badresponse", 200, 503);
    }
    return ftp_fail(connection, nullptr);
}
