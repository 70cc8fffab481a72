// Resource-failure wrappers and portability wrappers.
//
// The s_ wrappers open files, directories and sockets close-on-exec. When the
// system's file table is full (ENFILE) they free idle connections with
// fd_failure() and try once more; a second failure is logged. Every other
// failure passes to the caller unlogged, with errno set.
//
// The p_ wrappers hide platform differences.
#pragma once

#include <climits>
#include <cstdio>
#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "dns.h"

int fd_failure(void);
int client_pool_failure(void);
int server_pool_failure(void);

int s_open(const char *path, int flags, mode_t mode = 0);
int s_open64(const char *path, int flags, mode_t mode = 0);
FILE *s_fopen(const char *path, const char *mode);
DIR *s_opendir(const char *path);
int s_socket(int family, int type, int protocol);
int s_accept(int sock, struct sockaddr *address, socklen_t *length);

// 1 when every directory along path exists or was made, -1 on failure.
// A path without a leading "/" is made relative to the working directory.
int create_recursive_directory(const char *path);

void *p_mremap(void *address, size_t old_size, size_t new_size, int flags);
int p_clearenv(void);
int p_setenv(const char *name, const char *value, int overwrite);
int p_poll(struct pollfd *fds, nfds_t count, int timeout);
// A wait of seconds as poll's milliseconds: INT_MAX at most.
inline int poll_ms(int seconds)
{
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}
int p_fcntl(int fd, int command, int argument);
int p_setsockopt(int fd, int level, int name, const void *value, socklen_t length);

// A new HOSTENT holding the first IPv4 address of name, or null.
HOSTENT *p_gethostbyname(const char *name);

// Test seam: the raw calls under the wrappers. compat_calls holds the
// system's functions; tests swap single members to inject failures and put
// compat_calls_default back afterwards. Not a run-time feature.
struct compat_calls_t {
    int (*open_call)(const char *path, int flags, mode_t mode);
    int (*open64_call)(const char *path, int flags, mode_t mode);
    FILE *(*fopen_call)(const char *path, const char *mode);
    DIR *(*opendir_call)(const char *path);
    int (*socket_call)(int family, int type, int protocol);
    int (*accept4_call)(int sock, struct sockaddr *address, socklen_t *length, int flags);
    int (*gethostbyname_r_call)(const char *name, struct hostent *result, char *buffer,
                                size_t length, struct hostent **found, int *error);
    // Under the socket modes and the waits of the transfer code.
    int (*fcntl_call)(int fd, int command, int argument);
    int (*setsockopt_call)(int fd, int level, int name, const void *value, socklen_t length);
    int (*poll_call)(struct pollfd *fds, nfds_t count, int timeout);
};

extern compat_calls_t compat_calls;
extern const compat_calls_t compat_calls_default;
