// The file stock: new files made ahead, without a name, for the cache's
// next disk objects.
//
// A new disk object needs a file of its own. Making one costs the file
// system an inode allocation, which the workers storing misses at the same
// time contend for (on ext4 40-90 us a file under load, against 15-20 us
// for a link). The stock's maker makes files ahead, one after another, as
// O_TMPFILE files of a store's directory; a new object takes one and gives
// it its path with a link (name): a directory entry alone. A stocked file
// has no name until then, so nothing of it outlives the process, and it is
// a regular file of its own: an object's map never shares it.
//
// Shelves: one per directory asked for (FILESTOCK_SHELVES at most: the
// stores of a few directories at once), each holding at most the bound's
// files (every kept file is a descriptor: the cache sets the bound from
// the descriptor limit, filestock_bound, so that the shelves take a
// sixteenth of it at most). A take
// that finds nothing, or leaves its shelf at half the bound, wakes the
// maker, which fills the shelves to the bound. A directory in which no
// file can be made (a file system without O_TMPFILE, a directory gone) is
// tried again a second later at the soonest; meanwhile its takes find
// nothing (and do not wake the maker) and their callers make their files
// as ever. A shelf nobody took
// from for FILESTOCK_IDLE seconds is closed (its directory may be no
// store's any more).
//
// Ownership and locks. The cache section holds one stock (file_stock). A
// kept file belongs to the stock until taken, then to its taker, who
// names it, gives it back (put_back) or closes it. The stock's mutex
// guards the shelves: a leaf lock, taken with or without the cache lock
// held, never held across a system call. Only the maker makes files: the
// service thread filestock_thread, or a test calling make_turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <ctime>
#include <vector>

#define FILESTOCK_MOST       256  // largest bound: files a shelf keeps
#define FILESTOCK_LEAST      8    // smallest bound
#define FILESTOCK_SHELVES    4    // directories kept for at once
#define FILESTOCK_IDLE       60   // seconds a shelf may go untaken

// The bound for a process allowed nofile descriptors: a sixty-fourth of
// them, between FILESTOCK_LEAST and FILESTOCK_MOST.
size_t filestock_bound(rlim_t nofile);

class FileStock {
public:
    explicit FileStock(size_t most = FILESTOCK_LEAST);
    ~FileStock();
    FileStock(const FileStock &) = delete;
    FileStock &operator=(const FileStock &) = delete;

    // Sets the bound (files a shelf keeps). Files kept past a lowered
    // bound stay until taken.
    void bound(size_t most);
    // A kept file made in directory, now the caller's: open for reading
    // and writing, close-on-exec, empty, without a name. -1 when none is
    // kept (the maker is asked for some).
    int take(std::string_view directory);
    // Takes back a file of directory that was taken and not named: kept
    // again when its shelf has room, else closed.
    void put_back(std::string_view directory, int fd);
    // Gives a taken file the name path (a link; path's directory must be
    // on the file's file system). 0, or -1 with errno set (EEXIST: path is
    // taken; ENOENT: its directory is missing); the file stays the
    // caller's either way. directory_made: the caller has just made sure
    // that path's directory exists (after an ENOENT), so that a refusal
    // of the link by descriptor can be told from a missing directory.
    static int name(int fd, const char *path, bool directory_made);
    // Whether names are given through /proc (the kernel refused a link by
    // descriptor into a directory that was there).
    static bool names_through_proc();

    // One turn of the maker at now (monotonic seconds): closes the shelves
    // idle for FILESTOCK_IDLE seconds and fills the others to the bound.
    // Makes system calls without the lock.
    void make_turn(time_t now);
    // The maker: waits to be asked (at most a second), then makes a turn;
    // for ever.
    void make_for_ever();
    // Closes every kept file.
    void clear();
    // Files kept for directory now.
    size_t kept(std::string_view directory);

private:
    struct Shelf {
        std::string directory;
        std::vector<int> files;
        bool taken = true;       // taken from since last_taken was set
        time_t last_taken = 0;   // when a turn last found it taken from
        time_t retry_at = 0;     // after a failed making: when to try again; else 0
    };

    Shelf *find(std::string_view directory);
    void ask();
    void shelf_fill(size_t index, time_t now);

    pthread_mutex_t lock;
    pthread_cond_t asked_cond;  // signalled when the maker is asked (lock)
    bool asked = false;         // (lock)
    size_t most;                // (lock)
    std::vector<Shelf> shelves; // (lock); only the maker adds files
};

// Body of the stock's maker thread (thread_create_internal, the stock as
// argument): make_for_ever(). Never returns.
void *filestock_thread(void *stock);
