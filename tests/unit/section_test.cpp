// Sections, subsections and items: construction from the definition
// document, Section::map, identifiers, look-ups and the two lock kinds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "field.h"
#include "log.h"
#include "section.h"
#include "xml.h"

#include "test_sections.h"
#include "test_util.h"

namespace {

// Builds the text that a failing assertion in src/section prints, "ASSERTION: src/section:" then
// the SECTION_LINE_* value and the function name; EXPECT_EXIT uses it as a regular expression
// against the child's stderr.
std::string assertion(int line, const char *function)
{
    return "ASSERTION: src/section:" + std::to_string(line) + " in function " + function;
}

// Every test starts from section.xml as the definition document, with config_startup cleared and
// section_lock_check set, whatever an earlier test left behind.
class SectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The "threadsafe" style runs each death statement in a fresh execution of the test
        // binary, so locks and sections the statement makes exist only in that child, and threads
        // started by other tests don't matter.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_NO_FATAL_FAILURE(sections_definitions_load("section.xml"));
        config_startup = false;
        section_lock_check = true;
    }
    // Drops the document, which definitions() may have replaced, so the next SetUp loads
    // section.xml again.
    void TearDown() override { sectionxml.reset(); }

    // Makes text the definition document.
    void definitions(const std::string &text)
    {
        // Replaces the global definition document that TestSection reads; the text must parse, or
        // the helper fails before any section is built from it.
        sectionxml = xml_document_new();
        ASSERT_EQ(sectionxml->Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    }
};

// Test suites carry the words that ctest -R selects them by.
typedef SectionTest section;
// gtest takes the suite name from TEST_F's first argument, so these aliases give each group its
// own suite name while sharing one fixture.
typedef SectionTest section_lock;
typedef SectionTest section_fielddef;

// Keeps the document order of the fields, so comparing the result with a vector checks both the
// names and their order.
std::vector<std::string> names_of(const FieldVector &fields)
{
    std::vector<std::string> names;
    for (const Field &f : fields)
        names.push_back(f.name);
    return names;
}

}  // namespace

TEST_F(section, ConstructionFromDefinitions)
{
    TestSection alpha("alpha");

    EXPECT_EQ(alpha.name, "alpha");
    // Built with only a name, the section gets the reader-writer lock kind; tests pass
    // SECTION_MUTEX for the other kind.
    EXPECT_EQ(alpha.lock_kind, SECTION_RWLOCK);
    // The comment before the label is not the label.
    EXPECT_EQ(alpha.comment, "Alpha section");
    EXPECT_EQ(alpha.desc, "Options and rules of the tests");
    EXPECT_EQ(names_of(alpha.options),
              (std::vector<std::string>{"count", "motd", "limit", "coding"}));
    // Each option's value is stored in the member for its type: ivalue for count, uvalue for
    // limit; coding carries a list of choices with the second marked selected.
    EXPECT_EQ(alpha.options[0].ivalue, 5);
    EXPECT_TRUE(alpha.options[1].optional);
    EXPECT_EQ(alpha.options[2].uvalue, 10240u);
    ASSERT_EQ(alpha.options[3].options.size(), 2u);
    EXPECT_EQ(alpha.options[3].options[0].label, "GZIP coding");
    EXPECT_TRUE(alpha.options[3].options[1].selected);

    // Subsections in document order: enabled "TRUE", "yes", and absent.
    ASSERT_EQ(alpha.subsections.size(), 3u);
    const Subsection &rule = alpha.subsections[0];
    EXPECT_EQ(rule.name, "rule");
    EXPECT_EQ(rule.section, "alpha");
    EXPECT_EQ(rule.comment, "Rules");
    EXPECT_EQ(rule.desc, "The rules");
    EXPECT_TRUE(rule.enabled);
    EXPECT_EQ(names_of(rule.templ), (std::vector<std::string>{"name", "hours", "level"}));
    // The template bounds hours to 0 through 23.
    EXPECT_EQ(rule.templ[1].minimum, 0);
    EXPECT_EQ(rule.templ[1].maximum, 23);
    // Building a subsection from the definitions adds no items; items come only from Item
    // constructions pushed into the list.
    EXPECT_TRUE(rule.items.empty());
    EXPECT_FALSE(alpha.subsections[1].enabled);
    EXPECT_TRUE(alpha.subsections[2].enabled);
    // A template that the section does not define: items without fields.
    EXPECT_TRUE(alpha.subsections[2].templ.empty());
    // An Item takes a copy of its subsection's template as its fields, so an empty template gives
    // an item with none.
    Item bare(alpha.subsections[2]);
    EXPECT_TRUE(bare.fields.empty());

    // Constructing a section registers its address in Section::map under its name.
    EXPECT_EQ(Section::map_get("alpha"), &alpha);
}

TEST_F(section, SubsectionEnabledWords)
{
    struct Case {
        const char *element;
        bool enabled;
    } cases[] = {
        {"<enabled>TRUE</enabled>", true},
        {"<enabled>true</enabled>", true},
        {"<enabled>yes</enabled>", false},
        {"<enabled>false</enabled>", false},
        {"", true},
    };
    // Of the listed words, only "TRUE" and "true" enable a subsection; "yes" disables it, and a
    // subsection with no enabled element counts as enabled.
    for (const Case &c : cases) {
        // The smallest definition the constructor accepts: a section comment, desc and global
        // element, and a subsection with comment, template and desc.
        definitions(std::string("<section><s><comment>c</comment><desc>d</desc><global/>"
                                "<subsection><sub><comment>c</comment><template>t</template>"
                                "<desc>d</desc>") +
                    c.element + "</sub></subsection></s></section>");
        TestSection s("s");
        ASSERT_EQ(s.subsections.size(), 1u);
        EXPECT_EQ(s.subsections[0].enabled, c.enabled) << c.element;
    }
}

TEST_F(section, LaterTemplateOfOneNameWins)
{
    // Two template elements named t; the subsection's template ends up holding only field b, so
    // the later one replaces the earlier one rather than adding to it.
    definitions("<section><s><comment>c</comment><desc>d</desc><global/><template>"
                "<t><a n=\"0\"><comment>A</comment><value>1</value><type>INT</type><desc/></a></t>"
                "<t><b n=\"0\"><comment>B</comment><value>2</value><type>INT</type><desc/></b></t>"
                "</template><subsection><sub><comment>c</comment><template>t</template>"
                "<desc>d</desc></sub></subsection></s></section>");
    TestSection s("s");
    ASSERT_EQ(s.subsections[0].templ.size(), 1u);
    EXPECT_EQ(s.subsections[0].templ[0].name, "b");
}

TEST_F(section, DebugLineNamesTheSection)
{
    uint32_t level = loglevel;
    int mode = daemonize;
    // Turns on the debug bit and clears daemonize so the message reaches stdout; both are saved
    // first and restored before the check, so a failure leaves no changed setting for later tests.
    loglevel |= LOG_DEBUG;
    daemonize = 0;
    testing::internal::CaptureStdout();
    {
        TestSection beta("beta");
    }
    // CaptureStdout redirects the file descriptor, so text still buffered in stdio must be flushed
    // before the capture is read.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    loglevel = level;
    daemonize = mode;
    EXPECT_NE(out.find("debug: Validating Section: beta\n"), std::string::npos) << out;
}

// Map entries are keyed by name only, so a second section of the same name overwrites the first
// one's entry.
TEST_F(section, SecondSectionOfOneNameTakesTheEntry)
{
    TestSection first("alpha");
    ASSERT_EQ(Section::map_get("alpha"), &first);
    {
        TestSection second("alpha");
        EXPECT_EQ(Section::map_get("alpha"), &second);
        EXPECT_EQ(Section::map.at("alpha"), &second);
    }
    // The entry went with the section that held it.
    EXPECT_EQ(Section::map_get("alpha"), nullptr);
}

// map_get only reads the map: misses return nullptr and add no entry, unlike operator[], and the
// match is case-sensitive.
TEST_F(section, MapLookupNeverInserts)
{
    TestSection alpha("alpha");
    size_t size = Section::map.size();
    EXPECT_EQ(Section::map_get("nosuch"), nullptr);
    EXPECT_EQ(Section::map_get("Alpha"), nullptr);
    EXPECT_EQ(Section::map_get(""), nullptr);
    EXPECT_EQ(Section::map.size(), size);
    EXPECT_EQ(Section::map.count("nosuch"), 0u);
}

// Section::map sorts keys by std::string comparison of their bytes: '-' (0x2D) sorts before 'b'
// (0x62), so "url-filtering" comes before "urlblacklist", and "zoneTags" is last despite its
// capital T.
TEST_F(section, MapIsOrderedBytewise)
{
    TestSection z("zoneTags");
    TestSection b("urlblacklist");
    TestSection u("url-filtering");
    TestSection c("cache", SECTION_MUTEX);
    TestSection a("alpha");
    std::vector<std::string> order;
    for (auto &entry : Section::map)
        order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "cache", "url-filtering",
                                               "urlblacklist", "zoneTags"}));
}

// Every Item constructor, copies included, takes the next value of one counter: a gets n, b n+1,
// and the copy c n+2.
TEST_F(section, EveryItemTakesANewIdentifier)
{
    TestSection alpha("alpha");
    Subsection &rule = alpha.subsections[0];

    Item a(rule);
    Item b(rule);
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(a.section, "alpha");
    EXPECT_EQ(a.subsection, "rule");
    EXPECT_EQ(a.fields.size(), 3u);

    Item c(a);
    EXPECT_EQ(c.id, b.id + 1);
    EXPECT_EQ(c.subsection, "rule");
    EXPECT_EQ(c.id_get(), c.id);

    // push_back copies each item, so the list holds new identifiers, not those of a and b.
    rule.items.push_back(a);
    rule.items.push_back(b);
    int first = rule.items.front().id, second = rule.items.back().id;
    EXPECT_NE(first, a.id);
    EXPECT_NE(second, b.id);

    // A copied subsection copies its items with new identifiers.
    Subsection copy(rule);
    // The copied subsection's items were built after those in rule's list, so their identifiers
    // are larger than second.
    ASSERT_EQ(copy.items.size(), 2u);
    EXPECT_GT(copy.items.front().id, second);
    EXPECT_NE(copy.items.front().id, copy.items.back().id);
    EXPECT_EQ(copy.name, "rule");
}

// item_iterator_get searches every subsection of the section for the identifier, reports the
// owning subsection through the pointer argument, and sets FLG to 1 on a hit and 0 on a miss;
// item_get follows the same rule.
TEST_F(section, ItemLookupsSetFlg)
{
    TestSection alpha("alpha");
    TestSection cache("cache", SECTION_MUTEX);
    Subsection &other = alpha.subsections[1];
    other.items.push_back(Item(other));
    int id = other.items.front().id;

    Subsection *owner = nullptr;
    FLG = 0;
    ItemList::iterator it = alpha.item_iterator_get(id, &owner);
    EXPECT_EQ(FLG, 1);
    EXPECT_EQ(it->id, id);
    EXPECT_EQ(owner, &other);
    EXPECT_EQ(alpha.item_get(id), &other.items.front());

    // On a miss only FLG is checked; the returned iterator is not used.
    alpha.item_iterator_get(id + 1000);
    EXPECT_EQ(FLG, 0);
    EXPECT_EQ(alpha.item_get(id + 1000), nullptr);
    EXPECT_EQ(FLG, 0);

    // Also without any subsection.
    FLG = 1;
    // cache has no subsections, yet the search still clears FLG that was set to 1 beforehand.
    cache.item_iterator_get(id);
    EXPECT_EQ(FLG, 0);

    // subsection_get matches the whole name exactly: a different case or a prefix finds nothing.
    EXPECT_EQ(alpha.subsection_get("other"), &other);
    EXPECT_EQ(alpha.subsection_get("Other"), nullptr);
    EXPECT_EQ(alpha.subsection_get("othe"), nullptr);
    EXPECT_EQ(cache.subsection_get("other"), nullptr);
}

TEST_F(section, FlgBelongsToTheCallingThread)
{
    TestSection alpha("alpha");
    Subsection &rule = alpha.subsections[0];
    rule.items.push_back(Item(rule));
    int id = rule.items.front().id;

    alpha.item_iterator_get(id);
    ASSERT_EQ(FLG, 1);
    // The thread's miss sets FLG to 0 only in that thread; the main thread still reads the 1 from
    // its own hit, so FLG is per thread.
    std::thread([&] {
        alpha.item_iterator_get(-5);
        EXPECT_EQ(FLG, 0);
    }).join();
    EXPECT_EQ(FLG, 1);
}

TEST_F(section, ItemListFindsUniqueIdentifiers)
{
    FieldVector fields;
    // A subsection built directly from a template with one UNIQUE_ID field whose text is "abc";
    // items take that text, and the second item is changed to "xyz".
    fields.emplace_back(true, "uid", "Uid", "", "abc", Field::UNIQUE_ID, false);
    Subsection sub(true, "s", "sub", "c", "d", fields);
    sub.items.push_back(Item(sub));
    sub.items.push_back(Item(sub));
    sub.items.back().fields[0].text = "xyz";

    // find compares the whole text of the item's UNIQUE_ID field: "abc" and "xyz" match, while the
    // prefix "ab" and the empty string match nothing.
    EXPECT_EQ(sub.items.find("abc"), &sub.items.front());
    EXPECT_EQ(sub.items.find("xyz"), &sub.items.back());
    EXPECT_EQ(sub.items.find("ab"), nullptr);
    EXPECT_EQ(sub.items.find(""), nullptr);
}

TEST_F(section, ItemAbsorbsOnlyOptionalElementErrors)
{
    TestSection alpha("alpha");
    Subsection &rule = alpha.subsections[0];
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<tallowfen><alpha>"
                        "<rule><name>a</name><hours>1,2</hours></rule>"
                        "<rule><name>b</name><hours>3,4</hours><level active=\"no\">9</level></rule>"
                        "<rule><name>c</name><hours>5,6</hours><level active=\"TRUE\">9</level></rule>"
                        "<rule><name>d</name><hours>x</hours><level>1</level></rule>"
                        "</alpha></tallowfen>"),
              tinyxml2::XML_SUCCESS);

    // The cursor stands on the first rule element under alpha; next() moves it to the following
    // one and returns false when none is left.
    XmlElement cursor(&doc, "alpha", "rule");
    ASSERT_TRUE(cursor.full());

    // No element for the optional field: the template's state, empty text.
    Item a(rule, &cursor);
    EXPECT_EQ(a.fields[0].text, "a");
    // "1,2" fills a pair of integers: 1 goes to ivalue and 2 to ivalue2.
    EXPECT_EQ(a.fields[1].ivalue, 1);
    EXPECT_EQ(a.fields[1].ivalue2, 2);
    EXPECT_EQ(a.fields[2].text, "");
    EXPECT_FALSE(a.fields[2].active);
    // 7 is the level template's default, kept because the rule has no level element.
    EXPECT_EQ(a.fields[2].ivalue, 7);

    // A bad "active" word: the template's state, the element's text.
    ASSERT_TRUE(cursor.next());
    Item b(rule, &cursor);
    EXPECT_EQ(b.fields[0].text, "b");
    // The active word "no" is not accepted, so the field keeps the template's inactive state and
    // default 7 but still takes the element's text "9".
    EXPECT_EQ(b.fields[2].text, "9");
    EXPECT_FALSE(b.fields[2].active);
    EXPECT_EQ(b.fields[2].ivalue, 7);

    ASSERT_TRUE(cursor.next());
    Item c(rule, &cursor);
    // "TRUE" is accepted, so the field becomes active and its text is parsed into ivalue 9.
    EXPECT_TRUE(c.fields[2].active);
    EXPECT_EQ(c.fields[2].ivalue, 9);

    // A refused value is not absorbed.
    ASSERT_TRUE(cursor.next());
    // hours "x" is a refused value for a required field, so the constructor throws
    // ConfigValueError instead of keeping the template's state.
    EXPECT_THROW(Item d(rule, &cursor), ConfigValueError);
    // d is the last of the four rules, so there is nothing after it.
    EXPECT_FALSE(cursor.next());
}

TEST_F(section_lock, ReaderWriterKindSharesReaders)
{
    TestSection alpha("alpha");
    ASSERT_EQ(alpha.read_lock(), 0);

    int other = -1;
    // A second reader runs on another thread because a second lock of one section by the same
    // thread stops the program; it gets the read lock while the main thread holds one.
    std::thread([&] {
        other = alpha.read_lock();
        alpha.unlock();
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(pthread_rwlock_trywrlock(&alpha.rwlock), EBUSY);
    EXPECT_EQ(alpha.unlock(), 0);

    ASSERT_EQ(alpha.write_lock(), 0);
    // Under the write lock another thread's try for a read lock is refused with EBUSY.
    std::thread([&] { other = pthread_rwlock_tryrdlock(&alpha.rwlock); }).join();
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(alpha.unlock(), 0);
}

TEST_F(section_lock, MutexKindExcludesReaders)
{
    TestSection cache("cache", SECTION_MUTEX);
    EXPECT_EQ(cache.lock_kind, SECTION_MUTEX);

    int other = -1;
    ASSERT_EQ(cache.read_lock(), 0);
    // For the mutex kind read_lock takes the same mutex as write_lock, so readers exclude one
    // another as well as writers.
    std::thread([&] { other = pthread_mutex_trylock(&cache.mutex); }).join();
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(cache.unlock(), 0);

    ASSERT_EQ(cache.write_lock(), 0);
    std::thread([&] { other = pthread_mutex_trylock(&cache.mutex); }).join();
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(cache.unlock(), 0);
}

TEST_F(section_lock, MutexKindWaitsOnConditions)
{
    TestSection cache("cache", SECTION_MUTEX);
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    struct timespec deadline;

    ASSERT_EQ(cache.mutex_lock(), 0);
    clock_gettime(CLOCK_REALTIME, &deadline);
    // The deadline is absolute on CLOCK_REALTIME, 50 ms ahead; nanoseconds are kept below one
    // second, e.g. 980,000,000 + 50,000,000 becomes the next second with 30,000,000.
    deadline.tv_nsec += 50 * 1000 * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    // After timing out the wait holds the mutex again, so the loop below starts with it held.
    EXPECT_EQ(cache.cond_timedwait(&condition, &deadline), ETIMEDOUT);

    bool ready = false;
    // The signaller can set ready only once cond_wait has released the mutex, and the loop guards
    // against wakeups that arrive before ready is true.
    std::thread signaller([&] {
        cache.mutex_lock();
        ready = true;
        pthread_cond_signal(&condition);
        cache.unlock();
    });
    while (!ready)
        EXPECT_EQ(cache.cond_wait(&condition), 0);
    EXPECT_EQ(cache.unlock(), 0);
    signaller.join();
    pthread_cond_destroy(&condition);
}

// mutex_lock, cond_wait and cond_timedwait apply only to the mutex kind; on the reader-writer kind
// alpha each stops with the assertion at its own SECTION_LINE_* value and exit code 1.
TEST_F(section_lock, MutexCallsOnReaderWriterKindStop)
{
    struct Case {
        const char *function;
        int line;
        void (*body)(Section *);
    } cases[] = {
        {"mutex_lock", SECTION_LINE_MUTEX_LOCK, [](Section *s) { s->mutex_lock(); }},
        {"cond_wait", SECTION_LINE_COND_WAIT,
         [](Section *s) {
             pthread_cond_t c = PTHREAD_COND_INITIALIZER;
             s->cond_wait(&c);
         }},
        {"cond_timedwait", SECTION_LINE_COND_TIMEDWAIT,
         [](Section *s) {
             pthread_cond_t c = PTHREAD_COND_INITIALIZER;
             struct timespec t = {0, 0};
             s->cond_timedwait(&c, &t);
         }},
    };
    TestSection alpha("alpha");
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                die_loudly();
                c.body(&alpha);
            },
            ::testing::ExitedWithCode(1), assertion(c.line, c.function));
    }
}

TEST_F(section_lock, SecondLockOfAHeldSectionStops)
{
    struct Case {
        const char *function;
        void (*second)(Section *);
    } cases[] = {
        {"read_lock", [](Section *s) { s->read_lock(); }},
        {"write_lock", [](Section *s) { s->write_lock(); }},
    };
    TestSection alpha("alpha");
    for (const Case &c : cases) {
        // The regex expects the error naming the section and the call, then any text across lines,
        // then the assertion from the lock-twice check.
        std::string line = std::string("error: section alpha: ") + c.function +
                           " by a thread that already holds its lock(.|\n)*" +
                           assertion(SECTION_LINE_LOCK_TWICE, c.function);
        // The read lock taken in the statement lives only in the child process, so alpha is free
        // again in this process for the checks after the loop.
        EXPECT_EXIT(
            {
                die_loudly();
                alpha.read_lock();
                c.second(&alpha);
            },
            ::testing::ExitedWithCode(1), line);
    }

    // Locks of two sections, and a lock after the unlock, are fine.
    TestSection beta("beta");
    alpha.read_lock();
    beta.read_lock();
    beta.unlock();
    alpha.unlock();
    alpha.write_lock();
    alpha.unlock();
}

TEST_F(section_lock, AtomicReadsAndNames)
{
    TestSection alpha("alpha");
    // atomic_read takes a pointer to int, unsigned, long or unsigned long and returns the value
    // read; it works on any such variable, not only the section's own fields.
    EXPECT_EQ(alpha.atomic_read(&alpha.options[0].ivalue), 5);
    unsigned u = 77;
    long l = -3;
    unsigned long ul = 9;
    EXPECT_EQ(alpha.atomic_read(&u), 77u);
    EXPECT_EQ(alpha.atomic_read(&l), -3);
    EXPECT_EQ(alpha.atomic_read(&ul), 9u);
    EXPECT_EQ(alpha.name_get(), "alpha");
    EXPECT_EQ(alpha.comment_get(), "Alpha section");

    // Each took and released the lock.
    EXPECT_EQ(pthread_rwlock_trywrlock(&alpha.rwlock), 0);
    pthread_rwlock_unlock(&alpha.rwlock);
}

TEST_F(section_fielddef, SectionLevelDefectsStop)
{
    // Wraps one subsection named x in an otherwise valid section s, so each case below differs
    // only in its subsection body.
    const std::string sub_head = "<section><s><comment>c</comment><desc>d</desc><global/><subsection><x>";
    const std::string sub_tail = "</x></subsection></s></section>";
    struct Case {
        std::string definitions;
        int line;
    } cases[] = {
        {"<other><s/></other>", SECTION_LINE_ROOT},
        {"<section><t><comment>c</comment><desc>d</desc><global/></t></section>", SECTION_LINE_ELEMENT},
        {"<section><!--s--></section>", SECTION_LINE_ELEMENT},
        {"<section><s><desc>d</desc><global/></s></section>", SECTION_LINE_COMMENT},
        {"<section><s><comment/><desc>d</desc><global/></s></section>", SECTION_LINE_COMMENT},
        {"<section><s><comment><!--x--></comment><desc>d</desc><global/></s></section>",
         SECTION_LINE_COMMENT},
        {"<section><s><comment>c</comment><global/></s></section>", SECTION_LINE_DESC},
        {"<section><s><comment>c</comment><desc></desc><global/></s></section>", SECTION_LINE_DESC},
        {"<section><s><comment>c</comment><desc>d</desc></s></section>", SECTION_LINE_GLOBAL},
        {sub_head + "<template>t</template><desc>d</desc>" + sub_tail, SECTION_LINE_SUB_COMMENT},
        {sub_head + "<comment/><template>t</template><desc>d</desc>" + sub_tail,
         SECTION_LINE_SUB_COMMENT},
        {sub_head + "<comment>c</comment><desc>d</desc>" + sub_tail, SECTION_LINE_SUB_TEMPLATE},
        {sub_head + "<comment>c</comment><template></template><desc>d</desc>" + sub_tail,
         SECTION_LINE_SUB_TEMPLATE},
        {sub_head + "<comment>c</comment><template>t</template>" + sub_tail, SECTION_LINE_SUB_DESC},
        {sub_head + "<comment>c</comment><template>t</template><desc/>" + sub_tail,
         SECTION_LINE_SUB_DESC},
        {sub_head + "<comment>c</comment><template>t</template><desc>d</desc><enabled/>" + sub_tail,
         SECTION_LINE_SUB_ENABLED},
    };
    // Each case is parsed in this process and the constructor runs in the child, where it must
    // exit with code 1 and the assertion from the function Section.
    for (const Case &c : cases) {
        definitions(c.definitions);
        EXPECT_EXIT(
            {
                die_loudly();
                TestSection s("s");
            },
            ::testing::ExitedWithCode(1), assertion(c.line, "Section"))
            << c.definitions;
    }

    // Without any definition document.
    sectionxml.reset();
    EXPECT_EXIT(
        {
            die_loudly();
            TestSection s("s");
        },
        ::testing::ExitedWithCode(1), assertion(SECTION_LINE_ROOT, "Section"));
}
