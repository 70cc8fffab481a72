// What the tests of sections share: a section class of their own, the
// definition fixtures of tests/fixtures/sections, loading conf/section.xml
// and the text of a general-section rule.
#pragma once

#include <gtest/gtest.h>

#include <map>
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

// Makes the daemon's own definitions, conf/section.xml, the process-wide
// sectionxml; a fatal failure when it does not parse (callers wrap the
// call in ASSERT_NO_FATAL_FAILURE).
inline void sections_conf_load()
{
    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    ASSERT_NE(sectionxml, nullptr) << error;
}

// One general-section rule as the configuration writes it: the values of a
// new rule of conf/section.xml, with the changes given.
inline std::string general_rule_xml(const std::map<std::string, std::string> &changes)
{
    static const char *const order[] = {
        "enabled", "comment", "groups", "profiles", "ctimeout", "timeout", "keeptimeout",
        "maxdbuffer", "maxubuffer", "bufferwait", "cportrange", "encodemime",
        "compressout", "compressin", "xforwardedfor", "via",
    };
    std::map<std::string, std::string> values = {
        { "enabled", "true" }, { "ctimeout", "60" }, { "timeout", "60" }, { "keeptimeout", "60" },
        { "maxdbuffer", "0" }, { "maxubuffer", "0" }, { "bufferwait", "0" },
        { "compressout", "false" }, { "compressin", "false" }, { "xforwardedfor", "false" },
        { "via", "false" },
    };
    for (const auto &change : changes)
        values[change.first] = change.second;
    std::string xml = "<rule>";
    for (const char *name : order)
        xml += std::string("<") + name + ">" + values[name] + "</" + name + ">";
    return xml + "</rule>";
}
