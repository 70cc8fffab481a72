// Rotation of full logs (native, access, extended), the time-stamped move
// and the compression of moved logs by zip_files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "log.h"
#include "logentry.h"

#include "test_util.h"

namespace {

// Tue Nov 14 22:13:20 UTC 2023.
const time_t T0 = 1700000000;
// The prefix a move at T0 gets: year, month, day, hour, minute and second in local time, which
// SetUp fixes to UTC so it matches T0.
const char STAMP[] = "20231114221320";

// The current second for both clock seams; a test moves it forward to get a new stamp, e.g. T0 + 1
// gives 20231114221321.
time_t fake_seconds;

// Behaves like time(): fills *now only when it is not null, and returns the same value either way.
time_t fake_time(time_t *now)
{
    if (now != nullptr)
        *now = fake_seconds;
    return fake_seconds;
}

// The log-entry clock seam; microseconds stay zero, so entries written at one fake second carry
// the same time.
void fake_clock(struct timeval *now)
{
    now->tv_sec = fake_seconds;
    now->tv_usec = 0;
}

// What the rename seam saw, and what it answers.
std::vector<std::string> renamed_from;
std::vector<std::string> renamed_to;
// Zero lets every rename succeed; any other value is the errno every attempt fails with.
int rename_errno;

// Records every attempt, failing ones too, so a test can count retries. It never touches the file
// system: on success it returns 0 without moving anything, so the paths it is given need not
// exist.
int recording_rename(int, const char *from, int, const char *to, unsigned int)
{
    renamed_from.push_back(from);
    renamed_to.push_back(to);
    if (rename_errno != 0) {
        errno = rename_errno;
        return -1;
    }
    return 0;
}

// The sync seam: records the descriptor and the thread of every sync;
// while the gate is shut a sync waits for it to open.
struct sync_record {
    int fd;
    std::thread::id thread;
};
std::mutex sync_mutex;
std::condition_variable sync_changed;
std::vector<sync_record> synced;
bool sync_gate_shut;

// Records the call under the lock and wakes any waiter, such as a test waiting for the first sync,
// before it blocks. The wait releases the mutex, so sync_gate can still take it and open the gate.
// No data is synced; the result is always 0.
int recording_fsync(int fd)
{
    std::unique_lock<std::mutex> hold(sync_mutex);
    synced.push_back({fd, std::this_thread::get_id()});
    sync_changed.notify_all();
    sync_changed.wait(hold, [] { return !sync_gate_shut; });
    return 0;
}

// Opening the gate wakes every blocked sync at once; shutting it only holds syncs that start
// afterwards.
void sync_gate(bool shut)
{
    std::lock_guard<std::mutex> hold(sync_mutex);
    sync_gate_shut = shut;
    sync_changed.notify_all();
}

// Returns a copy taken under the lock, so a test can look at it while a closer thread may still
// append.
std::vector<sync_record> syncs()
{
    std::lock_guard<std::mutex> hold(sync_mutex);
    return synced;
}

// Whether fd is a closed descriptor.
bool closed(int fd)
{
    // F_GETFD fails with EBADF only for a number that is not an open descriptor.
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Put into compat_calls.fopen_call, it makes every open fail as if permission were denied and
// leaves the file alone.
FILE *fopen_eacces(const char *, const char *)
{
    errno = EACCES;
    return nullptr;
}

// lstat looks at a link itself, so the .gz link to /dev/full counts as existing even though it is
// not a regular file.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path)
{
    // A directory that cannot be opened yields an empty list rather than a failure.
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Copies zip_list under ziplist_lock, the lock the queue's users share, keeping queue order.
std::vector<std::string> queued()
{
    pthread_mutex_lock(&ziplist_lock);
    std::vector<std::string> names(zip_list.begin(), zip_list.end());
    pthread_mutex_unlock(&ziplist_lock);
    return names;
}

// Empties the compression queue under the same lock, so each test starts with no queued files.
void clear_queue()
{
    pthread_mutex_lock(&ziplist_lock);
    zip_list.clear();
    pthread_mutex_unlock(&ziplist_lock);
}

// system() returns the shell's status; 0 means the command exited with status 0.
int run(const std::string &command)
{
    return system(command.c_str());
}

// What zcat prints for a compressed file.
std::string zcat(const std::string &path)
{
    // The path goes inside single quotes for the shell; all paths here are made under the test's
    // temporary directory.
    std::string out;
    FILE *p = popen(("zcat '" + path + "'").c_str(), "r");
    if (p == nullptr)
        return out;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), p)) > 0)
        out.append(block, n);
    // A non-zero pclose() status means zcat itself failed, for example on a corrupt file.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

bool gzip_valid(const std::string &path)
{
    // gzip -t checks the whole file's integrity without writing anything; its complaints are
    // discarded.
    return run("gzip -t '" + path + "' 2>/dev/null") == 0;
}

bool ring_has(const std::string &text)
{
    // Compares whole lines only, so a line that merely contains text does not count.
    for (const std::string &line : ring_texts()) {
        if (line == text)
            return true;
    }
    return false;
}

// Bytes that do not compress: gzwrite() fills its buffer and writes while
// the input is still being read.
std::string noise(size_t size)
{
    // A fixed multiply-and-add step with the top byte of each state taken, so the same size always
    // gives the same bytes and a failure reproduces.
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

void close_all_logs()
{
    // Each descriptor ends as -1 even when it was already closed, so a later call never closes a
    // number that has been reused.
    int *fds[] = {&logfd, &slogfd, &elogfd};
    for (int *fd : fds) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
}

class Rotate : public testing::Test {
protected:
    LogCapture log_capture;

    // SetUp copies the default seams and swaps in only the clock and sync ones; renames stay real
    // unless a test installs recording_rename. Log descriptors are closed before the names are
    // cleared, and the queue is emptied, so no state from a previous test reaches this one.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        fake_seconds = T0;
        logrotate_calls = logrotate_calls_default;
        logrotate_calls.time_call = fake_time;
        logrotate_calls.fsync_call = recording_fsync;
        synced.clear();
        sync_gate_shut = false;
        logentry_clock = fake_clock;
        renamed_from.clear();
        renamed_to.clear();
        rename_errno = 0;

        // mkdtemp replaces the X's in tmpl in place, so dir gets the real name of the new
        // directory.
        char tmpl[] = "/tmp/rotate_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Saved because EdgeCases changes into row directories to test names without "/".
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);

        close_all_logs();
        slogfile[0] = elogfile[0] = '\0';
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = 0;
        clear_queue();
        log_capture.start();
    }

    // TearDown opens the gate first: the drain's syncs still go through recording_fsync, and one
    // held at a shut gate would block it. Seams are restored only after the drain, and the
    // directory is removed from the saved working directory.
    void TearDown() override
    {
        sync_gate(false);
        log_closer_drain();
        close_all_logs();
        logfile[0] = slogfile[0] = elogfile[0] = '\0';
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = 0;
        clear_queue();
        logrotate_calls = logrotate_calls_default;
        logentry_clock = logentry_clock_default;
        compat_calls = compat_calls_default;
        EXPECT_EQ(chdir(cwd), 0);
        EXPECT_EQ(run("rm -rf '" + dir + "'"), 0);
    }

    // The moved name of <dir>/<base> at T0.
    std::string moved_name(const std::string &base, const std::string &suffix = "")
    {
        // moved_name("access.log", ".1") gives dir + "/20231114221320-access.log.1".
        return dir + "/" + STAMP + "-" + base + suffix;
    }

    std::string dir;
    char cwd[PATH_MAX];
};

// ---------------------------------------------------------------------------
// The three writers

enum writer_t { NATIVE, ACCESS, EXTENDED };

const char *writer_name(writer_t w)
{
    // The name also serves as the log's file name, as in "access.log".
    return w == NATIVE ? "native" : w == ACCESS ? "access" : "extended";
}

// Points the writer's path at path.
void writer_use(writer_t w, const std::string &path)
{
    // Paths longer than the bound are cut by snprintf.
    char *target = w == NATIVE ? logfile : w == ACCESS ? slogfile : elogfile;
    snprintf(target, 256, "%s", path.c_str());
}

// The native log gets a putlog line; access and extended get a LogEntry whose size is i, so
// records can be told apart in the file.
void writer_record(writer_t w, int i)
{
    if (w == NATIVE) {
        putlog(LOG_ALWAYS, "record %d", i);
        return;
    }
    LogEntry e;
    e.size = i;
    if (w == ACCESS)
        e.Write();
    else
        e.apache_Write();
}

// Records in a file of the writer (legend and empty line not counted).
size_t writer_count(writer_t w, const std::string &content)
{
    // An access file holding its legend and two records has three newlines, which counts as 2; a
    // native file with three lines counts 3.
    size_t lines = 0;
    for (char c : content)
        lines += c == '\n';
    if (w == NATIVE)
        return lines;
    // legend "\n", then one "\n" before each record
    return lines == 0 ? 0 : lines - 1;
}

struct edge_row {
    const char *name;
    writer_t writer;
    int limit;        // -J
    int old_logs;     // -j
    bool relative;    // a name without "/"
    // How many records are written before the checks.
    int records;
    bool current;     // the file under its own name stays
    bool moved;       // a moved copy exists beside it
    bool queued;      // the moved copy is queued for compression
};

// Rows by -J and -j: -J 0 keeps all records under the current name; -j 0 deletes the full log; -j
// 2 and -j 7 move it without queueing; -j 1 moves and queues it. A bare name is deleted whatever
// -j says.
const edge_row edge_rows[] = {
    {"-J 0 never rotates", ACCESS, 0, 1, false, 5, true, false, false},
    {"-J 0 never rotates (native)", NATIVE, 0, 2, false, 5, true, false, false},
    {"-j 0 deletes", ACCESS, 1, 0, false, 1, false, false, false},
    {"-j 0 deletes (extended)", EXTENDED, 1, 0, false, 1, false, false, false},
    {"-j 0 deletes (native)", NATIVE, 1, 0, false, 1, false, false, false},
    {"-j 2 moves, no compression (native)", NATIVE, 1, 2, false, 1, false, true, false},
    {"-j 2 moves, no compression (access)", ACCESS, 1, 2, false, 1, false, true, false},
    {"-j 7 moves, no compression", EXTENDED, 1, 7, false, 1, false, true, false},
    {"-j 1 moves and queues (access)", ACCESS, 1, 1, false, 1, false, true, true},
    {"-j 1 moves and queues (extended)", EXTENDED, 1, 1, false, 1, false, true, true},
    {"-j 1 moves and queues (native)", NATIVE, 1, 1, false, 1, false, true, true},
    {"no \"/\" with -j 1 is deleted", NATIVE, 1, 1, true, 1, false, false, false},
    {"no \"/\" with -j 2 is deleted", ACCESS, 1, 2, true, 1, false, false, false},
    {"no \"/\" with -j 0 is deleted", EXTENDED, 1, 0, true, 1, false, false, false},
};

// Each row gets its own subdirectory, so list_dir sees only that row's files. With -J 1 the first
// record already fills the log, so it rotates at once: the moved copy holds one record and no
// current file is left.
TEST_F(Rotate, EdgeCases)
{
    int n = 0;
    for (const edge_row &r : edge_rows) {
        SCOPED_TRACE(r.name);
        std::string sub = dir + "/row" + std::to_string(n++);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        std::string base = std::string(writer_name(r.writer)) + ".log";
        std::string path = sub + "/" + base;
        std::string moved = sub + "/" + STAMP + "-" + base;

        // Rows with a bare name change into the row's directory so the name resolves there; the
        // others go back to the saved directory.
        ASSERT_EQ(chdir(r.relative ? sub.c_str() : cwd), 0);
        writer_use(r.writer, r.relative ? base : path);
        LOG_SIZE_LIMIT = r.limit;
        PROCESS_OLD_LOGS = r.old_logs;

        for (int i = 0; i < r.records; i++)
            writer_record(r.writer, i);

        EXPECT_EQ(exists(path), r.current);
        if (r.current) {
            EXPECT_EQ(writer_count(r.writer, read_file(path)), static_cast<size_t>(r.records));
        }
        EXPECT_EQ(exists(moved), r.moved);
        if (r.moved) {
            EXPECT_EQ(writer_count(r.writer, read_file(moved)), 1u);
        }
        // The directory holds exactly the expected files: nothing besides the current file and the
        // moved copy.
        EXPECT_EQ(list_dir(sub).size(), (r.current ? 1u : 0u) + (r.moved ? 1u : 0u));
        EXPECT_EQ(queued(), r.queued ? std::vector<std::string>{moved}
                                     : std::vector<std::string>{});

        // the next record starts a new file under the same name
        LOG_SIZE_LIMIT = 0;
        writer_record(r.writer, 99);
        std::string fresh = read_file(path);
        EXPECT_EQ(writer_count(r.writer, fresh), r.current ? r.records + 1u : 1u);
        // A recreated access or extended file begins with its legend again.
        if (r.writer == ACCESS) {
            EXPECT_EQ(fresh.compare(0, strlen(access_legend), access_legend), 0);
        }
        if (r.writer == EXTENDED) {
            EXPECT_EQ(fresh.compare(0, strlen(apache_legend), apache_legend), 0);
        }

        // The next row starts with no open descriptor, no log names and an empty queue.
        close_all_logs();
        logfile[0] = slogfile[0] = elogfile[0] = '\0';
        clear_queue();
    }
}

TEST_F(Rotate, RotationSyncsClosesAndResetsTheDescriptor)
{
    std::string path = dir + "/access.log";
    write_file(path, "full");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    PROCESS_OLD_LOGS = 2;

    // With -j 2 the full log is moved without queueing, and the caller's descriptor comes back as
    // -1.
    log_rotate(&fd, path.c_str());

    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(read_file(moved_name("access.log")), "full");
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

// A writer that fills its log goes on while the full file's sync waits
// for the disk: the closer makes it, after the writer let go of the lock.
TEST_F(Rotate, WriterDoesNotWaitForTheSyncOfTheFullLog)
{
    std::string path = dir + "/access.log";
    writer_use(ACCESS, path);
    // A limit of 1 makes every record rotate the log.
    LOG_SIZE_LIMIT = 1;
    log_closer_start();
    // The gate is shut before the closer thread starts, so the first sync it takes blocks.
    sync_gate(true);
    // log_closer_next handles one queued descriptor on its own thread.
    std::thread closer(log_closer_next);

    auto writer = std::async(std::launch::async, [] {
        writer_record(ACCESS, 1);
        writer_record(ACCESS, 2);
    });
    // Both records, and so both rotations, must finish while the first sync is still held.
    bool done = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the writer waited for the sync of its full log";
    {
        // The predicate covers a sync recorded before the wait begins.
        std::unique_lock<std::mutex> hold(sync_mutex);
        EXPECT_TRUE(sync_changed.wait_for(hold, std::chrono::seconds(30),
                                          [] { return !synced.empty(); }));
    }
    std::vector<sync_record> seen = syncs();
    ASSERT_FALSE(seen.empty());
    int first = seen[0].fd;
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    // The descriptor stays open while its sync is held.
    EXPECT_FALSE(closed(first)) << "closed before its sync";

    sync_gate(false);
    closer.join();
    writer.wait();
    // Once the gate opens, the closer finishes the sync and then closes the descriptor.
    EXPECT_TRUE(closed(first));
    // The second record filled and moved the log again, so no file is left under its own name.
    EXPECT_FALSE(exists(path));
}

// The closer holds a bounded number of descriptors: a rotation that finds
// it full syncs its own file, and the drain of the shutdown syncs the rest
// in order; from then on every rotation syncs its own file.
TEST_F(Rotate, CloserQueueIsBoundedAndDrainedInOrder)
{
    std::string path = dir + "/access.log";
    std::vector<int> fds;
    log_closer_start();

    // With a queue of N, rotations 0 to N-1 are queued for the closer; since no thread takes from
    // the queue, rotation N finds it full and syncs its own descriptor on this thread. The file is
    // created anew each time because the previous rotation moved it.
    for (int i = 0; i <= LOG_CLOSER_QUEUE_MAX; i++) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        log_rotate(&fd, path.c_str());
        EXPECT_EQ(fd, -1);
    }
    std::vector<sync_record> seen = syncs();
    ASSERT_EQ(seen.size(), 1u) << "only the rotation that found the queue full synced";
    // The only sync is that of the last rotation, done on the calling thread.
    EXPECT_EQ(seen[0].fd, fds[LOG_CLOSER_QUEUE_MAX]);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(closed(fds[LOG_CLOSER_QUEUE_MAX]));
    EXPECT_FALSE(closed(fds[0]));

    // The drain syncs the N queued descriptors in rotation order, after the one already recorded,
    // and closes each.
    log_closer_drain();
    seen = syncs();
    ASSERT_EQ(seen.size(), fds.size());
    for (int i = 0; i < LOG_CLOSER_QUEUE_MAX; i++) {
        EXPECT_EQ(seen[i + 1].fd, fds[i]);
        EXPECT_TRUE(closed(fds[i]));
    }

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    int last = fd;
    // After the drain a rotation syncs at once, so the count rises by one within the call.
    log_rotate(&fd, path.c_str());
    EXPECT_EQ(syncs().size(), fds.size() + 1);
    EXPECT_TRUE(closed(last));
}

TEST_F(Rotate, QueueingKeepsOrderAndCounts)
{
    // The answer is the queue's length after the add; a duplicate name is queued again, not
    // merged.
    EXPECT_EQ(add_to_ziplist("a"), 1);
    EXPECT_EQ(add_to_ziplist("b"), 2);
    EXPECT_EQ(add_to_ziplist("a"), 3);
    EXPECT_EQ(queued(), (std::vector<std::string>{"a", "b", "a"}));
}

// ---------------------------------------------------------------------------
// time_stamped_rename

TEST_F(Rotate, TimeStampedRenameMovesWithinTheDirectory)
{
    std::string path = dir + "/access.log";
    write_file(path, "content");

    // The moved name is allocated by the callee and given back with free().
    char *moved = time_stamped_rename(path.c_str());

    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(std::string(moved), dir + "/20231114221320-access.log");
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(read_file(moved), "content");
    free(moved);
}

TEST_F(Rotate, TimeStampedRenameUsesLocalTime)
{
    // CET-1 is one hour east of UTC, so T0 reads 23:13:20 and the stamp follows local time.
    setenv("TZ", "CET-1", 1);
    tzset();
    std::string path = dir + "/access.log";
    write_file(path, "content");

    char *moved = time_stamped_rename(path.c_str());

    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(std::string(moved), dir + "/20231114231320-access.log");
    free(moved);
}

TEST_F(Rotate, TimeStampedRenameNames)
{
    struct row {
        const char *path;
        const char *to;  // null: nothing renamed
        const char *result;
    };
    // The stamp and "-" go after the last "/"; a path ending in "/" gets the stamp with nothing
    // after it. A name without "/", the empty one included, is not renamed and yields an empty
    // string.
    const row rows[] = {
        {"/x.log", "/20231114221320-x.log", "/20231114221320-x.log"},
        {"/var/log/proxy/access.log", "/var/log/proxy/20231114221320-access.log",
         "/var/log/proxy/20231114221320-access.log"},
        {"logs/a.log", "logs/20231114221320-a.log", "logs/20231114221320-a.log"},
        {"/var/log/", "/var/log/20231114221320-", "/var/log/20231114221320-"},
        {"access.log", nullptr, ""},
        {"", nullptr, ""},
    };
    // The recording seam moves nothing, so paths such as /var/log need not exist.
    logrotate_calls.renameat2_call = recording_rename;

    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        renamed_from.clear();
        renamed_to.clear();

        char *moved = time_stamped_rename(r.path);

        ASSERT_NE(moved, nullptr);
        EXPECT_STREQ(moved, r.result);
        free(moved);
        if (r.to == nullptr) {
            EXPECT_TRUE(renamed_to.empty());
            continue;
        }
        ASSERT_EQ(renamed_to.size(), 1u);
        EXPECT_EQ(renamed_from[0], r.path);
        EXPECT_EQ(renamed_to[0], r.to);
    }
}

TEST_F(Rotate, NameIsCutAt254Characters)
{
    // <dir>/<long directory>/access.log, more than 254 characters moved
    std::string sub = dir + "/" + std::string(230 - dir.size(), 'd');
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string path = sub + "/access.log";
    std::string full = sub + "/" + STAMP + "-access.log";
    ASSERT_GT(full.size(), 254u);
    std::string cut = full.substr(0, 254);

    // The log is written again each round because the previous move took it away.
    for (int i = 0; i < 3; i++) {
        write_file(path, "take " + std::to_string(i));
        char *moved = time_stamped_rename(path.c_str());
        ASSERT_NE(moved, nullptr);
        // a name already taken gets a suffix, still within 254
        std::string want = i == 0 ? cut : cut.substr(0, 252) + "." + std::to_string(i);
        EXPECT_EQ(std::string(moved), want);
        EXPECT_EQ(strlen(moved), 254u);
        EXPECT_EQ(read_file(moved), "take " + std::to_string(i));
        free(moved);
    }
    EXPECT_FALSE(exists(path));
}

TEST_F(Rotate, TwoRotationsInOneSecondKeepBothFiles)
{
    std::string path = dir + "/access.log";
    // Only the access log is named, so only LogEntry::Write() rotates.
    snprintf(slogfile, sizeof(slogfile), "%s", path.c_str());
    PROCESS_OLD_LOGS = 1;
    LOG_SIZE_LIMIT = 1;

    // With -J 1 each entry fills the log and rotates it within the same fake second, so the second
    // and third copies get the suffixes ".1" and ".2"; -j 1 queues each copy.
    for (int i = 0; i < 3; i++) {
        LogEntry e;
        e.size = 1000 + i;
        e.Write();
    }

    std::vector<std::string> want = {moved_name("access.log"), moved_name("access.log", ".1"),
                                     moved_name("access.log", ".2")};
    EXPECT_EQ(queued(), want);
    for (int i = 0; i < 3; i++) {
        std::string content = read_file(want[i]);
        // An access line carries the size between blanks, so each copy holds its own entry.
        EXPECT_NE(content.find(" " + std::to_string(1000 + i) + " "), std::string::npos)
            << want[i] << ": " << content;
    }
    EXPECT_FALSE(exists(path));

    // the next second starts without suffix again
    fake_seconds = T0 + 1;
    LogEntry e;
    e.Write();
    EXPECT_TRUE(exists(dir + "/20231114221321-access.log"));
}

// ---------------------------------------------------------------------------
// A move that fails

struct failed_move_row {
    writer_t writer;
    int old_logs;
};

// Each row writes three records at -J 1; each record fills the log and tries the move, which fails
// with ENOSPC, so the file keeps all three records and nothing is queued. The fourth record, with
// the real rename back, moves the whole file at once.
TEST_F(Rotate, FailedMoveKeepsEveryLineAndTheNextRecordAppends)
{
    const failed_move_row rows[] = {
        {ACCESS, 1}, {ACCESS, 2}, {EXTENDED, 1}, {NATIVE, 1}, {NATIVE, 2},
    };
    logrotate_calls.renameat2_call = recording_rename;
    rename_errno = ENOSPC;

    for (const failed_move_row &r : rows) {
        SCOPED_TRACE(std::string(writer_name(r.writer)) + " -j " + std::to_string(r.old_logs));
        std::string path = dir + "/" + writer_name(r.writer) + ".log";
        writer_use(r.writer, path);
        PROCESS_OLD_LOGS = r.old_logs;
        LOG_SIZE_LIMIT = 1;
        logbuffer_clear(log_ring());
        // The report as it reaches the log, with the errno's number and its text.
        std::string failure = "error: [system: rename:28:No space left on device], in "
                              "time_stamped_rename, unable to rename " + path;

        // the native log's own rotation reports through the nested-line
        // path, on standard error
        testing::internal::CaptureStderr();
        writer_record(r.writer, 1);
        writer_record(r.writer, 2);
        writer_record(r.writer, 3);
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(renamed_from.size(), 3u) << "each full record tries the move again";
        EXPECT_TRUE(exists(path));
        EXPECT_EQ(writer_count(r.writer, read_file(path)), 3u);
        EXPECT_EQ(queued(), std::vector<std::string>{});
        // The failed moves left no stamped copy beside the log.
        EXPECT_EQ(list_dir(dir).size(), 1u);
        if (r.writer == NATIVE) {
            EXPECT_NE(err.find(failure + "\n"), std::string::npos) << err;
            // The native log's report goes only to standard error; the other logs' reports go only
            // to the ring.
            EXPECT_FALSE(ring_has(failure));
        } else {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(ring_has(failure));
        }

        // once the move works, the whole file is moved
        rename_errno = 0;
        logrotate_calls.renameat2_call = logrotate_calls_default.renameat2_call;
        writer_record(r.writer, 4);
        EXPECT_FALSE(exists(path));
        std::string moved = moved_name(std::string(writer_name(r.writer)) + ".log");
        EXPECT_EQ(writer_count(r.writer, read_file(moved)), 4u);
        // Only -j 1 queues the moved file; -j 2 moves it without compression.
        EXPECT_EQ(queued().size(), r.old_logs == 1 ? 1u : 0u);

        // The failing seam and ENOSPC are restored for the next row.
        unlink(moved.c_str());
        close_all_logs();
        logfile[0] = slogfile[0] = elogfile[0] = '\0';
        clear_queue();
        renamed_from.clear();
        renamed_to.clear();
        logrotate_calls.renameat2_call = recording_rename;
        rename_errno = ENOSPC;
    }
}

// ---------------------------------------------------------------------------
// zip_files

TEST_F(Rotate, ZipFilesCompressesTheFirstQueuedFile)
{
    std::string moved = moved_name("access.log");
    // Noise followed by a run of one byte, so the round trip covers both data that does not shrink
    // and data that does.
    std::string content = noise(300000) + std::string(100000, 'x');
    write_file(moved, content);
    add_to_ziplist(moved);

    // Each call compresses the first queued file and takes it off the queue.
    zip_files(nullptr);

    EXPECT_TRUE(gzip_valid(moved + ".gz"));
    EXPECT_EQ(zcat(moved + ".gz"), content);
    EXPECT_FALSE(exists(moved));
    EXPECT_EQ(queued(), std::vector<std::string>{});
    EXPECT_TRUE(ring_has("advice: debug: compressing: " + moved));
    EXPECT_TRUE(ring_has("advice: debug: generated: " + moved + ".gz"));

    // an empty queue does nothing
    zip_files(nullptr);
    // On an empty queue the call changes nothing: only the compressed file is left.
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{std::string(STAMP) + "-access.log.gz"});
}

TEST_F(Rotate, ThreeRotatedLogsAreCompressedOldestFirst)
{
    std::string path = dir + "/native.log";
    snprintf(logfile, sizeof(logfile), "%s", path.c_str());
    PROCESS_OLD_LOGS = 1;
    LOG_SIZE_LIMIT = 1;
    // Ten fake seconds apart, each line rotates the native log under its own stamp: 221320, 221330
    // and 221340.
    for (int i = 0; i < 3; i++) {
        fake_seconds = T0 + 10 * i;
        putlog(LOG_ALWAYS, "line %d", i);
    }
    std::vector<std::string> moved = {dir + "/20231114221320-native.log", dir + "/20231114221330-native.log",
             dir + "/20231114221340-native.log"};
    ASSERT_EQ(queued(), moved);
    logfile[0] = '\0';  // zip_files' own lines would rotate it again
    std::vector<std::string> contents;
    for (const std::string &m : moved)
        contents.push_back(read_file(m));

    // After run r, files 0 to r are compressed and removed, and the queue starts at file r + 1, so
    // the oldest goes first.
    for (int run = 0; run < 3; run++) {
        zip_files(nullptr);
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE("run " + std::to_string(run) + " file " + std::to_string(i));
            EXPECT_EQ(exists(moved[i]), i > run);
            EXPECT_EQ(exists(moved[i] + ".gz"), i <= run);
        }
        EXPECT_EQ(queued(), std::vector<std::string>(moved.begin() + run + 1, moved.end()));
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(zcat(moved[i] + ".gz"), contents[i]);
}

TEST_F(Rotate, EmptyMovedFileStaysBesideItsCompressedCopy)
{
    std::string moved = moved_name("access.log");
    write_file(moved, "");
    add_to_ziplist(moved);

    zip_files(nullptr);

    // An empty input still yields a valid empty .gz, but the empty original is not removed; the
    // queue entry is dropped all the same.
    EXPECT_TRUE(exists(moved));
    EXPECT_TRUE(gzip_valid(moved + ".gz"));
    EXPECT_EQ(zcat(moved + ".gz"), "");
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

TEST_F(Rotate, FullDiskKeepsTheOriginalAndLeavesNoCompressedFile)
{
    struct row {
        const char *name;
        size_t size;
    };
    // small: the failure shows at gzclose(); large: inside gzwrite()
    const row rows[] = {{"small", 100}, {"large", 1 << 20}};

    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string moved = moved_name("access.log");
        std::string gz = moved + ".gz";
        std::string other = moved_name("extended.log");
        std::string content = noise(r.size);
        write_file(moved, content);
        write_file(other, "next");
        // Every write through this link to /dev/full fails with ENOSPC.
        ASSERT_EQ(symlink("/dev/full", gz.c_str()), 0);
        add_to_ziplist(moved);
        add_to_ziplist(other);

        zip_files(nullptr);

        EXPECT_EQ(read_file(moved), content);
        // The failed output, here the link itself, is removed; the original stays and stays first
        // in the queue.
        EXPECT_FALSE(exists(gz));
        EXPECT_EQ(queued(), (std::vector<std::string>{moved, other}));
        EXPECT_TRUE(ring_has("error: zip_files: failed to compress " + moved));
        EXPECT_FALSE(ring_has("advice: debug: generated: " + gz));

        // the next run, with room, compresses it
        zip_files(nullptr);
        EXPECT_FALSE(exists(moved));
        EXPECT_EQ(zcat(gz), content);
        EXPECT_EQ(queued(), std::vector<std::string>{other});

        // The next row starts from the same names with nothing left over.
        unlink(gz.c_str());
        unlink(other.c_str());
        clear_queue();
        logbuffer_clear(log_ring());
    }
}

TEST_F(Rotate, VanishedFileIsDroppedAndDoesNotBlockTheQueue)
{
    std::string gone = moved_name("access.log");
    std::string next = moved_name("extended.log");
    // gone is queued but never written, so opening it fails.
    write_file(next, "next file");
    add_to_ziplist(gone);
    add_to_ziplist(next);

    testing::internal::CaptureStdout();
    zip_files(nullptr);
    std::string out = testing::internal::GetCapturedStdout();

    // The message goes to standard output without a newline; the missing file is dropped from the
    // queue and no .gz is made.
    EXPECT_EQ(out, "fopen failed to get infile[" + gone + "] pointer");
    EXPECT_FALSE(exists(gone + ".gz"));
    EXPECT_EQ(queued(), std::vector<std::string>{next});

    testing::internal::CaptureStdout();
    // The next call takes the following file without printing anything.
    zip_files(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(zcat(next + ".gz"), "next file");
    EXPECT_FALSE(exists(next));
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

TEST_F(Rotate, UnreadableInputStaysFirstAndIsTriedAgain)
{
    std::string moved = moved_name("access.log");
    write_file(moved, "locked");
    add_to_ziplist(moved);
    // Every open now fails with EACCES; unlike a missing file, the entry stays first in the queue.
    compat_calls.fopen_call = fopen_eacces;

    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStdout();
        zip_files(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "fopen failed to get infile[" + moved + "] pointer");
        EXPECT_FALSE(exists(moved + ".gz"));
        EXPECT_EQ(queued(), std::vector<std::string>{moved});
    }

    // With the real fopen back, the same entry compresses and leaves the queue.
    compat_calls = compat_calls_default;
    zip_files(nullptr);
    EXPECT_EQ(zcat(moved + ".gz"), "locked");
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

TEST_F(Rotate, OutputThatCannotBeOpenedKeepsTheName)
{
    std::string moved = moved_name("access.log");
    write_file(moved, "kept");
    // A directory under the .gz name makes opening the output for writing fail.
    ASSERT_EQ(mkdir((moved + ".gz").c_str(), 0755), 0);
    add_to_ziplist(moved);

    testing::internal::CaptureStdout();
    zip_files(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fopen failed to get outfile[" + moved + ".gz] pointer");

    EXPECT_EQ(read_file(moved), "kept");
    // The original and its queue entry are kept for a later try.
    EXPECT_EQ(queued(), std::vector<std::string>{moved});
}

}  // namespace
