// Socket: buffered descriptor with TLS, callbacks and rate groups.
// LimitGroup: shared byte rate. See socket.h.
//
// Records: a Socket is made with new by whoever opens or accepts the
// descriptor and freed with delete by its owner; its buffer blocks, TLS
// objects and callback records are its own and go with it. A LimitGroup is
// made with new by its creator (one reference) and deleted by whoever drops
// the last reference under atomlock. The read block of a thread is made on
// its first read and freed when the thread ends.
//
// Locks: a socket has none (one thread at a time). Group references change
// under atomlock; a group's used and window_start under its own mutex.
// atomlock is never held while a group's mutex is taken.
#include "socket.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "compat.h"
#include "filebuf.h"
#include "global.h"
#include "globals.h"
#include "listen.h"
#include "log.h"
#include "mem.h"
#include "perflog.h"
#include "stats.h"
#include "timewin.h"

socket_calls_t socket_calls = { gettimeofday, usleep, 0 };
const socket_calls_t socket_calls_default = { gettimeofday, usleep, 0 };

static std::atomic<int> limitgroup_count(0);

// ---------------------------------------------------------------------------
// Per-thread read block

// The block one system read lands in, BLOCKSIZE bytes, one per thread:
// made on the thread's first read, made again larger when BLOCKSIZE grew,
// freed when the thread ends. Kept off the stack, whose size follows -z.
// Not cleared: a read fills what is used of it, so a new worker touches
// only the pages its reads reach.
struct socket_block_t {
    char *data = nullptr;
    size_t size = 0;

    ~socket_block_t() { free(data); }
};

static thread_local socket_block_t socket_block;

static char *socket_block_get(size_t size)
{
    if (socket_block.size >= size)
        return socket_block.data;

    // Nothing in the block outlives one read: the old one goes, unread.
    free(socket_block.data);
    socket_block.data = nullptr;
    socket_block.size = 0;
    char *data = (char *) xmalloc_uncleared(size);
    if (data == nullptr)
        fatal_alloc("src/socket", __LINE__, "Read", size);

    socket_block.data = data;
    socket_block.size = size;
    return data;
}

// ---------------------------------------------------------------------------
// Counters

// The byte counts of a socket's life go to the performance counters and,
// when not 0, to the global statistics.
static void socket_count_bytes(uint32_t bytes_in, uint32_t bytes_out)
{
    performance_log->set_bytes_in(bytes_in);
    performance_log->set_bytes_out(bytes_out);

    if (global == nullptr || global->stats == nullptr)
        return;
    if (bytes_out != 0)
        global->stats->Increment("network", "bytes out", bytes_out);
    if (bytes_in != 0)
        global->stats->Increment("network", "bytes in", bytes_in);
}

// ---------------------------------------------------------------------------
// Socket options

int SetACK(int fd, int on)
{
    int value = on;

    return p_setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &value, sizeof(value));
}

// ---------------------------------------------------------------------------
// SocketCallBack

SocketCallBack::SocketCallBack(SocketCallBackFunction function, void *user_data)
    : function(function), callback_id(0), mask(0), user_data(user_data), next(nullptr)
{
}

int SocketCallBack::Call(int length, const char *bytes)
{
    return function(user_data, length, bytes);
}

// ---------------------------------------------------------------------------
// LimitGroup

LimitGroup::LimitGroup(uint32_t rate)
    : rate(rate), used(0), quantum((int) (rate / 10))
{
    window_start.tv_sec = 0;
    window_start.tv_usec = 0;
    pthread_mutex_init(&mutex, nullptr);
    limitgroup_count++;
}

LimitGroup::~LimitGroup()
{
    pthread_mutex_destroy(&mutex);
    limitgroup_count--;
}

void LimitGroup::Lock()
{
    pthread_mutex_lock(&mutex);
}

void LimitGroup::Unlock()
{
    pthread_mutex_unlock(&mutex);
}

int LimitGroup::Incr(int n)
{
    Lock();
    used += n;
    int result = used;
    Unlock();
    return result;
}

int limitgroup_live(void)
{
    return limitgroup_count.load();
}

// Drops one reference of group; the caller holds atomlock.
static void limitgroup_release(LimitGroup *group)
{
    if (group != nullptr && group->Delete())
        delete group;
}

// Counts what a system call moved into group, of which Throttle already
// counted grant.
static void socket_group_settle(LimitGroup *group, int grant, int moved)
{
    int change = (moved > 0 ? moved : 0) - grant;

    if (group != nullptr && change != 0)
        group->Incr(change);
}

// ---------------------------------------------------------------------------
// Construction and destruction

Socket::Socket() : Socket(-1)
{
}

Socket::Socket(int fd)
    : tls(0), next_callback(0), in_capacity(0), out_capacity(0), in_buffer(nullptr),
      out_buffer(nullptr), callbacks(nullptr), ssl(nullptr), ssl_ctx(nullptr),
      timeout(CLIENT_POOL_TIMEOUT), in_group(nullptr), out_group(nullptr), fd(fd),
      in_count(0), out_count(0), bytes_in(0), bytes_out(0), frozen(false), hungup(false),
      tls_ended(false), nonblock_state(-1), nodelay_state(-1), quickack_state(-1),
      blocking_wanted(true), tls_wait_events(POLLIN), line_scan(0), tls_retry(0)
{
    gettimeofday(&start_time, nullptr);
}

// Pending output goes first. With TLS the close_notify alert is sent while
// the descriptor is still ours (non-blocking, so a silent peer cannot hold
// us), and only then is the descriptor closed.
Socket::~Socket()
{
    Flush();

    if (tls) {
        Blocking(false);
        for (int i = 0; i < 5; i++) {
            ERR_clear_error();
            if (SSL_shutdown(ssl) != 0)
                break;
        }
        tls = 0;
    }
    if (ssl != nullptr)
        SSL_free(ssl);
    if (ssl_ctx != nullptr)
        SSL_CTX_free(ssl_ctx);
    ssl = nullptr;
    ssl_ctx = nullptr;
    ERR_clear_error();

    if (fd != -1)
        close(fd);
    fd = -1;

    free(in_buffer);
    free(out_buffer);
    in_buffer = out_buffer = nullptr;
    in_capacity = out_capacity = in_count = out_count = 0;

    pthread_mutex_lock(&atomlock);
    limitgroup_release(out_group);
    limitgroup_release(in_group);
    pthread_mutex_unlock(&atomlock);
    out_group = in_group = nullptr;

    socket_count_bytes(bytes_in, bytes_out);

    while (callbacks != nullptr) {
        SocketCallBack *next = callbacks->next;
        delete callbacks;
        callbacks = next;
    }
}

// ---------------------------------------------------------------------------
// Buffers

void Socket::Clear(int side)
{
    if (side == SOCKET_SIDE_IN) {
        in_count = 0;
        line_scan = 0;
        if (in_capacity > SOCKET_BUFFER_STEP) {
            free(in_buffer);
            in_buffer = nullptr;
            in_capacity = 0;
        }
        return;
    }

    out_count = 0;
    if (out_capacity > SOCKET_BUFFER_STEP) {
        free(out_buffer);
        out_buffer = nullptr;
        out_capacity = 0;
    }
}

void Socket::Resize(uint32_t count, int side)
{
    char **block = side == SOCKET_SIDE_IN ? &in_buffer : &out_buffer;
    uint32_t *capacity = side == SOCKET_SIDE_IN ? &in_capacity : &out_capacity;
    uint32_t *held = side == SOCKET_SIDE_IN ? &in_count : &out_count;

    if (*block != nullptr && *capacity >= count
        && (uint64_t) *capacity <= (uint64_t) count + (SOCKET_BUFFER_STEP - 1)) {
        *held = count;
        return;
    }
    if (count == 0) {
        Clear(side);
        return;
    }

    uint64_t size = ((uint64_t) count + SOCKET_BUFFER_STEP - 1) / SOCKET_BUFFER_STEP
                    * SOCKET_BUFFER_STEP;
    // Only the held bytes are ever read, so a new block is not cleared.
    char *data = nullptr;
    if (size <= UINT32_MAX)
        data = (char *) (*block != nullptr ? xrealloc(*block, size) : xmalloc_uncleared(size));
    if (data == nullptr)
        fatal_assert("src/socket", side == SOCKET_SIDE_IN ? 307 : 322, "Resize");

    *block = data;
    *capacity = (uint32_t) size;
    *held = count;
}

// Appends length bytes to one side's buffer.
static void socket_append(Socket *s, int side, const char *bytes, uint32_t length)
{
    uint32_t held = side == SOCKET_SIDE_IN ? s->in_count : s->out_count;

    if (length == 0)
        return;
    s->Resize(held + length, side);
    memcpy((side == SOCKET_SIDE_IN ? s->in_buffer : s->out_buffer) + held, bytes, length);
}

// Drops the first n bytes of one side's buffer.
static void socket_drop(Socket *s, int side, uint32_t n)
{
    uint32_t held = side == SOCKET_SIDE_IN ? s->in_count : s->out_count;
    char *block = side == SOCKET_SIDE_IN ? s->in_buffer : s->out_buffer;

    if (n >= held) {
        s->Clear(side);
        return;
    }
    memmove(block, block + n, held - n);
    if (side == SOCKET_SIDE_IN)
        s->line_scan = 0;
    s->Resize(held - n, side);
}

void Socket::Consume(uint32_t n)
{
    if (n == 0)
        return;
    socket_drop(this, SOCKET_SIDE_IN, n);
    line_scan = 0;
}

int Socket::PushFront(const void *bytes, int length)
{
    int before = (int) in_count;

    if (length <= 0)
        return before;
    Resize(in_count + (uint32_t) length, SOCKET_SIDE_IN);
    memmove(in_buffer + length, in_buffer, before);
    memcpy(in_buffer, bytes, length);
    line_scan = 0;
    return before;
}

int Socket::XfertoFilebuf(Filebuf *filebuf, int side)
{
    char **block = side == SOCKET_SIDE_IN ? &in_buffer : &out_buffer;
    uint32_t *capacity = side == SOCKET_SIDE_IN ? &in_capacity : &out_capacity;
    uint32_t *held = side == SOCKET_SIDE_IN ? &in_count : &out_count;
    int count = (int) *held;

    if (filebuf != nullptr && count > 0)
        filebuf->Add(*block, count);
    free(*block);
    *block = nullptr;
    *capacity = 0;
    *held = 0;
    if (side == SOCKET_SIDE_IN)
        line_scan = 0;
    return count;
}

bool Socket::Pending()
{
    if (in_count > 0)
        return true;
    return tls && ssl != nullptr && (tls_ended || SSL_pending(ssl) > 0);
}

// ---------------------------------------------------------------------------
// Modes

void Socket::Freeze(bool on)
{
    frozen = on;
}

// Blocking is kept by the socket itself once the descriptor is
// non-blocking: a read or write that gives EAGAIN waits for the descriptor
// and tries again (socket_sysread, socket_syswrite). So a socket switches
// its descriptor at most once, however often the transfer loops change
// their mind.
int Socket::Blocking(bool on)
{
    blocking_wanted = on;
    if (on || nonblock_state == 1)
        return 0;

    int flags = p_fcntl(fd, F_GETFL, 0);
    if (flags == -1)
        return -1;
    int result = p_fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (result == 0)
        nonblock_state = 1;
    return result;
}

// The state is kept also when the call fails: a descriptor that is not a
// TCP socket refuses it every time.
int Socket::NoDelay(bool on)
{
    int want = on ? 1 : 0;

    if (nodelay_state == want)
        return 0;

    nodelay_state = want;
    return p_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &want, sizeof(want));
}

void Socket::QuickAck()
{
    if (fd < 0 || quickack_state == 1)
        return;
    quickack_state = 1;
    SetACK(fd, 1);
}

// Bytes the descriptor's send queue holds (sent but not acknowledged, or
// not sent yet), or -1.
static int socket_queued(int fd)
{
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

bool Socket::WaitReady(short events)
{
    struct pollfd pfd;

    pfd.fd = fd;
    pfd.events = tls ? tls_wait_events : events;
    bool bounded = (events & POLLOUT) && write_timeout_ms > 0;
    int queued = bounded ? socket_queued(fd) : -1;
    for (;;) {
        pfd.revents = 0;
        int r = p_poll(&pfd, 1, bounded ? write_timeout_ms : -1);
        if (r == -1 && errno == EINTR)
            continue;
        if (r == 1 && (pfd.revents & pfd.events))
            return true;
        if (r == 0) {
            // A peer that took bytes meanwhile is slow, not gone: a large
            // send queue turns writable only once half of it has left.
            int now = socket_queued(fd);
            if (now >= 0 && now < queued) {
                queued = now;
                continue;
            }
            hungup = true;
            errno = ETIMEDOUT;
            return false;
        }
        if (r == 1 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)))
            hungup = true;
        return false;
    }
}

// Whether a call that gave EAGAIN waits and tries again: the socket is
// blocking, but its descriptor is not.
static bool socket_waits(Socket *s)
{
    return errno == EAGAIN && s->blocking_wanted && s->nonblock_state == 1;
}

// ---------------------------------------------------------------------------
// Reading

// One system read of at most n bytes into block: a TLS read with tls set.
// WANT_READ/WANT_WRITE become EAGAIN; a close with or without close_notify
// is the end of stream, remembered in tls_ended: the descriptor need not
// show it again.
static int socket_sysread_once(Socket *s, char *block, int n)
{
    if (!s->tls)
        return (int) read(s->fd, block, n);
    if (s->tls_ended)
        return 0;

    ERR_clear_error();
    int r = SSL_read(s->ssl, block, n);
    if (r > 0)
        return r;

    int saved = errno;
    switch (SSL_get_error(s->ssl, r)) {
    case SSL_ERROR_ZERO_RETURN:
        s->tls_ended = true;
        return 0;
    case SSL_ERROR_WANT_READ:
        s->tls_wait_events = POLLIN;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        s->tls_wait_events = POLLOUT;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (saved == 0) {
            s->tls_ended = true;
            return 0;
        }
        errno = saved;
        return -1;
    default:
        ERR_clear_error();
        errno = EIO;
        return -1;
    }
}

static int socket_sysread(Socket *s, char *block, int n)
{
    for (;;) {
        int r = socket_sysread_once(s, block, n);
        if (r != -1 || !socket_waits(s))
            return r;
        if (!s->WaitReady(POLLIN))
            return socket_sysread_once(s, block, n);
    }
}

// A read that never waits, in place of a poll with no time-out and the
// read after it: nothing there yet is the poll's time-out (ETIMEDOUT).
// Plain descriptors only; a blocking one is read with MSG_DONTWAIT.
static int socket_read_at_once(Socket *s, char *block, int n)
{
    int r;

    do
        r = (int) recv(s->fd, block, (size_t) n, MSG_DONTWAIT);
    while (r == -1 && errno == EINTR);
    if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        errno = ETIMEDOUT;
    return r;
}

// Waits up to timeout seconds for input. 1 when readable; -1 otherwise,
// with hungup set when the poll reported error, hang-up or a bad
// descriptor.
static int socket_wait_input(Socket *s, int timeout)
{
    int ms = poll_ms(timeout);
    struct pollfd pfd;

    for (;;) {
        pfd.fd = s->fd;
        pfd.events = POLLIN;
        pfd.revents = 0;

        int r = p_poll(&pfd, 1, ms);
        if (r > 0 && (pfd.revents & POLLIN))
            return 1;
        if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)))
            s->hungup = true;
        if (r == -1 && errno == EINTR)
            continue;
        if (r == 0)
            errno = ETIMEDOUT;
        return -1;
    }
}

// Fires the read event for the length bytes handed out: length, or -1
// (errno ECANCELED) when a callback stopped the read.
static int socket_read_event(Socket *s, int length, const char *bytes)
{
    if (s->CallBackEvent(SOCKET_EVENT_READ, length, bytes) != -1)
        return length;
    errno = ECANCELED;
    return -1;
}

int Socket::Read(void *buffer, int length)
{
    return Read(buffer, length, -1);
}

int Socket::Read(void *buffer, int length, int timeout)
{
    char *out = (char *) buffer;
    int copied = 0;

    if (length != -1 && length < 0)
        return -1;

    // Decrypted bytes waiting inside the TLS object, and the end of the TLS
    // stream, count as held input: the descriptor would not show them to a
    // poll.
    bool tls_held = tls && (tls_ended || SSL_pending(ssl) > 0);
    bool at_once = false;
    if (timeout != -1 && !tls_held && (length == -1 || in_count < (uint32_t) length)) {
        // No wait on a plain descriptor with nothing held and no read
        // rate: one read that never blocks says what a poll would (a
        // keep-alive client's next request), for one system call fewer.
        at_once = timeout == 0 && !tls && in_count == 0 &&
                  (in_group == nullptr || in_group->rate == 0);
        if (!at_once && socket_wait_input(this, timeout) == -1)
            return -1;
    }

    if (in_count > 0 && length != -1) {
        uint32_t held = in_count;
        uint32_t take = held < (uint32_t) length ? held : (uint32_t) length;

        memcpy(out, in_buffer, take);
        if (held > (uint32_t) length) {
            socket_drop(this, SOCKET_SIDE_IN, take);
            return socket_read_event(this, length, out);
        }
        Clear(SOCKET_SIDE_IN);
        if (held == (uint32_t) length)
            return socket_read_event(this, length, out);
        copied = (int) take;
    }

    int grant = Throttle(SOCKET_SIDE_IN);
    int n = grant == 0 || grant > BLOCKSIZE ? BLOCKSIZE : grant;

    // Nothing held and room for the whole read: straight into the caller's
    // buffer.
    bool direct = length != -1 && copied == 0 && n <= length;
    char *block = direct ? out : socket_block_get((size_t) n);
    int r = at_once ? socket_read_at_once(this, block, n) : socket_sysread(this, block, n);
    int saved = errno;
    socket_group_settle(in_group, grant, r);

    if (r > 0) {
        bytes_in += (uint32_t) r;

        if (length == -1) {
            socket_append(this, SOCKET_SIDE_IN, block, (uint32_t) r);
            return r;
        }

        int want = length - copied;
        int give = r < want ? r : want;
        if (!direct)
            memcpy(out + copied, block, give);
        copied += give;
        if (r > give)
            socket_append(this, SOCKET_SIDE_IN, block + give, (uint32_t) (r - give));
    }

    if (copied > 0) {
        if (socket_read_event(this, copied, out) == -1)
            return -1;
        if (r == -1)
            CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        errno = saved;
        return copied;
    }
    errno = saved;
    return r;
}

int Socket::GetLine(char *buffer, int size)
{
    return GetLine(buffer, size, -1);
}

// The input buffer is bounded: a line that grows past size + BLOCKSIZE
// bytes without its line feed fails the call, and while discarding (size
// -1) bytes without a line feed are dropped as they arrive.
int Socket::GetLine(char *buffer, int size, int timeout)
{
    int last = 0;
    char *lf;

    for (;;) {
        lf = nullptr;
        if (in_count > line_scan)
            lf = (char *) memchr(in_buffer + line_scan, '\n', in_count - line_scan);
        if (lf != nullptr)
            break;

        if (size == -1)
            Clear(SOCKET_SIDE_IN);
        else if ((int64_t) in_count > (int64_t) size + BLOCKSIZE)
            return -1;
        line_scan = in_count;

        last = Read(nullptr, -1, timeout);
        if (last < 1)
            return last;
    }

    uint32_t line = (uint32_t) (lf - in_buffer) + 1;
    int stored = last;

    if (size != -1) {
        uint32_t take = (uint64_t) line < (uint64_t) size ? line : (uint32_t) size;

        if (take > 0) {
            memcpy(buffer, in_buffer, take);
            buffer[line < (uint32_t) size ? line : take - 1] = '\0';
        }
        stored = (int) take;
    }

    socket_drop(this, SOCKET_SIDE_IN, line);
    line_scan = 0;
    return stored;
}

// ---------------------------------------------------------------------------
// Writing

// One system write of n bytes: a TLS write with tls set, otherwise a send
// that raises no SIGPIPE. WANT_READ/WANT_WRITE become EAGAIN.
static int socket_syswrite_once(Socket *s, const char *bytes, int n)
{
    // a held log line reaches its file before anything leaves
    log_hold_flush();
    if (!s->tls) {
        ssize_t r = send(s->fd, bytes, n, MSG_NOSIGNAL);
        if (r == -1 && errno == ENOTSOCK)
            r = write(s->fd, bytes, n);
        return (int) r;
    }

    ERR_clear_error();
    int r = SSL_write(s->ssl, bytes, n);
    if (r > 0) {
        s->tls_retry = 0;
        return r;
    }

    int saved = errno;
    int error = SSL_get_error(s->ssl, r);
    switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        s->tls_wait_events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        s->tls_retry = n;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        errno = saved != 0 ? saved : EPIPE;
        return -1;
    default:
        ERR_clear_error();
        errno = EIO;
        return -1;
    }
}

// How many of n bytes one send offers: at most send_cap on a plain socket.
// A TLS write keeps its length (a retry must offer as many bytes again).
static int socket_send_piece(const Socket *s, int n)
{
    if (s->send_cap == 0 || s->tls || n <= (int) s->send_cap)
        return n;
    return (int) s->send_cap;
}

// A blocking socket on a non-blocking descriptor sends all n bytes, as a
// blocking send would: it waits whenever the descriptor is full. Otherwise
// it sends until the kernel takes less than a piece, as one send of all n
// bytes would.
static int socket_syswrite(Socket *s, const char *bytes, int n)
{
    int done = 0;

    for (;;) {
        int piece = socket_send_piece(s, n - done);
        int r = socket_syswrite_once(s, bytes + done, piece);
        if (r == -1 && socket_waits(s)) {
            if (s->WaitReady(POLLOUT))
                continue;
            // A peer that took nothing for the whole bound: the write
            // fails, whatever it sent before.
            if (errno == ETIMEDOUT)
                return -1;
            r = socket_syswrite_once(s, bytes + done, piece);
        }
        if (r <= 0)
            return done > 0 ? done : r;
        done += r;
        if (done == n)
            return done;
        if ((!s->blocking_wanted || s->nonblock_state != 1) && r < piece)
            return done;
    }
}

// How many of available bytes one write may move: what the write group
// allows (all when it sets no limit; *grant is what it counted), but never
// fewer than a TLS write that must be retried offered.
static int socket_write_size(Socket *s, int available, int *grant)
{
    int n = s->Throttle(SOCKET_SIDE_OUT);

    *grant = n;
    if (n == 0 || n > available)
        n = available;
    if (s->tls && s->tls_retry > n)
        n = s->tls_retry < available ? s->tls_retry : available;
    return n;
}

// Sends one block of the pending output. The count sent, or -1 with errno.
static int socket_send_pending(Socket *s)
{
    int grant;
    int n = socket_write_size(s, (int) s->out_count, &grant);
    int r = socket_syswrite(s, s->out_buffer, n);
    int error = errno;

    socket_group_settle(s->out_group, grant, r);
    if (r > 0) {
        s->bytes_out += (uint32_t) r;
        socket_drop(s, SOCKET_SIDE_OUT, (uint32_t) r);
    }
    errno = error;
    return r;
}

static void socket_write_failed(int error)
{
    char text[256];

    putlog(LOG_ERROR, "[socket write.2:%d] %s", error, strerror_r(error, text, sizeof(text)));
}

void Socket::WriteTimeout(int ms)
{
    write_timeout_ms = ms > 0 ? ms : 0;
    if (write_timeout_ms == 0 || nonblock_state == 1 || fd < 0)
        return;
    // Blocking stays what the socket's owner asked; only the descriptor
    // turns non-blocking, so that every wait is a bounded poll.
    bool wanted = blocking_wanted;
    Blocking(false);
    blocking_wanted = wanted;
}

void Socket::PinSendCap()
{
    int value = 0;
    socklen_t length = sizeof(value);

    send_cap = 0;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length) != 0 || value < 2)
        return;
    send_cap = (uint32_t) value / 2;
}

int Socket::Write(const void *bytes, int length)
{
    const char *data = (const char *) bytes;
    bool pending = out_count > 0;
    int r = 0;
    bool sent = false;

    QuickAck();

    if (pending && !frozen) {
        r = socket_send_pending(this);
        sent = true;
    }

    if (length == -1) {
        if (r == -1) {
            int saved = errno;
            if (saved != EAGAIN) {
                socket_write_failed(saved);
                Clear(SOCKET_SIDE_OUT);
            }
            CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
            errno = saved;
            return -1;
        }
        CallBackEvent(SOCKET_EVENT_WRITE, -1, nullptr);
        return r;
    }
    if (length < 0 || (length > 0 && data == nullptr))
        return -1;

    // Pending bytes that failed for good are dropped with this call's bytes.
    if (sent && r == -1 && errno != EAGAIN) {
        int saved = errno;
        socket_write_failed(saved);
        Clear(SOCKET_SIDE_OUT);
        CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        errno = saved;
        return -1;
    }

    if (!pending && !frozen && length > 0) {
        int grant;
        int n = socket_write_size(this, length, &grant);
        r = socket_syswrite(this, data, n);
        int error = errno;
        sent = true;
        socket_group_settle(out_group, grant, r);
        errno = error;
        if (r == -1 && errno != EAGAIN) {
            int saved = errno;
            socket_write_failed(saved);
            CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
            errno = saved;
            return -1;
        }
        if (r > 0)
            bytes_out += (uint32_t) r;
        if (r < 0 || r < length) {
            int done = r > 0 ? r : 0;
            socket_append(this, SOCKET_SIDE_OUT, data + done, (uint32_t) (length - done));
        }
        if (r > 0) {
            CallBackEvent(SOCKET_EVENT_WRITE, length, data);
            return r;
        }
    } else {
        socket_append(this, SOCKET_SIDE_OUT, data, (uint32_t) length);
        // A send of pending bytes made in this call tells the outcome.
        if (sent && r > 0)
            r = 0;
    }

    if (sent && r == -1) {
        int saved = errno;
        CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        errno = saved;
        return -1;
    }
    CallBackEvent(SOCKET_EVENT_WRITE, length, data);
    return 0;
}

int Socket::PutSock(const char *format, ...)
{
    char text[8192];
    va_list ap;

    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);

    if (n < 0)
        return -1;
    if (n > (int) sizeof(text) - 1)
        n = sizeof(text) - 1;
    return Write(text, n);
}

int Socket::Flush()
{
    frozen = false;
    Blocking(!hungup);
    if (fd > 0)
        NoDelay(true);

    while (out_count > 0) {
        int r = Write(nullptr, -1);
        if (r == -1 || r == 0)
            break;
    }
    return 0;
}

int Socket::WriteFilebuf(Filebuf *filebuf)
{
    QuickAck();
    NoDelay(true);

    int result = Write(filebuf->data, filebuf->size);
    Flush();
    return result;
}

// ---------------------------------------------------------------------------
// TLS

// Runs the client handshake on the descriptor, non-blocking, for at most
// the handshake bound. Only a result of 1 is success.
static bool socket_tls_connect(Socket *s)
{
    int limit = socket_calls.tls_timeout_ms > 0 ? socket_calls.tls_timeout_ms
                                                : SOCKET_TLS_HANDSHAKE_TIMEOUT * 1000;
    struct timeval start, now;

    gettimeofday(&start, nullptr);
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(s->ssl);
        if (r == 1)
            return true;

        int error = SSL_get_error(s->ssl, r);
        struct pollfd pfd;
        pfd.fd = s->fd;
        pfd.revents = 0;
        if (error == SSL_ERROR_WANT_READ)
            pfd.events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            pfd.events = POLLOUT;
        else
            return false;

        gettimeofday(&now, nullptr);
        int left = limit - timeval_diff_ms(&start, &now);
        if (left <= 0)
            return false;
        int p = p_poll(&pfd, 1, left);
        if (p == 0)
            return false;
        if (p == -1 && errno != EINTR)
            return false;
    }
}

bool Socket::Encrypt(int mode)
{
    if (mode != 1 || tls || fd < 0)
        return false;

    ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (ssl_ctx != nullptr) {
        SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(ssl_ctx,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
        SSL_CTX_set_options(ssl_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
        ssl = SSL_new(ssl_ctx);
    }

    bool done = false;
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1) {
        SSL_set_connect_state(ssl);

        bool wanted = blocking_wanted;
        if (Blocking(false) == 0) {
            done = socket_tls_connect(this);
            Blocking(wanted);
        }
    }
    ERR_clear_error();

    if (done) {
        tls = 1;
        tls_ended = false;
        tls_retry = 0;
        return true;
    }
    if (ssl != nullptr)
        SSL_free(ssl);
    if (ssl_ctx != nullptr)
        SSL_CTX_free(ssl_ctx);
    ssl = nullptr;
    ssl_ctx = nullptr;
    return false;
}

// ---------------------------------------------------------------------------
// Callbacks

int Socket::CallBackAdd(SocketCallBackFunction function, void *user_data, int mask)
{
    SocketCallBack *callback = new SocketCallBack(function, user_data);
    SocketCallBack **tail = &callbacks;

    callback->callback_id = next_callback++;
    callback->mask = mask;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = callback;
    return callback->callback_id;
}

int Socket::CallBackEvent(int event, int length, const char *bytes)
{
    SocketCallBack *callback = callbacks;

    while (callback != nullptr) {
        SocketCallBack *next = callback->next;
        if ((callback->mask & event) && callback->Call(length, bytes) == -1)
            return -1;
        callback = next;
    }
    return 0;
}

static SocketCallBack *socket_callback_find(SocketCallBack *list, int id)
{
    while (list != nullptr && list->callback_id != id)
        list = list->next;
    return list;
}

void Socket::CallBackMaskSet(int id, int mask)
{
    SocketCallBack *callback = socket_callback_find(callbacks, id);

    if (callback == nullptr)
        fatal_assert("src/socket", 266, "CallBackMaskSet");
    callback->mask = mask;
}

int Socket::CallBackMaskGet(int id)
{
    SocketCallBack *callback = socket_callback_find(callbacks, id);

    if (callback == nullptr)
        fatal_assert("src/socket", 248, "CallBackMaskGet");
    return callback->mask;
}

int Socket::CallBackRemove(int id)
{
    SocketCallBack **link = &callbacks;

    while (*link != nullptr && (*link)->callback_id != id)
        link = &(*link)->next;
    if (*link == nullptr)
        fatal_assert("src/socket", 218, "CallBackRemove");

    SocketCallBack *callback = *link;
    *link = callback->next;
    delete callback;
    return 1;
}

// ---------------------------------------------------------------------------
// Rate groups

void Socket::SetRate(LimitGroup *new_in, LimitGroup *new_out)
{
    pthread_mutex_lock(&atomlock);

    limitgroup_release(in_group);
    in_group = new_in;
    if (in_group != nullptr)
        in_group->New();

    limitgroup_release(out_group);
    out_group = new_out;
    if (out_group != nullptr)
        out_group->New();

    pthread_mutex_unlock(&atomlock);
}

// A group of rate 0 sets no limit at all. Below 10 B/s the quantum is 0:
// one call per window moves what it likes, the next waits for the window's
// end.
//
// A grant is counted into used at once, under the same lock that decided
// it; the caller then corrects the count by what it really moved
// (socket_group_settle). So sockets contending for one group cannot each
// be granted the same window's bytes.
int Socket::Throttle(int side)
{
    LimitGroup *group = side == SOCKET_SIDE_IN ? in_group : out_group;
    struct timeval now;

    if (group == nullptr || group->rate == 0)
        return 0;

    group->Lock();
    socket_calls.time_call(&now, nullptr);

    if (group->used == 0) {
        group->window_start = now;
        group->used = group->quantum;
        group->Unlock();
        return group->quantum;
    }

    int elapsed = timeval_diff_ms(&group->window_start, &now);
    int grant = group->quantum;
    if (elapsed >= 100) {
        group->window_start = now;
    } else if (group->used < group->quantum) {
        grant = group->quantum - group->used;
    } else {
        // The window is used up: wait for its end holding the lock, so every
        // other socket of the group waits with us.
        socket_calls.sleep_call((useconds_t) (100 - (elapsed < 0 ? 0 : elapsed)) * 1000);
        socket_calls.time_call(&group->window_start, nullptr);
    }
    group->used = group->quantum;
    group->Unlock();
    sched_yield();
    return grant;
}

// ---------------------------------------------------------------------------
// Accessors

void Socket::Set_timeout(int seconds)
{
    timeout = seconds;
}

int Socket::Get_timeout()
{
    return timeout;
}

void Socket::Set_start()
{
    gettimeofday(&start_time, nullptr);
}

int Socket::Get_delay()
{
    struct timeval now;

    gettimeofday(&now, nullptr);
    return timeval_diff_ms(&start_time, &now);
}
