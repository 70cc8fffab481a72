// Listeners, accepting clients, the "network" section and the small
// socket-option functions.
//
// The listener table socklist is filled by the main thread at start-up
// (net_listen) and emptied by net_listen_closeall (shutdown, SIGHUP); only
// the main thread accepts (net_accept). No lock guards the table: its
// writers run before other threads read it, or in the thread that accepts.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <sys/socket.h>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;

// Entries of the listener table.
#define LISTEN_MAX 20

// Backlog used when the system's listen-queue bound cannot be read.
#define LISTEN_BACKLOG_DEFAULT 25

// Ports a listener may take; any other number is refused.
#define LISTEN_PORT_MIN 0
#define LISTEN_PORT_MAX 65535

// One listener. address is an owned copy (xstrdup, freed by
// net_listen_closeall), null when bound to all addresses.
struct socklist_t {
    int listening;   // 1 while fd is an open listening socket
    int fd;
    int port;
    char *address;
};

extern socklist_t socklist[LISTEN_MAX];

// Empties the listener table. Called once before any listener is opened.
void net_init(void);

// Opens a listener on port and address (null, empty or not a dotted IPv4
// address: every address). Returns the table index used, or -1: logged as
// "error: failed to bind to", then an error line with the reason (the
// failed call and its errno text, a full table, a port outside 0-65535).
// Port 0 takes any free port.
// Raises BLOCKSIZE from the socket buffer sizes it reads.
int net_listen(int port, const char *address);

// Closes every open listener; afterwards nothing is accepted.
void net_listen_closeall(void);

// Waits at most timeout seconds (-1: no limit) for a client on the open
// listeners and returns its new connection record (client socket, ip,
// interface, port set; clientid left to the caller), or null. With no
// open listener a call with -1 blocks.
CONNECTION_T *net_accept(int timeout);

// A listen item of the network section.
struct Listen {
    int enabled;            // 1 = open it at start-up
    int port;               // -1 = none
    std::string address;    // dotted IPv4, empty = every address
};

// An interface item of the network section.
struct Interface {
    int enabled;            // not 0 = the item takes part
    StringList groups;      // matched against the connection's dirlist
    StringList profiles;    // matched against the connection's profiles
    std::string address;    // dotted IPv4 bind address of outgoing connections
};

// The "network" section: further listeners and the choice of the local
// address of outgoing connections. Made once at start-up (global
// network_section), never freed. Its reader/writer lock guards both lists,
// which update() rebuilds from the items under the write lock.
class NetworkSection : public Section {
public:
    NetworkSection();
    ~NetworkSection() override;

    void update() override;

    // Opens every enabled listen item (enabled == 1, port not -1), in order.
    void check();

    // The bind address of an outgoing connection for connection (network
    // order), or 0 for any address.
    uint32_t interface_select(CONNECTION_T *connection);

    std::list<Listen> listen_list;
    std::list<Interface> interface_list;
};

extern NetworkSection *network_section;

// Socket options on a descriptor (SetACK is in socket.h).
int set_nodelay(int fd, int on);     // TCP_NODELAY; 0 or -errno (logged)
void net_linger_off(int fd);         // SO_LINGER on with 0 s, TCP_LINGER2 0
int net_blocking(int fd, int blocking); // 0 or the error number (logged)
int net_get_unread(int fd, int *count); // FIONREAD; 0, -errno or -1

// Test seams. Not run-time features.
//
// listen_somaxconn_path: the file net_listen reads the system's listen-queue
// bound from.
extern const char *listen_somaxconn_path;
// listen_ntop: converts an accepted peer or local address to dotted text
// in buffer (size bytes); tests replace it to make identification fail.
extern const char *(*listen_ntop)(int family, const void *address, char *buffer,
                                  socklen_t size);
// listen_emfile_pause_ms: the pause after an accept refused for lack of
// descriptors.
extern int listen_emfile_pause_ms;
