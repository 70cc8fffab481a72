// Rotation of full logs and the background compression of moved ones.
//
// log_rotate() runs inside the writer of the full log (native, access or
// extended), under that log's lock. The full file's sync and close are left
// to the log closer thread when it runs. A moved log can be queued on
// zip_list; zip_files(), a timer callback, compresses one queued file per
// call.
#include "log.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "compat.h"
#include "mem.h"

// Longest moved name, and the size of the buffers holding one.
#define LOGROTATE_NAME_MAX 254
// Most ".N" suffixes tried for a name already taken in the same second.
#define LOGROTATE_SUFFIX_MAX 999
// Bytes read from a moved log per gzwrite().
#define ZIP_BLOCK 65536

std::list<std::string> zip_list;
pthread_mutex_t ziplist_lock = PTHREAD_MUTEX_INITIALIZER;

const logrotate_calls_t logrotate_calls_default = {
    time,
    renameat2,
    fsync,
};

logrotate_calls_t logrotate_calls = logrotate_calls_default;

// Renames from to to, failing with EEXIST instead of replacing a file that
// already holds the name. A file system without RENAME_NOREPLACE gets the
// same through link() and unlink().
static int logrotate_move(const char *from, const char *to)
{
    if (logrotate_calls.renameat2_call(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;

    if (link(from, to) == -1)
        return -1;
    unlink(from);
    return 0;
}

// The n-th alternative of name: name cut so that ".n" fits in
// LOGROTATE_NAME_MAX characters, then ".n".
static void logrotate_suffix(char *out, const char *name, int n)
{
    char suffix[16];
    int len = snprintf(suffix, sizeof(suffix), ".%d", n);

    snprintf(out, LOGROTATE_NAME_MAX + 1, "%.*s%s", LOGROTATE_NAME_MAX - len, name, suffix);
}

char *time_stamped_rename(const char *path)
{
    const char *slash = strrchr(path, '/');
    char first[LOGROTATE_NAME_MAX + 1];
    char stamp[32];
    struct tm tm;
    char *moved;
    int err;

    if (slash == nullptr)
        return xstrdup("");

    time_t now = logrotate_calls.time_call(nullptr);
    localtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);
    snprintf(first, sizeof(first), "%.*s/%s-%s", static_cast<int>(slash - path), path, stamp,
             slash + 1);

    // the result is allocated first: a refusal leaves the file unmoved
    moved = static_cast<char *>(xmalloc(LOGROTATE_NAME_MAX + 1));
    if (moved == nullptr)
        return nullptr;
    memcpy(moved, first, sizeof(first));

    for (int n = 1;; n++) {
        if (logrotate_move(path, moved) == 0)
            return moved;
        err = errno;
        if (err != EEXIST || n > LOGROTATE_SUFFIX_MAX)
            break;
        logrotate_suffix(moved, first, n);
    }

    free(moved);
    putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, unable to rename %s", err, strerror(err),
           "time_stamped_rename", path);
    return nullptr;
}

// The descriptors of full logs waiting for their sync and close, oldest
// first, and whether the closer takes them. Guarded by closer_lock, which
// is taken inside a log's lock and never held across a sync.
static pthread_mutex_t closer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t closer_cond = PTHREAD_COND_INITIALIZER;
static std::deque<int> closer_queue;
static bool closer_taking = false;

static void logrotate_sync_close(int fd)
{
    logrotate_calls.fsync_call(fd);
    close(fd);
}

// Gives a full log's descriptor to the closer, or, when it does not take
// descriptors or already holds LOG_CLOSER_QUEUE_MAX of them, syncs and
// closes it here.
static void logrotate_retire(int fd)
{
    pthread_mutex_lock(&closer_lock);
    if (closer_taking && closer_queue.size() < LOG_CLOSER_QUEUE_MAX) {
        closer_queue.push_back(fd);
        pthread_cond_signal(&closer_cond);
        pthread_mutex_unlock(&closer_lock);
        return;
    }
    pthread_mutex_unlock(&closer_lock);
    logrotate_sync_close(fd);
}

void log_closer_start(void)
{
    pthread_mutex_lock(&closer_lock);
    closer_taking = true;
    pthread_mutex_unlock(&closer_lock);
}

void log_closer_next(void)
{
    pthread_mutex_lock(&closer_lock);
    while (closer_queue.empty())
        pthread_cond_wait(&closer_cond, &closer_lock);
    int fd = closer_queue.front();
    closer_queue.pop_front();
    pthread_mutex_unlock(&closer_lock);

    assert(fd >= 0);
    logrotate_sync_close(fd);
}

void log_closer_drain(void)
{
    pthread_mutex_lock(&closer_lock);
    closer_taking = false;
    while (!closer_queue.empty()) {
        int fd = closer_queue.front();
        closer_queue.pop_front();
        pthread_mutex_unlock(&closer_lock);
        logrotate_sync_close(fd);
        pthread_mutex_lock(&closer_lock);
    }
    pthread_mutex_unlock(&closer_lock);
}

void *log_closer_thread(void *argument)
{
    (void)argument;
    log_closer_start();
    for (;;)
        log_closer_next();
}

void log_rotate(int *fd, const char *path)
{
    char *moved;

    // A sync of a full log takes as long as the disk needs for up to
    // LOG_SIZE_LIMIT bytes; every writer of this log would wait for it.
    if (*fd != -1) {
        logrotate_retire(*fd);
        *fd = -1;
    }

    if (PROCESS_OLD_LOGS == 0) {
        unlink(path);
        return;
    }

    // a file that could not be moved stays under its name
    moved = time_stamped_rename(path);
    if (moved == nullptr)
        return;

    unlink(path);
    if (PROCESS_OLD_LOGS == 1 && moved[0] != '\0')
        add_to_ziplist(moved);
    free(moved);
}

int add_to_ziplist(const std::string &name)
{
    int count;

    pthread_mutex_lock(&ziplist_lock);
    zip_list.push_back(name);
    count = static_cast<int>(zip_list.size());
    pthread_mutex_unlock(&ziplist_lock);
    return count;
}

// Removes every queued name that reads name (queued names are compared
// cut as zip_files() copies them). Takes ziplist_lock.
static void zip_list_remove(const char *name)
{
    pthread_mutex_lock(&ziplist_lock);
    for (auto it = zip_list.begin(); it != zip_list.end();) {
        if (it->compare(0, LOGROTATE_NAME_MAX, name) == 0)
            it = zip_list.erase(it);
        else
            ++it;
    }
    pthread_mutex_unlock(&ziplist_lock);
}

// Copies the whole input into the compressed output, adding the bytes
// written to *total. 1 when every byte read was accepted and the input was
// read to its end, 0 otherwise.
static int zip_copy(FILE *in, gzFile out, int64_t *total)
{
    char block[ZIP_BLOCK];

    for (;;) {
        size_t n = fread(block, 1, sizeof(block), in);
        if (n > 0) {
            int accepted = gzwrite(out, block, static_cast<unsigned>(n));
            if (accepted <= 0 || static_cast<size_t>(accepted) != n)
                return 0;
            *total += accepted;
        }
        if (n < sizeof(block))
            return ferror(in) ? 0 : 1;
    }
}

void zip_files(void *argument)
{
    char name[LOGROTATE_NAME_MAX + 1];
    char out[LOGROTATE_NAME_MAX + 4];
    int64_t total = 0;
    FILE *in;
    gzFile gz;
    int ok;

    (void)argument;

    pthread_mutex_lock(&ziplist_lock);
    if (zip_list.empty()) {
        pthread_mutex_unlock(&ziplist_lock);
        return;
    }
    snprintf(name, sizeof(name), "%s", zip_list.front().c_str());
    pthread_mutex_unlock(&ziplist_lock);

    snprintf(out, sizeof(out), "%s.gz", name);

    // the output is opened only after the input: no empty ".gz" is left
    in = s_fopen(name, "rb");
    if (in == nullptr) {
        int err = errno;
        printf("fopen failed to get infile[%s] pointer", name);
        fflush(stdout);
        // a file removed by hand must not block the names behind it
        if (err == ENOENT)
            zip_list_remove(name);
        return;
    }

    gz = gzopen(out, "wbe");
    if (gz == nullptr) {
        printf("fopen failed to get outfile[%s] pointer", out);
        fflush(stdout);
        fclose(in);
        return;
    }

    putlog(LOG_ALWAYS, "debug: compressing: %s", name);
    ok = zip_copy(in, gz, &total);
    fclose(in);
    if (gzclose(gz) != Z_OK)
        ok = 0;

    // the original goes only after a complete copy; a broken one goes
    // instead, and the name stays first for the next call
    if (!ok) {
        putlog(LOG_ERROR, "zip_files: failed to compress %s", name);
        unlink(out);
        return;
    }

    putlog(LOG_ALWAYS, "debug: generated: %s", out);
    if (total != 0)
        unlink(name);
    zip_list_remove(name);
}
