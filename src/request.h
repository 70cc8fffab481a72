// Serving one request on a client connection.
//
// handle_request() here is the least one: it reads what the client sent,
// at most one block, and ends the request with keepalive_client 0, so the
// worker closes the connection without a response. It runs in the worker
// that owns the connection.
//
// The release functions of the URL commands and the HTML stream, which the
// end of a request frees, live here too until their components arrive.
#pragma once

struct CONNECTION_T;
struct url_command_t;
class HTMLStream;

void handle_request(CONNECTION_T *connection);

// Frees the command array (null-ended) and each command; null does
// nothing.
void url_command_free(url_command_t **commands);
// Releases an HTML stream. Nothing builds one yet, so there is nothing to
// release.
void htmlstream_free(HTMLStream *stream);
