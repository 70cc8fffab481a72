// Socket: one connected TCP descriptor with an input and an output buffer,
// optional TLS (client side), optional byte-rate limits through LimitGroup,
// byte counters and a list of callbacks that see the bytes passing.
//
// Every read from and write to a client, an origin server, a peer proxy or
// an outside daemon goes through a Socket. Bytes offered to Write() that
// cannot be sent at once wait in the output buffer and go out before any
// later bytes; bytes received beyond what a reader asked for wait in the
// input buffer and are handed out first by the next Read() or GetLine().
// Both buffers grow and shrink in steps of 64 KiB.
//
// A Socket is created by whoever opens or accepts the descriptor and freed
// with delete by its owner (net_close for a client socket, the end of a
// request or the server pool for a server socket). It has no lock: one
// thread uses it at a time. Its group references change under atomlock.
//
// LimitGroup: a byte rate shared by any number of sockets. Every socket
// pointing to a group moves its bytes out of one common allowance per
// 100 ms window. A group starts with one reference for its creator; every
// socket that points to it holds one more. Whoever releases the last
// reference (under atomlock) deletes it.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>

#include "atom.h"

class Filebuf;
struct ssl_st;
struct ssl_ctx_st;

// Events a callback can be called for (its mask).
#define SOCKET_EVENT_READ 1
#define SOCKET_EVENT_WRITE 2
#define SOCKET_EVENT_ERROR 4

// Sides of the buffer functions and of Throttle().
#define SOCKET_SIDE_IN 0
#define SOCKET_SIDE_OUT 1

// Step in which buffer blocks grow and shrink, and the largest block kept
// by Clear().
#define SOCKET_BUFFER_STEP 65536

// Longest time SSL_connect may take in Encrypt(), in seconds.
#define SOCKET_TLS_HANDSHAKE_TIMEOUT 60

// Called with the callback's user data, a length and the bytes (length -1
// and no bytes for the write event of a flush and for the error event).
// Returning -1 from a read callback makes the Read fail.
typedef int (*SocketCallBackFunction)(void *user_data, int length, const char *bytes);

// One callback of a socket; kept in the socket's list in the order added.
class SocketCallBack {
public:
    SocketCallBackFunction function;
    int callback_id;
    int mask;            // SOCKET_EVENT_* bits it is called for
    void *user_data;
    SocketCallBack *next;   // list link, owned by the socket

    SocketCallBack(SocketCallBackFunction function, void *user_data);
    int Call(int length, const char *bytes);
};

class LimitGroup : public Atom {
public:
    uint32_t rate;               // bytes per second
    int used;                    // bytes granted or moved in the current window
    int quantum;                 // bytes per 100 ms window: rate / 10
    struct timeval window_start; // set by the first Throttle()
    pthread_mutex_t mutex;       // guards used and window_start

    explicit LimitGroup(uint32_t rate);
    ~LimitGroup();

    void Lock();
    void Unlock();
    // Adds n to used under the mutex; returns the new used. A socket counts
    // each grant of Throttle() at once and then adds what it really moved
    // less that grant, so a window is shared, not granted twice.
    int Incr(int n);
};

// Groups alive in the process (made and not yet destroyed); for tests.
int limitgroup_live(void);

class Socket {
public:
    int tls;                     // 1 after a successful Encrypt(1)
    int next_callback;           // identifier of the next added callback
    uint32_t in_capacity;        // bytes allocated for each buffer; 0 = no block
    uint32_t out_capacity;
    char *in_buffer;             // owned blocks
    char *out_buffer;
    SocketCallBack *callbacks;   // owned list, in the order added
    struct ssl_st *ssl;          // TLS connection object, owned
    struct ssl_ctx_st *ssl_ctx;  // TLS context, owned
    int timeout;                 // seconds; CLIENT_POOL_TIMEOUT at first
    struct timeval start_time;   // construction or Set_start()
    LimitGroup *in_group;        // read group; one reference held; null = none
    LimitGroup *out_group;       // write group; one reference held; null = none
    int fd;                      // -1 = none
    uint32_t in_count;           // bytes held in each buffer
    uint32_t out_count;
    uint32_t bytes_in;           // bytes received over the socket's life
    uint32_t bytes_out;          // bytes sent over the socket's life
    bool frozen;                 // writes only append to the output buffer
    bool hungup;                 // a poll reported error, hang-up or bad descriptor
    // The TLS stream ended (close_notify, or the close under it). A
    // descriptor keeps a TCP end readable, but the alert is taken off it
    // once read, so the end is kept here: Pending() is true and no read
    // waits from then on.
    bool tls_ended;

    // Descriptor modes as last set through this socket (-1 unknown), so
    // that calls which would not change them are skipped. Once a socket
    // was asked to be non-blocking its descriptor stays O_NONBLOCK;
    // blocking_wanted then says whether reads and writes wait (with a poll
    // after EAGAIN) as a blocking descriptor would.
    int nonblock_state;
    int nodelay_state;
    int quickack_state;
    bool blocking_wanted;
    // With TLS: the poll event the last read or write that gave EAGAIN
    // waits for (the library may need to write to read, and the reverse).
    short tls_wait_events;
    // Where the last line-feed search in the input buffer stopped.
    uint32_t line_scan;
    // Bytes offered to the TLS write that last wanted a retry: the retry
    // must offer at least as many.
    int tls_retry;
    // Most bytes one send offers the kernel; 0 = no limit. Set by
    // PinSendCap() on sockets whose send buffer was fixed with SO_SNDBUF.
    uint32_t send_cap = 0;
    // Longest wait, in ms, of a blocking write for the peer to take bytes;
    // 0 = no limit. Set by WriteTimeout().
    int write_timeout_ms = 0;

    Socket();
    explicit Socket(int fd);
    // Flushes, shuts TLS down, closes the descriptor, releases the groups,
    // adds the byte counts to the performance counters.
    ~Socket();

    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // length -1 appends what one system read gives to the input buffer.
    // timeout in seconds; -1 = no poll. Bytes handed out (or appended), 0 at
    // end of stream, -1 on failure or time-out.
    int Read(void *buffer, int length, int timeout);
    int Read(void *buffer, int length);

    // Takes one line (through its line feed) into buffer, NUL-terminated and
    // cut to size; size -1 discards the line. Bytes stored, or the failing
    // read's result. -1 also once more than size + BLOCKSIZE bytes without
    // a line feed are held.
    int GetLine(char *buffer, int size, int timeout);
    int GetLine(char *buffer, int size);

    // length -1 only sends what is pending. Bytes sent now (0 when all were
    // buffered); -1 on failure, with the bytes kept on EAGAIN (errno tells).
    int Write(const void *bytes, int length);
    // Formats at most 8191 bytes and writes them; the Write() result.
    int PutSock(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Clears frozen and sends every pending byte (non-blocking once hung up).
    int Flush();
    // Writes the whole buffer with quick ack and no-delay on, then flushes.
    int WriteFilebuf(Filebuf *filebuf);

    // Puts bytes back in front of the input buffer; the count held before.
    int PushFront(const void *bytes, int length);
    // Drops the first n bytes of the input buffer (all of it when it holds
    // fewer), as reading them would.
    void Consume(uint32_t n);
    // Appends one buffer's bytes to filebuf (when given) and releases the
    // block; the byte count.
    int XfertoFilebuf(Filebuf *filebuf, int side);
    void Clear(int side);
    void Resize(uint32_t count, int side);
    void Freeze(bool on);
    // Blocking (on) or non-blocking (off) reads and writes; the system
    // call's result, 0 when none was needed. The first switch to
    // non-blocking sets O_NONBLOCK; from then on blocking is kept by
    // polling after EAGAIN, without further fcntl calls.
    int Blocking(bool on);
    // Sets or clears TCP_NODELAY (skipped when already so); the result.
    int NoDelay(bool on);
    // Quick acknowledgement on (TCP_QUICKACK), once per socket: asked again
    // only after something else may have changed it.
    void QuickAck();
    // Waits until the descriptor is ready for events (POLLIN, POLLOUT); with
    // TLS for what the library last asked for. Without a time limit, but a
    // wait for POLLOUT ends after write_timeout_ms when that is set (errno
    // ETIMEDOUT). False when the poll reported an error or hang-up, or the
    // wait timed out (hungup set).
    bool WaitReady(short events);
    // For a socket whose send buffer was fixed (SO_SNDBUF, so the kernel no
    // longer grows it): each send then offers at most half of it. One send
    // larger than a small fixed buffer is queued as one large segment that
    // waits for the peer's delayed acknowledgement; half-buffer pieces keep
    // the stream moving.
    void PinSendCap();

    // Bounds each wait of a blocking write at ms (0: no bound). A write
    // whose peer took nothing for that long fails with ETIMEDOUT and the
    // socket counts as hung up. A bounded socket's descriptor is
    // non-blocking: its waits are polls.
    void WriteTimeout(int ms);

    // Mode 1 = TLS client handshake on the descriptor; true when TLS is on.
    bool Encrypt(int mode);

    int CallBackAdd(SocketCallBackFunction function, void *user_data, int mask);
    // Calls in order every callback whose mask holds event; -1 as soon as
    // one returns -1, else 0.
    int CallBackEvent(int event, int length, const char *bytes);
    void CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id);
    int CallBackRemove(int id);

    // Replaces the read and the write group (either may be null).
    void SetRate(LimitGroup *in_group, LimitGroup *out_group);
    // Bytes the next read (side 0) or write (other) may move; 0 = no limit
    // (no group, or a group of rate 0). The grant is counted into the
    // group's used at once.
    int Throttle(int side);

    void Set_timeout(int seconds);
    int Get_timeout();
    void Set_start();
    // Milliseconds since start_time.
    int Get_delay();

    // Whether input is held: bytes in the input buffer or decrypted bytes
    // waiting inside the TLS object.
    bool Pending();
};

// TCP_QUICKACK on a descriptor; setsockopt's result. The transfer code
// asks for it so that acknowledgements are sent at once.
int SetACK(int fd, int on);

// Test seam: the clock and the sleep of a rate group's windows, and the
// longest SSL_connect wait. socket_calls holds the system's; tests swap
// members and put socket_calls_default back. Not a run-time feature.
struct socket_calls_t {
    int (*time_call)(struct timeval *now, void *zone);
    int (*sleep_call)(useconds_t microseconds);
    int tls_timeout_ms;   // 0: SOCKET_TLS_HANDSHAKE_TIMEOUT seconds
};
extern socket_calls_t socket_calls;
extern const socket_calls_t socket_calls_default;

// For as long as it lives, each wait of the socket's writes for its peer
// is bounded at ms (Socket::WriteTimeout); the bound before it comes back
// at its end. A null socket is left alone.
class SocketWriteBound {
public:
    SocketWriteBound(Socket *s, int ms) : s_(s)
    {
        if (s_ == nullptr)
            return;
        saved_ = s_->write_timeout_ms;
        s_->WriteTimeout(ms);
    }
    ~SocketWriteBound()
    {
        if (s_ != nullptr)
            s_->write_timeout_ms = saved_;
    }
    SocketWriteBound(const SocketWriteBound &) = delete;
    SocketWriteBound &operator=(const SocketWriteBound &) = delete;

private:
    Socket *s_;
    int saved_ = 0;
};
