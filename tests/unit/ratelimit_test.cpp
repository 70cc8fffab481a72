// Rate limit groups: a shared 1000 B/s group over two writers, the
// quantum-0 rates below 10 B/s, rate 0 setting no limit, the windows of a
// group, and the group references that sockets hold. The windows run on a
// clock of the test's own that moves only when a window's wait sleeps, so
// every bound is read exactly and nothing waits.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "atom.h"
#include "socket.h"
#include "test_threads.h"

namespace {

// The windows' clock: microseconds, moved only by the stand-in sleep, by
// exactly what it was asked to sleep.
std::atomic<int64_t> fake_us{1000000000};
std::atomic<int> sleeps{0};

int fake_time(struct timeval *now, void *zone)
{
    (void) zone;
    int64_t us = fake_us;
    now->tv_sec = (time_t) (us / 1000000);
    now->tv_usec = (suseconds_t) (us % 1000000);
    return 0;
}

int fake_sleep(useconds_t microseconds)
{
    fake_us += microseconds;
    sleeps++;
    return 0;
}

// Milliseconds on the fake clock since a reading of fake_us.
int fake_ms_since(int64_t since)
{
    return (int) ((fake_us - since) / 1000);
}

class RateLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        sleeps = 0;
        socket_calls.time_call = fake_time;
        socket_calls.sleep_call = fake_sleep;
    }

    void TearDown() override
    {
        socket_calls.time_call = socket_calls_default.time_call;
        socket_calls.sleep_call = socket_calls_default.sleep_call;
    }
};

// Drops the creator's reference, as a limits rule does when it is rebuilt.
void release(LimitGroup *group)
{
    pthread_mutex_lock(&atomlock);
    if (group->Delete())
        delete group;
    pthread_mutex_unlock(&atomlock);
}

// A socket on one end of a socketpair whose other end is drained by a
// thread, so writes never wait for the reader.
class DrainedSocket {
public:
    DrainedSocket()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        socket = new Socket(fds[0]);
        peer = fds[1];
        drainer = std::thread([this] {
            char block[65536];
            ssize_t r;
            while ((r = read(peer, block, sizeof(block))) > 0)
                received += r;
        });
    }
    ~DrainedSocket()
    {
        delete socket;
        drainer.join();
        close(peer);
    }

    Socket *socket;
    int peer;
    std::atomic<long> received{0};
    std::thread drainer;
};

// Bytes moved by one Write call: every call makes at most one system write.
int moved_by(Socket *s, const char *bytes, int length)
{
    uint32_t before = s->bytes_out;
    s->Write(bytes, length);
    return (int) (s->bytes_out - before);
}

// Two writers on one 1000 B/s group: every window's 100 bytes go to one of
// them, so 40 writes of a whole window take 39 waits of 100 ms, whoever
// wins each.
TEST_F(RateLimit, TwoSocketsShareOneThousandBytesPerSecond)
{
    signal(SIGPIPE, SIG_IGN);
    LimitGroup *group = new LimitGroup(1000);
    EXPECT_EQ(group->quantum, 100);

    DrainedSocket a, b;
    a.socket->SetRate(nullptr, group);
    b.socket->SetRate(nullptr, group);
    release(group);

    const int writes = 20;
    std::atomic<long> total(0);
    std::atomic<int> largest(0);
    int64_t start = fake_us;
    auto writer = [&](Socket *s) {
        ThreadSlot slot;
        std::string block(1000, 'r');
        for (int i = 0; i < writes; i++) {
            int moved = moved_by(s, block.data(), (int) block.size());
            total += moved;
            if (moved > largest)
                largest = moved;
        }
    };
    std::thread ta(writer, a.socket), tb(writer, b.socket);
    ta.join();
    tb.join();
    // What is still buffered goes out unthrottled at destruction.
    a.socket->SetRate(nullptr, nullptr);
    b.socket->SetRate(nullptr, nullptr);

    EXPECT_EQ(total.load(), 2 * writes * 100);
    EXPECT_EQ(largest.load(), 100);
    EXPECT_EQ(sleeps.load(), 2 * writes - 1);
    EXPECT_EQ(fake_ms_since(start), (2 * writes - 1) * 100);
    EXPECT_EQ(a.socket->bytes_out, (uint32_t) writes * 100);
    EXPECT_EQ(b.socket->bytes_out, (uint32_t) writes * 100);
}

TEST_F(RateLimit, RateBelowTenLetsOneWholeWritePerWindow)
{
    LimitGroup *group = new LimitGroup(5);
    EXPECT_EQ(group->quantum, 0);
    DrainedSocket d;
    d.socket->SetRate(nullptr, group);
    release(group);

    std::string block(5000, 'q');
    int64_t start = fake_us;
    // The first write goes at once, each later one at the next window.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(d.socket->Write(block.data(), (int) block.size()), 5000) << i;
        EXPECT_EQ(fake_ms_since(start), 100 * i) << i;
    }
}

TEST_F(RateLimit, RateZeroNeverThrottles)
{
    LimitGroup *group = new LimitGroup(0);
    DrainedSocket d;
    d.socket->SetRate(group, group);
    release(group);

    std::string block(1024, 'z');
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(d.socket->Write(block.data(), (int) block.size()), 1024);
    EXPECT_EQ(sleeps.load(), 0);  // throttled, 20 KiB would wait 20 s
    EXPECT_EQ(d.socket->Throttle(0), 0);
    EXPECT_EQ(d.socket->Throttle(1), 0);
}

TEST_F(RateLimit, ThrottleWindows)
{
    LimitGroup *group = new LimitGroup(1000);
    Socket s;
    s.SetRate(nullptr, group);
    release(group);

    // No group on the read side: no limit.
    EXPECT_EQ(s.Throttle(0), 0);

    // The first call starts the window and grants the quantum, counted at
    // once; the caller settles the count with what it moved (30 of 100).
    int64_t start = fake_us;
    EXPECT_EQ(s.Throttle(1), 100);
    EXPECT_EQ(group->used, 100);
    EXPECT_EQ(group->Incr(30 - 100), 30);
    EXPECT_EQ(s.Throttle(1), 70);
    EXPECT_EQ(group->used, 100);
    EXPECT_EQ(sleeps.load(), 0);

    // Used up: the next grant waits for the window's end.
    EXPECT_EQ(s.Throttle(1), 100);
    EXPECT_EQ(fake_ms_since(start), 100);
    EXPECT_EQ(sleeps.load(), 1);
    EXPECT_EQ(group->used, 100);

    // 40 ms into a used-up window the wait is the 60 ms left of it.
    fake_us += 40000;
    start = fake_us;
    EXPECT_EQ(s.Throttle(1), 100);
    EXPECT_EQ(fake_ms_since(start), 60);
    EXPECT_EQ(sleeps.load(), 2);

    // A used-up window that has ended starts the next one without a wait.
    fake_us += 100000;
    EXPECT_EQ(s.Throttle(1), 100);
    EXPECT_EQ(sleeps.load(), 2);
    EXPECT_EQ(group->used, 100);

    // A window whose bytes counted 0 starts again at the next call.
    EXPECT_EQ(group->Incr(-100), 0);
    fake_us += 150000;
    EXPECT_EQ(s.Throttle(1), 100);
    EXPECT_EQ(sleeps.load(), 2);
}

// One write through a group moves at most its grant, and the group counts
// exactly what moved.
TEST_F(RateLimit, WritesCountWhatMoved)
{
    LimitGroup *group = new LimitGroup(1000);
    DrainedSocket d;
    d.socket->SetRate(nullptr, group);
    EXPECT_EQ(d.socket->Write("0123456789", 10), 10);
    EXPECT_EQ(group->used, 10);
    std::string big(500, 'b');
    EXPECT_EQ(d.socket->Write(big.data(), (int) big.size()), 90);
    EXPECT_EQ(group->used, 100);
    EXPECT_EQ(d.socket->out_count, 410u);
    d.socket->SetRate(nullptr, nullptr);
    release(group);
}

TEST_F(RateLimit, GroupReferences)
{
    int base = limitgroup_live();
    LimitGroup *in = new LimitGroup(100);
    LimitGroup *out = new LimitGroup(200);
    EXPECT_EQ(limitgroup_live(), base + 2);

    Socket *first = new Socket();
    Socket *second = new Socket();
    first->SetRate(in, out);
    second->SetRate(nullptr, out);
    EXPECT_EQ(in->count, 2);
    EXPECT_EQ(out->count, 3);
    release(in);
    release(out);

    // The shared group survives the first holder.
    first->SetRate(nullptr, nullptr);
    EXPECT_EQ(first->in_group, nullptr);
    EXPECT_EQ(first->out_group, nullptr);
    EXPECT_EQ(limitgroup_live(), base + 1);
    EXPECT_EQ(out->count, 1);

    // Passing the group already held keeps it (the caller holds one more).
    pthread_mutex_lock(&atomlock);
    out->New();
    pthread_mutex_unlock(&atomlock);
    second->SetRate(nullptr, out);
    release(out);
    EXPECT_EQ(out->count, 1);

    delete first;
    EXPECT_EQ(limitgroup_live(), base + 1);
    delete second;
    EXPECT_EQ(limitgroup_live(), base);
}

} // namespace
