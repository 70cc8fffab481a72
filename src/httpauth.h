// The relay to the outside HTTP authentication service that verifies NTLM
// and Negotiate logins for the authentication stage.
//
// ntlm_communicate opens one TCP connection to the service per handshake
// and carries the client's authorization values to it, one round trip
// after another, relaying each challenge back to the client, until the
// service accepts or refuses the login. An acceptance leaves the user name
// and state 2 in the connection and stores the user's directory name and
// groups, as the service sent them in Location, in the directory-name
// cache.
//
// Ownership: the per-handshake socket lives in connection->server (the
// slot is empty when a request reaches the authentication stage) and only
// inside one call of ntlm_communicate, which empties the slot before every
// return. authservice_state, authservice_user and authservice_challenge
// belong to the connection and live as long as it does. Everything runs in
// the worker that holds the connection; no lock is taken here besides the
// directory-name cache's write lock inside update_dn_cache.
#pragma once

#include <string>

#include "header.h"

struct CONNECTION_T;

// The service's host name: a build setting (TALLOWFEN_AUTHSERVICE_HOST),
// resolved through DNS or /etc/hosts. Its port and connect time-out are
// fixed.
#ifndef HTTPAUTH_HOST
#define HTTPAUTH_HOST "tallowfen-authservice"
#endif
#define HTTPAUTH_PORT 8080
#define HTTPAUTH_CONNECT_TIMEOUT 10

// Exchange states (CONNECTION_T::authservice_state).
#define HTTPAUTH_RUNNING 0
#define HTTPAUTH_AUTHENTICATED 2
#define HTTPAUTH_FAILED (-1)

// Longest directory name and groups text taken from a Location value, in
// characters; segments after the second are ignored.
#define HTTPAUTH_LOCATION_SEGMENT_MAX 2047

// Largest body of a 407 reply that is read and dropped before the next
// round trip; a larger or chunked one ends the handshake.
#define HTTPAUTH_BODY_DROP_MAX 65536

// Runs the whole exchange for the connection's login: 200 when the service
// accepted it, else 407. Callers test connection->authservice_state (2:
// authenticated) rather than the result. scratch is not used.
int ntlm_communicate(CONNECTION_T *connection, char *scratch);

// Opens the per-handshake socket into connection->server: 0, or -1 when
// the service cannot be reached (logged). A socket already in the slot is
// kept (0).
int make_new_httpauth_socket(CONNECTION_T *connection);
// Sends what is pending on the per-handshake socket; nothing without one.
void flush_httpauth_socket(CONNECTION_T *connection);
// Flushes, closes and frees the per-handshake socket and empties the slot;
// nothing without one.
void close_httpauth_socket(CONNECTION_T *connection);

// One round trip with the service: 200 accepted, 407 a further challenge
// (kept in authservice_challenge), 500 refused or failed.
int validate_auth_tracking(CONNECTION_T *connection);
// Sends the last challenge to the client (401 for an origin-form request,
// else 407, kept alive) and reads, parses and takes over the client's next
// request with its body: 0, or -1 when the exchange cannot go on. A request
// that parses frees and replaces connection->request, also when -1 follows:
// no caller holds a pointer to the request across ntlm_communicate.
int send_auth_request_to_client(CONNECTION_T *connection);

// The value of the last line named name (any letter case) in a raw header
// block, whole: blanks after the colon and the line end left out. found
// tells whether there was such a line.
std::string httpauth_raw_value(const char *text, const char *name, bool *found);

// What one parsed reply of the service decides, before anything changes.
// The texts point into the reply or are copies; the record lives no
// longer than the reply.
struct httpauth_reply_t {
    int result = 500;                 // 200, 407 or 500
    bool state_set = false;           // the exchange state becomes state
    int state = HTTPAUTH_RUNNING;
    const char *user = nullptr;       // 200: the user the service named
    bool challenge_set = false;       // the last challenge becomes challenge
    const char *challenge = nullptr;  // null: none
    bool trace = false;               // "any other status": the trace line
    std::string location;             // 200: the whole Location value
    bool store = false;               // 200: directory data to store
    std::string dn, groups;
};

// Reads the reply table of one round trip for a reply already read and
// parsed; changes nothing. The result.
int httpauth_reply_read(HEADER *reply, httpauth_reply_t *out);
// Applies a reply to the connection: the state, the user or the challenge,
// the log lines and the directory data; 200, 407 or 500. The body of a 407
// is not handled here.
int httpauth_reply_apply(CONNECTION_T *connection, HEADER *reply);
