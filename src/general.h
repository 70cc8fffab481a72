// The general section: process-wide page settings.
//
// Only the option that the string utilities read is here so far: the line
// length at which string_to_html() wraps text. The section object is made
// at start-up and reached through the global general_section; while that
// pointer is null (before start-up, in tools and in tests that do not set
// one) no line length is configured and string_to_html() does not wrap.
#pragma once

#include <atomic>

// Holds the configured options of the "general" section. One object per
// process, owned by whoever sets general_section (start-up), never freed
// while the process runs. The value is read by any thread without a lock
// (an atomic word).
class GeneralSection {
public:
    int linelength_get();
    void linelength_set(int n);

private:
    std::atomic<int> linelength{0};
};

extern GeneralSection *general_section;
