// The directory-name cache under load: hits of check_dn_cache over 50,000
// entries on 1 and 8 threads while a writer stores 1,000 answers a second,
// and the dump of the whole cache, with the worst wait of a store that
// runs during the dump.
//
// Prints the 8-thread throughput against the 1-thread throughput (readers
// share the read lock, so it should grow with the threads) and the dump's
// figures. On a loaded machine the threads wait for processors rather than
// for one another, so it also prints what tells the two apart: the
// readers' processor time per hit on 8 threads against 1 thread, and their
// voluntary context switches (a reader blocked on the lock sleeps) per
// 1,000 hits.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "global.h"
#include "ldap_profile.h"
#include "log.h"
#include "threads.h"
#include "xml.h"

#include "bench_ratio.h"

namespace {

const int ENTRIES = 50000;
std::vector<std::string> names;
std::atomic<bool> writer_stop{false};
std::atomic<bool> dumping{false};
std::atomic<long> worst_wait_ns{0};

// What the readers of the 1-thread ([0]) and 8-thread ([1]) runs used, over
// every run the library made of them.
struct ReaderUse {
    std::atomic<long> hits{0};
    std::atomic<long> cpu_ns{0};
    std::atomic<long> sleeps{0};
};
ReaderUse reader_use[2];

long thread_cpu_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (long)now.tv_sec * 1000000000L + now.tv_nsec;
}

long thread_sleeps()
{
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

void writer()
{
    unsigned i = 0;
    while (!writer_stop.load()) {
        const std::string &name = names[(i++ * 7919u) % ENTRIES];
        auto start = std::chrono::steady_clock::now();
        update_dn_cache(name.c_str(), "uid=x,ou=staff,dc=example", "admins,web");
        long ns = (long)std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start).count();
        if (dumping.load() && ns > worst_wait_ns.load())
            worst_wait_ns.store(ns);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void check_dn_cache_hit(benchmark::State &state)
{
    unsigned i = (unsigned)state.thread_index() * 104729u;
    char dn[DN_CACHE_TEXT_SIZE], groups[DN_CACHE_TEXT_SIZE];
    long cpu = thread_cpu_ns(), sleeps = thread_sleeps();
    for (auto _ : state) {
        int result = check_dn_cache(names[(i++ * 31u) % ENTRIES].c_str(), dn, groups);
        benchmark::DoNotOptimize(result);
    }
    ReaderUse &use = reader_use[state.threads() > 1 ? 1 : 0];
    use.hits += (long)state.iterations();
    use.cpu_ns += thread_cpu_ns() - cpu;
    use.sleeps += thread_sleeps() - sleeps;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(check_dn_cache_hit)->Threads(1)->Threads(8)->UseRealTime();

void dn_cache_dump(benchmark::State &state)
{
    for (auto _ : state) {
        Filebuf out;
        dumping.store(true);
        ldap_section->interface_page_sendldap(&out);
        dumping.store(false);
        benchmark::DoNotOptimize(out.size);
    }
}
BENCHMARK(dn_cache_dump)->Unit(benchmark::kMillisecond)->UseRealTime();

void print(const RatioReporter &reporter)
{
    double one = reporter.get("check_dn_cache_hit@1");
    double eight = reporter.get("check_dn_cache_hit@8");
    printf("\nratios:\n");
    if (one > 0 && eight > 0)
        printf("check_dn_cache hits, 8 threads against 1 thread: throughput ratio %.2f\n",
               one / eight);
    else
        printf("check_dn_cache hits: not measured\n");
    const ReaderUse &single = reader_use[0], &many = reader_use[1];
    if (single.hits > 0 && many.hits > 0 && single.cpu_ns > 0) {
        double cpu_one = (double)single.cpu_ns / (double)single.hits;
        double cpu_eight = (double)many.cpu_ns / (double)many.hits;
        printf("processor time per hit, 8 threads against 1 thread: %.2f (%.0f ns, %.0f ns); "
               "on 8 free processors the throughput ratio would be %.2f\n",
               cpu_eight / cpu_one, cpu_eight, cpu_one, 8.0 * cpu_one / cpu_eight);
        printf("voluntary context switches per 1,000 hits: %.3f on 1 thread, %.3f on 8 "
               "threads\n", 1000.0 * (double)single.sleeps / (double)single.hits,
               1000.0 * (double)many.sleeps / (double)many.hits);
    }
    double dump = reporter.get("dn_cache_dump@1");
    if (dump > 0)
        printf("dump of %d entries: %.2f ms; worst store wait during dumps: %.2f ms\n", ENTRIES,
               dump * 1e3, worst_wait_ns.load() / 1e6);
}

}  // namespace

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    daemonize = 1;
    logfile[0] = '\0';
    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    if (!sectionxml) {
        fprintf(stderr, "bench_dn_cache: %s\n", error.c_str());
        return 1;
    }
    global_create();
    global->dn_cache = dn_cache_create(GLOBAL_DN_CACHE_SIZE);
    ldap_section = new LdapSection();
    for (int i = 0; i < ENTRIES; i++) {
        names.push_back("user" + std::to_string(i));
        update_dn_cache(names.back().c_str(), "uid=x,ou=staff,dc=example", "admins,web");
    }
    std::thread w(writer);
    RatioReporter reporter(RatioReporter::NAME_ARGS_THREADS, true);
    int status = bench_run(reporter, print);
    writer_stop.store(true);
    w.join();
    return status;
}
