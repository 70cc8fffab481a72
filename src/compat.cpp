// Resource-failure wrappers and portability wrappers.
#include "compat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clientpool.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "serverpool.h"

// Bytes of the prefix buffer of create_recursive_directory(); longer paths
// are refused.
#define DIRECTORY_PATH_MAX 256
// First and largest work buffers of p_gethostbyname().
#define HOSTBYNAME_BUFFER 1024
#define HOSTBYNAME_BUFFER_MAX 65536
// Room for an fopen() mode with "e" added.
#define FOPEN_MODE_MAX 16

// open() is declared variadic, so it cannot be stored in the fixed three-argument open_call
// pointer; this wrapper gives it that signature. The same holds for open64() and fcntl() below.
static int compat_open(const char *path, int flags, mode_t mode)
{
    return open(path, flags, mode);
}

static int compat_open64(const char *path, int flags, mode_t mode)
{
    return open64(path, flags, mode);
}

static int compat_fcntl(int fd, int command, int argument)
{
    return fcntl(fd, command, argument);
}

// The initializers follow the member order of compat_calls_t: open, open64, fopen, opendir,
// socket, accept4, gethostbyname_r, fcntl, setsockopt, poll.
const compat_calls_t compat_calls_default = {
    compat_open,
    compat_open64,
    fopen,
    opendir,
    socket,
    accept4,
    gethostbyname_r,
    compat_fcntl,
    setsockopt,
    poll,
};

// The table starts as a copy of the defaults, so a test can swap one member and restore it from
// compat_calls_default afterwards.
compat_calls_t compat_calls = compat_calls_default;

// Cleans the client pool and the server pool (each only when it exists) after logging one error
// line. It always returns 1, so callers cannot tell whether anything was freed.
int fd_failure(void)
{
    ClientPool *clients = clientpool_get();
    ServerPool *servers = serverpool_get();

    putlog(LOG_ERROR, "failure opening file descriptor, attempting to free resources");

    if (clients != nullptr)
        clients->Clean();
    if (servers != nullptr)
        servers->Clean(1);
    return 1;
}

int client_pool_failure(void)
{
    ClientPool *clients = clientpool_get();

    putlog(LOG_ERROR, "flushing client pool, attempting to free resources");

    if (clients != nullptr)
        clients->Clean();
    return 1;
}

int server_pool_failure(void)
{
    ServerPool *servers = serverpool_get();

    putlog(LOG_ERROR, "flushing outbound connections, attempting to free resources");

    if (servers != nullptr)
        servers->Clean(1);
    return 1;
}

// True when the first attempt failed for a full file table: then the idle
// connections are freed and the caller tries once more.
static bool compat_retry(void)
{
    // Only ENFILE, the full system-wide file table, leads to a retry. Any other errno, EMFILE
    // included, is returned at once.
    if (errno != ENFILE)
        return false;

    fd_failure();
    return true;
}

int s_open(const char *path, int flags, mode_t mode)
{
    int fd, err;

    // O_CLOEXEC is added to the caller's flags, so the descriptor is not inherited by programs
    // started with exec.
    fd = compat_calls.open_call(path, flags | O_CLOEXEC, mode);
    if (fd != -1 || !compat_retry())
        return fd;

    fd = compat_calls.open_call(path, flags | O_CLOEXEC, mode);
    if (fd != -1)
        return fd;

    // errno is saved before putlog() and restored after it. Logging may change errno, and the
    // caller must still see the cause of the second failure.
    err = errno;
    putlog(LOG_ERROR, "[system: open:%d:%s], in %s, failed to open file %s",
           err, strerror(err), "s_open", path);
    errno = err;
    return -1;
}

int s_open64(const char *path, int flags, mode_t mode)
{
    int fd, err;

    fd = compat_calls.open64_call(path, flags | O_CLOEXEC, mode);
    if (fd != -1 || !compat_retry())
        return fd;

    fd = compat_calls.open64_call(path, flags | O_CLOEXEC, mode);
    if (fd != -1)
        return fd;

    err = errno;
    putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, failed to open file %s",
           err, strerror(err), "s_open64", path);
    errno = err;
    return -1;
}

FILE *s_fopen(const char *path, const char *mode)
{
    char cloexec[FOPEN_MODE_MAX];
    FILE *file;
    int err;

    // "e": the stream's descriptor is opened close-on-exec
    if (strlen(mode) + 2 > sizeof(cloexec)) {
        errno = EINVAL;
        return nullptr;
    }
    // "e" is appended only when the mode lacks it. For example, "rb" becomes "rbe", while "re"
    // stays "re".
    snprintf(cloexec, sizeof(cloexec), "%s%s", mode, strchr(mode, 'e') ? "" : "e");

    file = compat_calls.fopen_call(path, cloexec);
    if (file != nullptr || !compat_retry())
        return file;

    file = compat_calls.fopen_call(path, cloexec);
    if (file != nullptr)
        return file;

    err = errno;
    putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file",
           err, strerror(err), "s_fopen");
    errno = err;
    return nullptr;
}

// opendir() opens its descriptor close-on-exec itself.
DIR *s_opendir(const char *path)
{
    DIR *dir;
    int err;

    dir = compat_calls.opendir_call(path);
    if (dir != nullptr || !compat_retry())
        return dir;

    dir = compat_calls.opendir_call(path);
    if (dir != nullptr)
        return dir;

    err = errno;
    putlog(LOG_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory",
           err, strerror(err), "s_opendir");
    errno = err;
    return nullptr;
}

int s_socket(int family, int type, int protocol)
{
    int fd, err;

    // SOCK_CLOEXEC is combined into type, so the socket is created close-on-exec in the same call.
    fd = compat_calls.socket_call(family, type | SOCK_CLOEXEC, protocol);
    if (fd != -1 || !compat_retry())
        return fd;

    fd = compat_calls.socket_call(family, type | SOCK_CLOEXEC, protocol);
    if (fd != -1)
        return fd;

    err = errno;
    putlog(LOG_ERROR, "[system: socket:%d:%s], in %s unable to create socket",
           err, strerror(err), "s_socket");
    errno = err;
    return -1;
}

// No retry: every failure but ENOTSOCK is logged and returned.
int s_accept(int sock, struct sockaddr *address, socklen_t *length)
{
    int fd, err;

    fd = compat_calls.accept4_call(sock, address, length, SOCK_CLOEXEC);
    if (fd != -1)
        return fd;

    err = errno;
    // ENOTSOCK returns -1 without a log line, and errno still holds ENOTSOCK.
    if (err == ENOTSOCK)
        return -1;

    putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket",
           err, strerror(err), "s_accept");
    errno = err;
    return -1;
}

// It returns -1 with errno set, so create_recursive_directory() can return its result directly.
static int directory_failure(int err, const char *path)
{
    putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s",
           err, strerror(err), "create_recursive_directory", path);
    errno = err;
    return -1;
}

// Makes every prefix of path with mode 0755, from the root for an absolute
// path and from the working directory for a relative one. Empty parts are
// skipped; an existing directory (EEXIST) is no failure.
int create_recursive_directory(const char *path)
{
    char prefix[DIRECTORY_PATH_MAX];
    char **parts;
    size_t used, len;
    int i;

    // Refusing paths of 256 bytes or more keeps every prefix, with its NUL, inside the prefix
    // buffer.
    if (strlen(path) >= DIRECTORY_PATH_MAX)
        return directory_failure(ENAMETOOLONG, path);

    parts = string_break(path, '/');
    // A null result from string_break() is reported as success, with nothing created.
    if (parts == nullptr)
        return 1;

    used = 0;
    // A leading "/" starts the prefix, so every mkdir() works on an absolute path. Without it,
    // "/var" would be created as "var" under the working directory.
    if (path[0] == '/')
        prefix[used++] = '/';
    prefix[used] = '\0';

    for (i = 0; parts[i] != nullptr; i++) {
        len = strlen(parts[i]);
        if (len == 0)
            continue;

        // the path fits, so each prefix (at most the path's length) does
        if (used > 0 && prefix[used - 1] != '/')
            prefix[used++] = '/';
        memcpy(prefix + used, parts[i], len);
        used += len;
        prefix[used] = '\0';

        // For "/var/cache/x", mkdir() runs on "/var", then "/var/cache", then "/var/cache/x". A
        // prefix that already exists gives EEXIST and the loop goes on.
        if (mkdir(prefix, 0755) == -1 && errno != EEXIST) {
            int err = errno;

            array_free(parts);
            return directory_failure(err, path);
        }
    }

    array_free(parts);
    return 1;
}

void *p_mremap(void *address, size_t old_size, size_t new_size, int flags)
{
    (void) flags;
    // The caller's flags are ignored. MREMAP_MAYMOVE is always passed, so the returned address can
    // differ from address.
    return mremap(address, old_size, new_size, MREMAP_MAYMOVE);
}

int p_clearenv(void)
{
    return clearenv();
}

int p_setenv(const char *name, const char *value, int overwrite)
{
    return setenv(name, value, overwrite);
}

int p_poll(struct pollfd *fds, nfds_t count, int timeout)
{
    // Calls go through compat_calls so that tests can replace poll, fcntl and setsockopt.
    return compat_calls.poll_call(fds, count, timeout);
}

int p_fcntl(int fd, int command, int argument)
{
    return compat_calls.fcntl_call(fd, command, argument);
}

int p_setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    return compat_calls.setsockopt_call(fd, level, name, value, length);
}

// Resolves name with the reentrant resolver, first with a stack buffer, then
// on ERANGE with heap buffers doubled each time up to
// HOSTBYNAME_BUFFER_MAX. Returns a new HOSTENT for the first address.
HOSTENT *p_gethostbyname(const char *name)
{
    char first[HOSTBYNAME_BUFFER];
    char *buffer = first, *heap = nullptr;
    size_t size = sizeof(first);
    struct hostent entry, *found = nullptr;
    HOSTENT *result;
    int rc, error;

    for (;;) {
        // found is reset before each attempt, so a pointer left by an earlier attempt is never
        // read.
        found = nullptr;
        rc = compat_calls.gethostbyname_r_call(name, &entry, buffer, size, &found, &error);
        // The loop ends on success, on any error other than ERANGE, or once a 65536-byte buffer
        // has also failed. Starting from 1024, the heap sizes are 2048, 4096 and so on up to
        // 65536: at most six allocations.
        if (rc != ERANGE || size >= HOSTBYNAME_BUFFER_MAX)
            break;

        size *= 2;
        // The previous heap buffer is released before a larger one is taken. On the first pass
        // heap is null, and free(nullptr) does nothing.
        free(heap);
        heap = static_cast<char *>(xmalloc(size));
        if (heap == nullptr)
            return nullptr;
        buffer = heap;
    }

    // Only a result whose first address is 4 bytes long (IPv4) is accepted. A missing entry or an
    // empty address list gives null.
    if (rc != 0 || found == nullptr || found->h_addr_list == nullptr ||
        found->h_addr_list[0] == nullptr || found->h_length != 4) {
        free(heap);
        return nullptr;
    }

    // The address is copied into new storage because found points into buffer, which is freed
    // below. A failed allocation here ends through FATAL_ALLOC.
    result = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    if (result == nullptr)
        FATAL_ALLOC(sizeof(HOSTENT));

    result->addr = static_cast<char *>(xmalloc(4));
    if (result->addr == nullptr)
        FATAL_ALLOC(4);

    memcpy(result->addr, found->h_addr_list[0], 4);
    result->len = 4;

    free(heap);
    return result;
}
