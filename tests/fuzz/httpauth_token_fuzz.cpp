// Any bytes as the client's next request in an NTLM or Negotiate login: the
// login relay runs one handshake whose first round trip the service
// answers with a challenge and whose second it accepts, with the client's
// answer read from a socket that holds the input and then ends. Besides the
// sanitizers' checks:
//  - the relay writes one or two round trips to the service, each exactly
//    the request line and three lines, so a client value never adds a line
//    of its own;
//  - the second round trip carries the token and X-Forwarded-For value of
//    the request the relay took over, whole, as the raw-value reader finds
//    them, without line breaks or the blanks around them;
//  - the login succeeds only with a second round trip, and the connection
//    always keeps a request; a body the relay read is the one the request
//    announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "httpauth.h"
#include "mem.h"
#include "socket.h"

#include "fuzz_input.h"

namespace {

const char FIRST[] = "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n"
                     "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
const char REPLIES[] = "HTTP/1.1 407 Login\r\nProxy-Authenticate: NTLM c\r\n\r\n"
                       "HTTP/1.1 200 OK\r\nProxy-Authenticate: carol\r\n\r\n";
const char CLIENT_IP[] = "10.0.0.1";

// A socket for the relay whose peer has sent text and ended: the peer's
// descriptor is returned in *peer.
Socket *fuzz_socket(const char *text, size_t size, int *peer)
{
    int fds[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fds[1], text + done, size - done);
        CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    *peer = fds[1];
    return new Socket(fds[0]);
}

// Everything the relay wrote to a peer.
std::string fuzz_drain(int fd)
{
    std::string out;
    char buffer[65536];
    shutdown(fd, SHUT_RD);
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// The round trip the service must receive for this request.
std::string fuzz_round_trip(const HEADER *request)
{
    bool found = false;
    std::string forwarded = httpauth_raw_value(request->header, "X-Forwarded-For", &found);
    if (!found)
        forwarded = CLIENT_IP;
    const char *line = request->type == HEADER_DIRECT_REQUEST ? "Authorization"
                                                              : "Proxy-Authorization";
    std::string token = httpauth_raw_value(request->header, line, &found);
    CHECK(found || token.empty());
    for (const std::string *value : { &forwarded, &token }) {
        CHECK(value->find_first_of("\r\n") == std::string::npos);
        if (!value->empty()) {
            CHECK(value->front() != ' ' && value->front() != '\t');
            CHECK(value->back() != ' ' && value->back() != '\t');
        }
    }
    std::string host = HTTPAUTH_HOST;
    return "GET http://" + host + "/authenticate HTTP/1.1\r\nHost: " + host +
           "\r\nX-Forwarded-For: " + forwarded + "\r\nProxy-Authorization: " + token +
           "\r\n\r\n";
}

size_t fuzz_count(const std::string &text, const char *what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CONNECTION_T *connection = connection_new();
    connection->ip = xstrdup(CLIENT_IP);
    connection->auth_scheme = AUTH_SCHEME_NTLM;
    connection->request = http_header_parse_request(FIRST);
    CHECK(connection->request != nullptr);
    const std::string first_trip = fuzz_round_trip(connection->request);
    connection->body = new Filebuf();
    int client = -1, service = -1;
    connection->client = fuzz_socket(reinterpret_cast<const char *>(data), size, &client);
    connection->server = fuzz_socket(REPLIES, sizeof(REPLIES) - 1, &service);

    int result = ntlm_communicate(connection, nullptr);
    CHECK(result == 200 || result == 407);
    CHECK(connection->server == nullptr);
    CHECK(connection->request != nullptr);
    CHECK(connection->body != nullptr);

    std::string trips = fuzz_drain(service);
    CHECK(trips.compare(0, first_trip.size(), first_trip) == 0);
    std::string second = trips.substr(first_trip.size());
    CHECK(result == 407 || !second.empty());
    if (!second.empty()) {
        // The second round trip is made only for a request the relay took
        // over.
        CHECK(second == fuzz_round_trip(connection->request));
        CHECK(fuzz_count(second, "\r\n") == 5 && fuzz_count(second, "\n") == 5);
        CHECK(static_cast<uint32_t>(connection->body->size) == connection->body_size);
    }

    fuzz_drain(client);
    close(client);
    close(service);
    delete connection->client;
    connection->client = nullptr;
    delete connection->body;
    connection->body = nullptr;
    http_header_free(connection->request);
    connection->request = nullptr;
    connection_free(connection);
    return 0;
}
