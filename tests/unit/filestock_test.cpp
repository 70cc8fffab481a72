// The file stock: unnamed files made ahead per directory, named by their
// takers, given back, kept within the bound, closed when idle, and made by
// the maker thread when a take asks for them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "filestock.h"
#include "test_util.h"

namespace {

// A stock of bound files kept for directory: the first take asks, a turn
// makes them.
void stock_fill(FileStock &stock, const std::string &directory, time_t now)
{
    EXPECT_EQ(stock.take(directory), -1);
    stock.make_turn(now);
}

TEST(FileStock, ATakenFileIsUnnamedEmptyAndClosedOnExecUntilItsTakerNamesIt)
{
    TempDir dir("filestock");
    FileStock stock(4);
    stock_fill(stock, dir.path, 1);
    EXPECT_EQ(stock.kept(dir.path), 4u);

    int fd = stock.take(dir.path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(stock.kept(dir.path), 3u);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(pwrite(fd, "bytes", 5, 0), 5);

    std::string path = dir.path + "/object";
    ASSERT_EQ(FileStock::name(fd, path.c_str(), false), 0);
    struct stat named;
    ASSERT_EQ(stat(path.c_str(), &named), 0);
    EXPECT_EQ(named.st_ino, st.st_ino);
    EXPECT_EQ(named.st_nlink, 1u);
    EXPECT_EQ(read_file(path), "bytes");
    close(fd);
}

// A name that cannot be had leaves the file the taker's, still unnamed:
// given back, it is the next take's; given back to a full shelf, closed.
TEST(FileStock, AFileThatCouldNotBeNamedGoesBackOrIsClosed)
{
    TempDir dir("filestock");
    write_file(dir.path + "/taken", "old");
    struct Case {
        const char *path;
        int error;
    };
    const Case cases[] = {
        { "/taken", EEXIST },
        { "/missing/object", ENOENT },
    };
    FileStock stock(2);
    stock_fill(stock, dir.path, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int fd = stock.take(dir.path);
        ASSERT_GE(fd, 0);
        std::string path = dir.path + c.path;
        errno = 0;
        EXPECT_EQ(FileStock::name(fd, path.c_str(), false), -1);
        EXPECT_EQ(errno, c.error);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_nlink, 0u);
        stock.put_back(dir.path, fd);
        EXPECT_EQ(stock.kept(dir.path), 2u);
        EXPECT_EQ(stock.take(dir.path), fd);
        stock.put_back(dir.path, fd);
    }
    EXPECT_EQ(read_file(dir.path + "/taken"), "old");

    // A full shelf closes what comes back, and so does an unknown one.
    int descriptors = open_descriptors();
    int extra = open(dir.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(extra, 0);
    stock.put_back(dir.path, extra);
    EXPECT_EQ(stock.kept(dir.path), 2u);
    extra = open(dir.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    stock.put_back("/elsewhere", extra);
    EXPECT_EQ(open_descriptors(), descriptors);
}

// Files named at once by many threads into directories that do not exist
// yet, each thread making the directory when the name fails, as a new
// object's file is: another thread's directory appearing between a link's
// two tries must not be taken for a kernel refusing links by descriptor.
TEST(FileStock, DirectoriesMadeMeanwhileKeepTheLinkByDescriptor)
{
    TempDir dir("filestock");
    int probe = open(dir.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(probe, 0);
    std::string probed = dir.path + "/probe";
    if (linkat(probe, "", AT_FDCWD, probed.c_str(), AT_EMPTY_PATH) != 0) {
        close(probe);
        GTEST_SKIP() << "this kernel links by descriptor only with CAP_DAC_READ_SEARCH";
    }
    close(probe);
    ASSERT_FALSE(FileStock::names_through_proc());

    const int threads = 8, directories = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> namers;
    for (int t = 0; t < threads; t++) {
        namers.emplace_back([&, t] {
            for (int d = 0; d < directories; d++) {
                std::string chain = dir.path + "/" + std::to_string(d);
                std::string path = chain + "/" + std::to_string(t);
                int fd = open(dir.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
                bool named = fd >= 0 && FileStock::name(fd, path.c_str(), false) == 0;
                if (!named && fd >= 0 && errno == ENOENT &&
                    (mkdir(chain.c_str(), 0755) == 0 || errno == EEXIST))
                    named = FileStock::name(fd, path.c_str(), true) == 0;
                failures += !named;
                if (fd >= 0)
                    close(fd);
            }
        });
    }
    for (std::thread &namer : namers)
        namer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(FileStock::names_through_proc());
}

TEST(FileStock, TheBoundFollowsTheDescriptorLimit)
{
    struct Case {
        rlim_t nofile;
        size_t bound;
    };
    const Case cases[] = {
        { 0, FILESTOCK_LEAST },
        { 256, FILESTOCK_LEAST },
        { 1024, 16 },
        { 4096, 64 },
        { 16384, FILESTOCK_MOST },
        { 1048576, FILESTOCK_MOST },
        { RLIM_INFINITY, FILESTOCK_MOST },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nofile);
        EXPECT_EQ(filestock_bound(c.nofile), c.bound);
    }
}

// A turn fills each shelf back to the bound and no further; a lowered
// bound keeps what is there; a shelf untaken for the idle time is closed,
// its files with it, and a take meanwhile keeps it.
TEST(FileStock, TurnsFillToTheBoundAndCloseIdleShelves)
{
    TempDir kept_dir("filestock");
    TempDir idle_dir("filestock");
    int descriptors = open_descriptors();
    FileStock stock(3);
    stock_fill(stock, kept_dir.path, 100);
    stock_fill(stock, idle_dir.path, 100);
    EXPECT_EQ(stock.kept(kept_dir.path), 3u);
    EXPECT_EQ(stock.kept(idle_dir.path), 3u);
    EXPECT_EQ(open_descriptors(), descriptors + 6);

    close(stock.take(kept_dir.path));
    close(stock.take(kept_dir.path));
    stock.make_turn(100 + FILESTOCK_IDLE - 1);
    EXPECT_EQ(stock.kept(kept_dir.path), 3u);
    EXPECT_EQ(stock.kept(idle_dir.path), 3u);
    stock.bound(1);
    stock.make_turn(100 + FILESTOCK_IDLE);
    EXPECT_EQ(stock.kept(kept_dir.path), 3u);
    EXPECT_EQ(stock.kept(idle_dir.path), 0u);
    EXPECT_EQ(open_descriptors(), descriptors + 3);

    stock.clear();
    EXPECT_EQ(stock.kept(kept_dir.path), 0u);
    EXPECT_EQ(open_descriptors(), descriptors);
}

// Shelves for a few directories at once: a take for one more finds
// nothing, and no files are made for it.
TEST(FileStock, OnlySoManyDirectoriesGetAShelf)
{
    TempDir dir("filestock");
    FileStock stock(1);
    for (int i = 0; i <= FILESTOCK_SHELVES; i++) {
        std::string directory = dir.path + "/" + std::to_string(i);
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        stock_fill(stock, directory, 1);
        EXPECT_EQ(stock.kept(directory), i < FILESTOCK_SHELVES ? 1u : 0u) << i;
    }
    stock.clear();
    for (int i = 0; i <= FILESTOCK_SHELVES; i++)
        rmdir((dir.path + "/" + std::to_string(i)).c_str());
}

// A directory where no file can be made is tried again a second later at
// the soonest, not on every turn a take asks for.
TEST(FileStock, ADirectoryWithoutFilesIsTriedAgainASecondLater)
{
    TempDir dir("filestock");
    std::string later = dir.path + "/later";
    FileStock stock(2);
    stock_fill(stock, later, 10);
    EXPECT_EQ(stock.kept(later), 0u);
    ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
    EXPECT_EQ(stock.take(later), -1);
    stock.make_turn(10);
    EXPECT_EQ(stock.kept(later), 0u);
    stock.make_turn(11);
    EXPECT_EQ(stock.kept(later), 2u);
    stock.clear();
    rmdir(later.c_str());
}

// The maker thread, asked by a take, fills the shelf without a turn of
// the test's.
TEST(FileStock, TheMakerFillsAShelfATakeAskedFor)
{
    TempDir dir("filestock");
    // Never destroyed: the maker runs for ever.
    FileStock *stock = new FileStock(4);
    pthread_t maker;
    ASSERT_EQ(pthread_create(&maker, nullptr, filestock_thread, stock), 0);
    pthread_detach(maker);
    EXPECT_EQ(stock->take(dir.path), -1);
    for (int i = 0; i < 500 && stock->kept(dir.path) < 4; i++)
        usleep(10 * 1000);
    EXPECT_EQ(stock->kept(dir.path), 4u);
    for (int i = 0; i < 3; i++)
        close(stock->take(dir.path));
    for (int i = 0; i < 500 && stock->kept(dir.path) < 4; i++)
        usleep(10 * 1000);
    EXPECT_EQ(stock->kept(dir.path), 4u);
}

} // namespace
