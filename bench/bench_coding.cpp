// Content coding of whole bodies: Filebuf::Compress(1) and
// Filebuf::Uncompress(1) on 100 KB and 2 MB of page-like text at 1 and 16
// threads, each against zlib called directly with the same parameters
// (raw deflate, level 9, memory level 9, CRC-32, fixed header and trailer)
// into a buffer allocated before the timed loop. After the usual report a
// table gives the ratios against those baselines of the same run.
//
// The measured loops refill their buffer before each call (the call
// replaces its contents), which the baselines do not need: one copy of the
// input per call.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

#include "bench_ratio.h"
#include "bench_slot.h"
#include "coding.h"
#include "filebuf.h"
#include "threads.h"

namespace {

const int BENCH_SMALL = 100 * 1024;
const int BENCH_LARGE = 2 * 1024 * 1024;

const unsigned char BENCH_GZIP_HEADER[10] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
};

// Plain text and its gzip body by size, made before any benchmark runs and
// only read while they run.
std::map<int, std::string> bench_plain;
std::map<int, std::string> bench_gzip;

// Markup and words much like a catalogue page; compresses about as well.
std::string bench_html(size_t n)
{
    static const char *words[] = { "catalogue", "item", "price", "stock", "order", "the",
                                   "delivery", "and", "customer", "review", "of", "page",
                                   "shipping", "basket", "account", "with", "for", "new" };
    const size_t nwords = sizeof(words) / sizeof(words[0]);
    std::string s = "<!DOCTYPE html>\n<html>\n<head><title>Catalogue</title></head>\n<body>\n";
    unsigned x = 12345;

    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        unsigned id = (x >> 8) % 100000;
        s += "<div class=\"row r" + std::to_string(id % 7) + "\"><a href=\"/item/" + std::to_string(id) +
             ".html\">";
        for (int i = 0; i < 6; i++) {
            x = x * 1103515245u + 12345u;
            s += words[(x >> 16) % nwords];
            s += ' ';
        }
        s += "</a> <span class=\"price\">" + std::to_string(id % 997) + ".99</span></div>\n";
    }
    s.resize(n);
    return s;
}

// The baseline deflate: one call into a buffer large enough for any output,
// with the gzip header and trailer written around it. Returns the size.
size_t zlib_gzip(const std::string &in, std::vector<unsigned char> &out)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;

    memcpy(out.data(), BENCH_GZIP_HEADER, sizeof(BENCH_GZIP_HEADER));
    s.next_in = (Bytef *)in.data();
    s.avail_in = (uInt)in.size();
    s.next_out = out.data() + 10;
    s.avail_out = (uInt)(out.size() - 18);
    int ret = deflate(&s, Z_FINISH);
    size_t n = 10 + s.total_out;
    deflateEnd(&s);
    if (ret != Z_STREAM_END)
        return 0;

    uint32_t crc = (uint32_t)crc32(0L, (const Bytef *)in.data(), (uInt)in.size());
    uint32_t len = (uint32_t)in.size();
    for (int i = 0; i < 4; i++) {
        out[n + i] = (unsigned char)(crc >> (8 * i));
        out[n + 4 + i] = (unsigned char)(len >> (8 * i));
    }
    return n + 8;
}

// The baseline inflate of a gzip body made here: one call from byte 10 into
// a buffer of the plain size. Returns the size, or 0.
size_t zlib_gunzip(const std::string &in, std::vector<unsigned char> &out)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    if (inflateInit2(&s, -15) != Z_OK)
        return 0;

    s.next_in = (Bytef *)in.data() + 10;
    s.avail_in = (uInt)(in.size() - 18);
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    int ret = inflate(&s, Z_NO_FLUSH);
    size_t n = s.total_out;
    inflateEnd(&s);
    return ret == Z_STREAM_END ? n : 0;
}

void coding_compress(benchmark::State &state)
{
    BenchSlot slot(1);
    const std::string &plain = bench_plain.at((int)state.range(0));
    Filebuf buf;

    for (auto _ : state) {
        buf.Resize(0);
        buf.Add(plain.data(), plain.size());
        if (buf.Compress(1) != 1) {
            state.SkipWithError("Compress failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)plain.size());
}

void zlib_compress(benchmark::State &state)
{
    const std::string &plain = bench_plain.at((int)state.range(0));
    std::vector<unsigned char> out(compressBound(plain.size()) + 64);

    for (auto _ : state) {
        if (zlib_gzip(plain, out) == 0) {
            state.SkipWithError("deflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)plain.size());
}

void coding_uncompress(benchmark::State &state)
{
    BenchSlot slot(1);
    const std::string &plain = bench_plain.at((int)state.range(0));
    const std::string &gz = bench_gzip.at((int)state.range(0));
    Filebuf buf;

    for (auto _ : state) {
        buf.Resize(0);
        buf.Add(gz.data(), gz.size());
        if (buf.Uncompress(1) != 1 || buf.size != (int)plain.size()) {
            state.SkipWithError("Uncompress failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)plain.size());
}

void zlib_uncompress(benchmark::State &state)
{
    const std::string &plain = bench_plain.at((int)state.range(0));
    const std::string &gz = bench_gzip.at((int)state.range(0));
    std::vector<unsigned char> out(plain.size());

    for (auto _ : state) {
        if (zlib_gunzip(gz, out) != plain.size()) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)plain.size());
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per call against zlib called directly, same run):\n");
    for (const char *op : { "compress", "uncompress" }) {
        for (int size : { BENCH_SMALL, BENCH_LARGE }) {
            for (int threads : { 1, 16 }) {
                std::string suffix = std::string(op) + "/" + std::to_string(size) +
                                     "/real_time/threads:" + std::to_string(threads);
                bench_ratio_line(reporter, "coding_" + suffix, "zlib_" + suffix, 3);
            }
        }
    }
}

// Both sizes at 1 and 16 threads.
void bench_shapes(benchmark::internal::Benchmark *b)
{
    b->Arg(BENCH_SMALL)->Arg(BENCH_LARGE)->UseRealTime()->Threads(1)->Threads(16);
}

}  // namespace

BENCHMARK(coding_compress)->Apply(bench_shapes);
BENCHMARK(zlib_compress)->Apply(bench_shapes);
BENCHMARK(coding_uncompress)->Apply(bench_shapes);
BENCHMARK(zlib_uncompress)->Apply(bench_shapes);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    threads_init();

    for (int size : { BENCH_SMALL, BENCH_LARGE }) {
        bench_plain[size] = bench_html((size_t)size);
        std::vector<unsigned char> out(compressBound((uLong)size) + 64);
        size_t n = zlib_gzip(bench_plain[size], out);
        if (n == 0) {
            fprintf(stderr, "bench_coding: cannot make the gzip body\n");
            return 1;
        }
        bench_gzip[size].assign((const char *)out.data(), n);
        printf("%d bytes of text: gzip body of %zu bytes\n", size, n);
    }

    // With --benchmark_repetitions the median of the repetitions is kept.
    RatioReporter reporter(RatioReporter::NAME_FULL, true, true);
    return bench_run(reporter, bench_print_ratios);
}
