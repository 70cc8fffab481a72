// What the tests of the configuration framework share: a section class of
// their own and the definition fixtures of tests/fixtures/sections.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "section.h"
#include "xml.h"

// A section with nothing of its own; counts its update() calls. Created
// and freed by the test that uses it.
class TestSection : public Section {
public:
    explicit TestSection(const std::string &name, int kind = SECTION_RWLOCK)
        : Section(name, kind)
    {
    }
    void update() override { updates++; }

    int updates = 0; // written under the write lock
};

// Path of a file of tests/fixtures/sections.
inline std::string sections_fixture(const char *name)
{
    return std::string(TALLOWFEN_SOURCE_DIR) + "/tests/fixtures/sections/" + name;
}

// Makes a definition document of tests/fixtures/sections the process-wide
// sectionxml; a fatal failure when it does not parse (callers wrap the
// call in ASSERT_NO_FATAL_FAILURE).
inline void sections_definitions_load(const char *name)
{
    std::string error;
    sectionxml = sectionxml_load(sections_fixture(name).c_str(), &error);
    ASSERT_TRUE(sectionxml) << error;
}
