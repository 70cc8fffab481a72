// The plug-in loader, with plug-ins built by the test tree that link no
// framework object and bind to this executable's symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "modules.h"
#include "processors.h"
#include "section.h"
#include "xml.h"

#include "test_util.h"

namespace {

std::string built(const char *name)
{
    return std::string(TALLOWFEN_BINARY_DIR) + "/tests/fixtures/modules/" + name;
}

std::string source(const char *name)
{
    return std::string(TALLOWFEN_SOURCE_DIR) + "/tests/fixtures/modules/" + name;
}

void copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    ASSERT_TRUE(in.good()) << from;
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// Removes a tree of files, directories and links.
void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        DIR *dir = opendir(path.c_str());
        struct dirent *e;
        while (dir && (e = readdir(dir)) != nullptr) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                remove_tree(path + "/" + e->d_name);
        }
        if (dir)
            closedir(dir);
        rmdir(path.c_str());
        return;
    }
    unlink(path.c_str());
}

// The module lines of the log ring, oldest first, without time and client.
std::vector<std::string> module_lines()
{
    std::vector<std::string> lines;
    LOGBUFFER *ring = log_ring();
    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_ENTRY *e = ring->oldest; e; e = e->newer) {
        const char *text = strstr(e->text, "] ");
        std::string line = text ? text + 2 : e->text;
        if (line.compare(0, 8, "module: ") == 0 || line.compare(0, 15, "error: module: ") == 0)
            lines.push_back(line);
    }
    pthread_rwlock_unlock(&ring->lock);
    return lines;
}

// The parser's error description for a definition document.
std::string parse_error(const std::string &path)
{
    tinyxml2::XMLDocument doc;
    doc.LoadFile(path.c_str());
    return doc.ErrorStr() ? doc.ErrorStr() : "";
}

class PluginsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/plugins.XXXXXX";
        dir = mkdtemp(tmpl);
        std::string error;
        sectionxml = sectionxml_load(
            (std::string(TALLOWFEN_SOURCE_DIR) + "/tests/fixtures/sections/section.xml").c_str(),
            &error);
        ASSERT_TRUE(sectionxml) << error;
        logbuffer_clear(log_ring());
    }
    void TearDown() override
    {
        remove_tree(dir);
        sectionxml.reset();
    }

    void set_moduledir(const std::string &path)
    {
        snprintf(moduledir, sizeof(moduledir), "%s", path.c_str());
    }

    std::string dir;
};

typedef PluginsTest plugins;

}  // namespace

TEST_F(plugins, LoadsTheModulesOfTheDirectory)
{
    std::string d = dir + "/";
    copy_file(built("libdummy.so"), d + "libdummy.so");
    copy_file(source("dummy.xml"), d + "dummy.xml");
    ASSERT_EQ(symlink("libdummy.so", (d + "liblinked.so").c_str()), 0);
    copy_file(source("linked.xml"), d + "linked.xml");
    copy_file(built("libfalsy.so"), d + "libfalsy.so");
    copy_file(source("falsy.xml"), d + "falsy.xml");
    copy_file(built("libnoentry.so"), d + "libnoentry.so");
    copy_file(built("libdummy.so"), d + "libbroken.so");
    copy_file(source("broken.xml"), d + "broken.xml");
    copy_file(built("libdummy.so"), d + "libnoxml.so");
    write_file(d + "libjunk.so", "not a shared library\n");
    copy_file(built("libnoentry.so"), d + "lib.so");
    copy_file(built("libnoentry.so"), d + ".so");
    // Never loaded: wrong endings, a directory, a dangling link.
    for (const char *name : {"x.so.1", "x.SO", "x.so.bak"})
        copy_file(built("libdummy.so"), d + name);
    ASSERT_EQ(mkdir((d + "dir.so").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere.so", (d + "gone.so").c_str()), 0);

    tinyxml2::XMLDocument *base = sectionxml.get();
    set_moduledir(d);
    modules_load();

    std::vector<std::string> lines = module_lines();
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {
        "module: loaded " + d + "libdummy.so",
        "module: loaded " + d + "liblinked.so",
        "module: error: failed to load " + d + "libfalsy.so",
        "module: error: " + d + "libnoentry.so: undefined symbol: noentry_load loading " + d +
            "libnoentry.so ",
        "module: error: " + d + "lib.so: undefined symbol: _load loading " + d + "lib.so ",
        "module: error: " + d + ".so: undefined symbol: _load loading " + d + ".so ",
        "error: module: Error: " + parse_error(d + "broken.xml") + " when parsing " + d +
            "broken.xml",
        "error: module: Error: Error=XML_ERROR_FILE_NOT_FOUND ErrorID=3 (0x3) Line number=0: "
        "filename=" + d + "noxml.xml when parsing " + d + "noxml.xml",
    };
    // The loader's own text around what the dynamic loader says.
    std::string junk_head = "module: error: " + d + "libjunk.so: ";
    std::string junk_tail = " failed to load " + d + "libjunk.so";
    auto junk = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.compare(0, junk_head.size(), junk_head) == 0 && l.size() > junk_tail.size() &&
               l.compare(l.size() - junk_tail.size(), junk_tail.size(), junk_tail) == 0;
    });
    ASSERT_NE(junk, lines.end());
    lines.erase(junk);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    // The base definitions are current again.
    EXPECT_EQ(sectionxml.get(), base);

    // Each module's entry point saw its own definitions.
    Section *dummy = Section::map_get("dummy");
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->comment, "Dummy plug-in");
    ASSERT_EQ(dummy->options.size(), 1u);
    EXPECT_EQ(dummy->options[0].ivalue, 3);
    Section *linked = Section::map_get("linked");
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->comment, "Linked plug-in");
    EXPECT_EQ(Section::map_get("broken"), nullptr);

    // The registered callbacks run; the false-answering module's library is
    // still there.
    Filebuf respcheck;
    EXPECT_EQ(processors.Execute(PROCESSOR_RESPCHECK, nullptr, &respcheck), 42);
    EXPECT_EQ(std::string(respcheck.data, respcheck.size), "dummy");
    Filebuf respmod;
    EXPECT_EQ(processors.Execute(PROCESSOR_RESPMOD, nullptr, &respmod), 43);
    EXPECT_EQ(std::string(respmod.data, respmod.size), "falsy");

    // Sections live until the process ends; these go now so that the leak
    // check at exit, which runs after Section::map is gone, stays quiet.
    delete dummy;
    delete linked;
    EXPECT_EQ(Section::map_get("dummy"), nullptr);
}

TEST_F(plugins, MissingDirectoryIsLogged)
{
    set_moduledir("/nonexistent/modules/");
    modules_load();
    EXPECT_EQ(module_lines(),
              std::vector<std::string>{
                  "module: error: cannot read module directory /nonexistent/modules/"});
}

TEST_F(plugins, LongPathsAreCut)
{
    // A directory path of 250 characters with its final "/".
    std::string d = dir + "/" + std::string(250 - dir.size() - 2, 'd') + "/";
    ASSERT_EQ(d.size(), 250u);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // 254 characters: loaded (and refused for its missing entry point).
    copy_file(built("libnoentry.so"), d + "y.so");
    // 261 characters: cut to 254, which names nothing, so not loaded.
    copy_file(built("libdummy.so"), d + "libdummy.so");

    set_moduledir(d);
    modules_load();
    EXPECT_EQ(module_lines(),
              std::vector<std::string>{"module: error: " + d + "y.so: undefined symbol: y_load loading " +
                                       d + "y.so "});
}

// What the plug-ins bind to is in the dynamic symbol tables of the daemon
// and of the image that carries the framework in this test process (the
// test links it as a shared library).
TEST(plugins_exports, DaemonAndTestExportTheFramework)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&putlog), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const std::string executables[] = {std::string(TALLOWFEN_BINARY_DIR) + "/tallowfen", info.dli_fname};
    for (const std::string &exe : executables) {
        SCOPED_TRACE(exe);
        ASSERT_EQ(access(exe.c_str(), R_OK), 0);
        std::string command = "nm -DC --defined-only " + exe;
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::vector<std::string> names;
        char line[4096];
        while (fgets(line, sizeof(line), pipe)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            // "address type name"
            size_t first = l.find(' ');
            size_t second = first == std::string::npos ? first : l.find(' ', first + 1);
            if (second != std::string::npos)
                names.push_back(l.substr(second + 1));
        }
        EXPECT_EQ(pclose(pipe), 0);

        auto has = [&](const std::string &name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        EXPECT_TRUE(has("processors"));
        EXPECT_TRUE(has("hooks"));
        EXPECT_TRUE(has("protocols"));
        EXPECT_TRUE(has("putlog(int, char const*, ...)"));
        EXPECT_TRUE(has("Section::Section(std::__cxx11::basic_string<char, "
                        "std::char_traits<char>, std::allocator<char> >, int)"));
        EXPECT_TRUE(has("typeinfo for Section"));
    }
}
