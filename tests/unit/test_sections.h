// What the tests of sections share: a section class of their own, the
// definition fixtures of tests/fixtures/sections, loading conf/section.xml,
// the text of a general-section rule and a general section of one rule.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "general.h"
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

// A general section of one rule (general_rule_xml with the changes),
// loaded as the configuration loads it; the caller frees it. Needs the
// daemon's definitions (sections_conf_load); a fatal failure, with null,
// when the document does not parse.
inline void general_section_of(const std::map<std::string, std::string> &rule,
                               GeneralSection **made)
{
    *made = nullptr;
    std::string xml = "<tallowfen><general><hostname>proxy.test</hostname>"
                      "<tempdir>/tmp</tempdir><linelength>80</linelength>"
                      "<poolsize>20</poolsize><pooltimeout>60</pooltimeout>" +
                      general_rule_xml(rule) + "</general></tallowfen>";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    *made = new GeneralSection();
    (*made)->load(&doc, 1);
}
