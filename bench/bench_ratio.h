// The ratio table the benchmarks print after the usual report: each
// measured path against a baseline measured in the same run.
//
// RatioReporter is created on main()'s stack, handed to
// RunSpecifiedBenchmarks and read after it returns; only the library's
// reporting thread writes it, so it needs no lock.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The console report, plus the time per item of every run that ran
// without error, kept by run name for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // How a run is named in the table.
    enum Naming {
        NAME_FUNCTION,     // the benchmark function only: "hash_key_60"
        NAME_FULL,         // the full run name: "zlib_compress/102400/real_time/threads:16"
        NAME_ARGS_THREADS, // function, arguments, threads: "section_load/1000@1"
    };

    // per_item: a run that counts items is timed per item
    // (1 / items_per_second), any other by its real time per iteration.
    // medians: with --benchmark_repetitions the median of the repetitions
    // replaces them (it is reported after them).
    RatioReporter(Naming naming, bool per_item, bool medians = false)
        // Colours only on a terminal, so logs of ctest stay plain text.
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular), naming(naming),
          per_item(per_item), medians(medians)
    {
    }

    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate &&
                (!medians || run.aggregate_name != "median"))
                continue;
            if (run.run_type == Run::RT_Iteration && run.iterations <= 0)
                continue;
            double time = run_seconds(run);
            if (time >= 0)
                seconds[run_key(run)] = time;
        }
    }

    // Time per item of the run, or a negative value when it did not run.
    double get(const std::string &name) const
    {
        auto found = seconds.find(name);
        return found == seconds.end() ? -1.0 : found->second;
    }

private:
    Naming naming;
    bool per_item;
    bool medians;

    std::string run_key(const Run &run) const
    {
        if (naming == NAME_FUNCTION)
            return run.run_name.function_name;
        if (naming == NAME_FULL)
            return run.run_name.str();
        std::string key = run.run_name.function_name;
        if (!run.run_name.args.empty())
            key += "/" + run.run_name.args;
        return key + "@" + std::to_string(run.threads);
    }

    // Negative for an aggregate that counts no items.
    double run_seconds(const Run &run) const
    {
        if (per_item) {
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end() && rate->second.value > 0)
                return 1.0 / rate->second.value;
        }
        if (run.run_type != Run::RT_Iteration)
            return -1.0;
        return run.real_accumulated_time / (double)run.iterations;
    }
};

// One line of the table: "measured: ratio 1.23 against baseline" with the
// given number of decimals, or "measured: not measured".
inline void bench_ratio_line(const RatioReporter &reporter, const std::string &measured,
                             const std::string &baseline, int decimals)
{
    double m = reporter.get(measured);
    double b = reporter.get(baseline);

    if (m < 0 || b <= 0) {
        printf("%s: not measured\n", measured.c_str());
        return;
    }
    printf("%s: ratio %.*f against %s\n", measured.c_str(), decimals, m / b, baseline.c_str());
}

// The start of every benchmark main(): takes the library's options from
// the command line; false when it holds others (main() then returns 1).
inline bool bench_init(int *argc, char **argv)
{
    benchmark::Initialize(argc, argv);
    return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

// The end of a benchmark main(): runs the benchmarks the command line
// selects into reporter, prints the ratio table with print and returns
// main()'s status.
inline int bench_run(RatioReporter &reporter, void (*print)(const RatioReporter &))
{
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print(reporter);
    benchmark::Shutdown();
    return 0;
}
