// Rate limit groups: a shared 1000 B/s group over two writers, the
// quantum-0 rates below 10 B/s, rate 0 setting no limit, the first window
// of a group, and the group references that sockets hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

int elapsed_ms(Clock::time_point since)
{
    return (int) std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)
        .count();
}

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

TEST(RateLimit, TwoSocketsShareOneThousandBytesPerSecond)
{
    signal(SIGPIPE, SIG_IGN);
    LimitGroup *group = new LimitGroup(1000);
    EXPECT_EQ(group->quantum, 100);

    DrainedSocket a, b;
    a.socket->SetRate(nullptr, group);
    b.socket->SetRate(nullptr, group);
    release(group);

    std::atomic<long> total(0);
    std::atomic<int> largest(0);
    auto start = Clock::now();
    auto writer = [&](Socket *s) {
        ThreadSlot slot;
        std::string block(1000, 'r');
        while (elapsed_ms(start) < 3000) {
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

    EXPECT_GE(total.load(), 2550);
    EXPECT_LE(total.load(), 3450);
    EXPECT_LE(largest.load(), 100);
    EXPECT_GT(a.socket->bytes_out, 0u);
    EXPECT_GT(b.socket->bytes_out, 0u);
}

TEST(RateLimit, RateBelowTenLetsOneWholeWritePerWindow)
{
    LimitGroup *group = new LimitGroup(5);
    EXPECT_EQ(group->quantum, 0);
    DrainedSocket d;
    d.socket->SetRate(nullptr, group);
    release(group);

    std::string block(5000, 'q');
    auto start = Clock::now();
    std::vector<int> at;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(d.socket->Write(block.data(), (int) block.size()), 5000) << i;
        at.push_back(elapsed_ms(start));
    }
    // The first write goes at once, each later one at the next window.
    EXPECT_LT(at[0], 50);
    for (int i = 1; i < 5; i++) {
        EXPECT_GE(at[i] - at[i - 1], 80) << i;
        EXPECT_LE(at[i] - at[i - 1], 200) << i;
    }
}

TEST(RateLimit, RateZeroNeverThrottles)
{
    LimitGroup *group = new LimitGroup(0);
    DrainedSocket d;
    d.socket->SetRate(group, group);
    release(group);

    std::string block(1024, 'z');
    auto start = Clock::now();
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(d.socket->Write(block.data(), (int) block.size()), 1024);
    EXPECT_LT(elapsed_ms(start), 1000);  // throttled, it would take 2 s
    EXPECT_EQ(d.socket->Throttle(0), 0);
    EXPECT_EQ(d.socket->Throttle(1), 0);
}

TEST(RateLimit, ThrottleWindows)
{
    LimitGroup *group = new LimitGroup(1000);
    Socket s;
    s.SetRate(nullptr, group);
    release(group);

    // No group on the read side: no limit.
    EXPECT_EQ(s.Throttle(0), 0);

    // The first call starts the window and grants the quantum, counted at
    // once; the caller settles the count with what it moved (30 of 100).
    auto start = Clock::now();
    EXPECT_EQ(s.Throttle(1), 100);
    EXPECT_EQ(group->used, 100);
    EXPECT_EQ(group->Incr(30 - 100), 30);
    EXPECT_EQ(s.Throttle(1), 70);
    EXPECT_EQ(group->used, 100);
    EXPECT_LT(elapsed_ms(start), 50);

    // Used up: the next grant waits for the window's end.
    EXPECT_EQ(s.Throttle(1), 100);
    EXPECT_GE(elapsed_ms(start), 90);
    EXPECT_EQ(group->used, 100);

    // A window whose bytes counted 0 starts again at the next call.
    EXPECT_EQ(group->Incr(-100), 0);
    usleep(150000);
    start = Clock::now();
    EXPECT_EQ(s.Throttle(1), 100);
    EXPECT_LT(elapsed_ms(start), 50);
}

// One write through a group moves at most its grant, and the group counts
// exactly what moved.
TEST(RateLimit, WritesCountWhatMoved)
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

TEST(RateLimit, GroupReferences)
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
