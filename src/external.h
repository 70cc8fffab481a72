// External programs: their section, the stage callbacks they register, the
// reader of a program's reply and the runner.
//
// Administrators' programs see requests and responses: at the login stage
// (7) and the request stage (1) they may rewrite the request, answer in the
// proxy's place, name the user and add profiles; authentication programs
// may refuse every later login on the connection; at the response stage
// (3) they may rewrite the held response. Program templates run through the
// same runner.
//
// ExternalSection is made once by system construction as the 13th built-in
// section and stored in external_section; never freed. Its rules are
// rebuilt by update() under the write lock and read under the read lock,
// which a stage holds for its whole walk, program runs included: an edit of
// the section waits until every running program has ended.
#pragma once

#include <poll.h>

#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
class Filebuf;

// Option position of "external".
enum { EXTERNAL_OPTION_ENABLED = 0 };

// Input modes (item field 5); any other value gives the program no input.
#define EXTERNAL_INPUT_PIPE   0   // standard input
#define EXTERNAL_INPUT_FILE   1   // a temporary file named as the last argument

// Stage bits (item field 6, and the stage bits of a walk).
#define EXTERNAL_REQUEST      1
#define EXTERNAL_RESPONSE     2
#define EXTERNAL_AUTH         4

// Program type (item field 7); any other value is an ordinary parser.
#define EXTERNAL_TYPE_AUTH    1

// Header flags (item field 8): raw heads put in front of the input.
#define EXTERNAL_HEADER_REQUEST  1
#define EXTERNAL_HEADER_RESPONSE 2

// One rule: copies of its item's fields.
class External {
public:
    explicit External(const Item &item);

    // Enabled, groups and profiles accept the connection, the stages share
    // a bit with the walk's and the command line is not empty (no type
    // test).
    bool selected(const CONNECTION_T *connection, int stages) const;

    int enabled = 0;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string command;
    int input = EXTERNAL_INPUT_PIPE;
    int stages = 0;
    int type = 0;
    int headers = 0;
};

class ExternalSection : public Section {
public:
    // Builds "external"; registers external_reqmod (stage 1),
    // external_respmod (3), external_auth (7), external_buffcheck (4).
    ExternalSection();
    void update() override;

    // 1 when some rule is selected for these stage bits, else 0. Takes the
    // read lock itself.
    int check_match(CONNECTION_T *connection, int stages);
    // Runs the selected programs in turn and applies their replies to the
    // connection and to body (the request body at stages 7 and 1, the held
    // response body at stage 3). Takes the read lock itself. 1 when a
    // program left an answer (a response head) at stages 7 and 1.
    int process(CONNECTION_T *connection, Filebuf *body, int stages);

    // Option getter; the caller holds the lock.
    int enabled_get() const;

private:
    std::list<External> rules;   // guarded by the section lock
};

extern ExternalSection *external_section;

int external_reqmod(CONNECTION_T *connection, Filebuf *buffer);
int external_respmod(CONNECTION_T *connection, Filebuf *buffer);
int external_auth(CONNECTION_T *connection, Filebuf *buffer);
int external_buffcheck(CONNECTION_T *connection, Filebuf *buffer);

// Applies one program's reply (its standard output, which this may take
// over or change) with its exit code: a head replaces the connection's
// request or response head (code 0), X-username and X-profiles lines name
// the user and add profiles (any code but -1), the bytes after the head
// replace body (code 0). stages are the walk's: at stages 7 and 1 an
// installed response head takes body with it, empty when the reply has no
// bytes after its head. body may be null. 1 when it installed such an
// answer.
int external_reply(CONNECTION_T *connection, Filebuf *reply, int code, Filebuf *body,
                    int stages);

// Most bytes of a program's output that external_exec keeps: a held body
// of the largest size and a head. A program that writes more is killed.
#define EXTERNAL_OUTPUT_MAX (64 * 1024 * 1024 + 64 * 1024)

// Seconds a program may go without a byte read from or written to it, and
// may take to exit after its output ended; then its process group is
// killed.
#define EXTERNAL_TIME_LIMIT 120

// Test seam: the time limit and the poll under the runner. external_calls
// holds the real ones; tests swap members and put external_calls_default
// back. Not a run-time feature.
struct external_calls_t {
    int time_limit;   // seconds
    int (*poll_call)(struct pollfd *fds, nfds_t count, int timeout);
};
extern external_calls_t external_calls;
extern const external_calls_t external_calls_default;

// Runs the command line as a child with the connection's template variables
// as its environment; input on its standard input (mode 0) or in a
// temporary file named as its last argument (mode 1). A new Filebuf with
// its output (the caller frees it; empty when it wrote nothing, or when it
// was killed for its time limit or the output cap), or null when no
// program could be started (pipe, temporary file or fork failure). status,
// when given, gets the exit code: 1 when the program could not be executed,
// -1 when it did not exit normally or was killed. Waits for the program's
// end: the calling worker is held while it runs.
Filebuf *external_exec(CONNECTION_T *connection, const char *command,
                       Filebuf *input, int mode, int *status);
