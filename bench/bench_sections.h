// Set-up shared by the benchmarks of configured sections: a definition
// document of the benchmark's own made the process-wide sectionxml, as the
// daemon's -s file would be. Called once from main() before any benchmark
// runs; the document lives until the process ends.
#pragma once

#include <cstdio>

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
