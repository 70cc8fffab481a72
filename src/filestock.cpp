// The file stock: new files made ahead, without a name, for the cache's
// next disk objects (see filestock.h).
#include "filestock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

size_t filestock_bound(rlim_t nofile)
{
    if (nofile == RLIM_INFINITY || nofile / 64 >= FILESTOCK_MOST)
        return FILESTOCK_MOST;
    return std::max<size_t>(nofile / 64, FILESTOCK_LEAST);
}

FileStock::FileStock(size_t most) : most(most)
{
    pthread_mutex_init(&lock, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&asked_cond, &attributes);
    pthread_condattr_destroy(&attributes);
}

FileStock::~FileStock()
{
    clear();
    pthread_cond_destroy(&asked_cond);
    pthread_mutex_destroy(&lock);
}

void FileStock::bound(size_t files)
{
    pthread_mutex_lock(&lock);
    most = files;
    pthread_mutex_unlock(&lock);
}

// The shelf of directory, or null. lock held.
FileStock::Shelf *FileStock::find(std::string_view directory)
{
    for (Shelf &shelf : shelves)
        if (shelf.directory == directory)
            return &shelf;
    return nullptr;
}

// Wakes the maker unless it was asked already. lock held.
void FileStock::ask()
{
    if (asked)
        return;
    asked = true;
    pthread_cond_signal(&asked_cond);
}

int FileStock::take(std::string_view directory)
{
    pthread_mutex_lock(&lock);
    Shelf *shelf = find(directory);
    if (shelf == nullptr) {
        if (shelves.size() < FILESTOCK_SHELVES) {
            shelves.emplace_back();
            shelves.back().directory = directory;
            ask();
        }
        pthread_mutex_unlock(&lock);
        return -1;
    }
    shelf->taken = true;
    int fd = -1;
    if (!shelf->files.empty()) {
        fd = shelf->files.back();
        shelf->files.pop_back();
    }
    // A directory that failed waits for the maker's retry a second later:
    // asking on every take would only wake it for nothing.
    if (shelf->files.size() <= most / 2 && shelf->retry_at == 0)
        ask();
    pthread_mutex_unlock(&lock);
    return fd;
}

void FileStock::put_back(std::string_view directory, int fd)
{
    pthread_mutex_lock(&lock);
    Shelf *shelf = find(directory);
    bool kept = shelf != nullptr && shelf->files.size() < most;
    if (kept)
        shelf->files.push_back(fd);
    pthread_mutex_unlock(&lock);
    if (!kept)
        close(fd);
}

// The kernel links a file without a name by its descriptor alone; older
// kernels allow that only with CAP_DAC_READ_SEARCH and refuse it as if the
// file were missing (ENOENT), and then the link through /proc, which needs
// no privilege but costs a path walk, is used from the first time it
// succeeds on. A missing directory fails both ways with ENOENT, so the
// refusal is known for one only once the directory is known to be there:
// taken from the first ENOENT, another thread making the directory between
// the two links would send every later name through /proc for nothing.
static std::atomic<bool> names_by_proc{false};

int FileStock::name(int fd, const char *path, bool directory_made)
{
    if (!names_by_proc.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT || !directory_made)
            return -1;
    }
    char link[48];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, link, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    names_by_proc.store(true, std::memory_order_relaxed);
    return 0;
}

bool FileStock::names_through_proc()
{
    return names_by_proc.load(std::memory_order_relaxed);
}

// Fills shelf index to the bound, making the files without the lock. Only
// the maker adds files or removes idle shelves, so the index stays the same
// shelf meanwhile (but for a clear); takes may empty it further.
void FileStock::shelf_fill(size_t index, time_t now)
{
    pthread_mutex_lock(&lock);
    Shelf &shelf = shelves[index];
    size_t wanted = now < shelf.retry_at || shelf.files.size() >= most
                        ? 0 : most - shelf.files.size();
    std::string directory = shelf.directory;
    pthread_mutex_unlock(&lock);
    if (wanted == 0)
        return;

    std::vector<int> made;
    made.reserve(wanted);
    bool failed = false;
    while (made.size() < wanted) {
        int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (fd < 0) {
            failed = errno != EINTR;
            if (failed)
                break;
            continue;
        }
        made.push_back(fd);
    }

    // A clear meanwhile took the shelf away: the files go with it.
    pthread_mutex_lock(&lock);
    bool kept = index < shelves.size() && shelves[index].directory == directory;
    if (kept) {
        Shelf &filled = shelves[index];
        filled.files.insert(filled.files.end(), made.begin(), made.end());
        filled.retry_at = failed ? now + 1 : 0;
    }
    pthread_mutex_unlock(&lock);
    if (!kept)
        for (int fd : made)
            close(fd);
}

void FileStock::make_turn(time_t now)
{
    std::vector<int> idle_files;
    pthread_mutex_lock(&lock);
    asked = false;
    for (size_t i = shelves.size(); i-- > 0;) {
        Shelf &shelf = shelves[i];
        if (shelf.taken) {
            shelf.taken = false;
            shelf.last_taken = now;
            continue;
        }
        if (now - shelf.last_taken < FILESTOCK_IDLE)
            continue;
        idle_files.insert(idle_files.end(), shelf.files.begin(), shelf.files.end());
        shelves.erase(shelves.begin() + (ptrdiff_t) i);
    }
    size_t count = shelves.size();
    pthread_mutex_unlock(&lock);

    for (int fd : idle_files)
        close(fd);
    for (size_t i = 0; i < count; i++)
        shelf_fill(i, now);
}

static time_t filestock_clock()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

void FileStock::make_for_ever()
{
    for (;;) {
        pthread_mutex_lock(&lock);
        if (!asked) {
            struct timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_sec += 1;
            pthread_cond_timedwait(&asked_cond, &lock, &until);
        }
        pthread_mutex_unlock(&lock);
        make_turn(filestock_clock());
    }
}

void FileStock::clear()
{
    std::vector<Shelf> gone;
    pthread_mutex_lock(&lock);
    gone.swap(shelves);
    pthread_mutex_unlock(&lock);
    for (const Shelf &shelf : gone)
        for (int fd : shelf.files)
            close(fd);
}

size_t FileStock::kept(std::string_view directory)
{
    pthread_mutex_lock(&lock);
    Shelf *shelf = find(directory);
    size_t files = shelf != nullptr ? shelf->files.size() : 0;
    pthread_mutex_unlock(&lock);
    return files;
}

void *filestock_thread(void *stock)
{
    static_cast<FileStock *>(stock)->make_for_ever();
    return nullptr;
}
