// Set-up shared by the benchmarks of configured sections: a definition
// document of the benchmark's own made the process-wide sectionxml, as the
// daemon's -s file would be. Called once from main() before any benchmark
// runs; the document lives until the process ends.
#pragma once

#include <cstdio>

#include "bench_ratio.h"
#include "threads.h"
#include "xml.h"

// False, after a line on standard error naming the benchmark, when the
// document does not parse.
inline bool bench_definitions_load(const char *bench, const char *definitions)
{
    sectionxml = xml_document_new();
    if (sectionxml->Parse(definitions) == tinyxml2::XML_SUCCESS)
        return true;
    fprintf(stderr, "%s: the definition document does not parse\n", bench);
    return false;
}

// The start of a section benchmark's main(): the library's options, the
// main thread's slot and the definition document. False when either step
// fails (main() then returns 1).
inline bool bench_sections_start(int *argc, char **argv, const char *bench,
                                 const char *definitions)
{
    if (!bench_init(argc, argv))
        return false;
    threads_init();
    return bench_definitions_load(bench, definitions);
}
