// The HTML stream: the tag parser, the scanner's texts, comments and
// closing tags, callbacks, the caps, hostile inputs, and the property that
// any split of a document into blocks gives the same tree and callbacks as
// the whole document at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filebuf.h"
#include "htmlstream.h"
#include "log.h"
#include "test_util.h"

namespace {

std::string attrs_of(const htmlstream_tag *tag)
{
    std::string out;
    for (htmlstream_attr *a = tag->attr; a != nullptr; a = a->next)
        out += std::string(" ") + a->name + "=\"" + a->value + "\"";
    return out;
}

// One tag as "name attr="value" ...", or "(null)".
std::string tag_text(const htmlstream_tag *tag)
{
    if (tag == nullptr)
        return "(null)";
    return std::string(tag->name) + attrs_of(tag);
}

std::string node_text(const htmlstream_node *node)
{
    if (node->tag != nullptr)
        return "<" + tag_text(node->tag) + ">";
    if (node->text != nullptr)
        return "\"" + std::string(node->text) + "\"";
    return "<>";
}

// The tree as nested lists: every node, then its child list in braces.
// Checks the links on the way (prev, parent of a list head).
void tree_text(const htmlstream_node *first, const htmlstream_node *parent, std::string *out,
               int depth)
{
    ASSERT_LT(depth, 80) << "tree deeper than the nesting bound";
    const htmlstream_node *prev = nullptr;
    for (const htmlstream_node *n = first; n != nullptr; n = n->next) {
        ASSERT_EQ(n->prev, prev);
        if (prev == nullptr) {
            ASSERT_EQ(n->parent, parent);
        }
        *out += node_text(n);
        if (n->child != nullptr) {
            *out += "{";
            tree_text(n->child, n, out, depth + 1);
            *out += "}";
        }
        prev = n;
    }
}

std::string tree_of(const HTMLStream &stream)
{
    std::string out;
    tree_text(stream.root, nullptr, &out, 0);
    return out;
}

// Callbacks as they fire: the tag of each node.
struct Calls {
    std::vector<std::string> seen;
};

int record_call(HTMLStream *, htmlstream_node *node, void *data)
{
    static_cast<Calls *>(data)->seen.push_back(tag_text(node->tag));
    return 0;
}

int other_call(HTMLStream *, htmlstream_node *, void *data)
{
    static_cast<Calls *>(data)->seen.push_back("other");
    return 1;
}

// Feeds the blocks, then the end.
std::string parse(const std::vector<std::string> &blocks, Calls *calls = nullptr,
                  const std::vector<std::string> &names = {"a", "div", "b", "!doctype", "p"})
{
    HTMLStream stream;
    if (calls != nullptr)
        for (const std::string &name : names)
            stream.Callback(name.c_str(), record_call, calls);
    for (const std::string &block : blocks)
        stream.Add(block.data(), block.size());
    stream.Add(nullptr, 0);
    return tree_of(stream);
}

std::string parse_whole(const std::string &doc, Calls *calls = nullptr)
{
    return parse({doc}, calls);
}

} // namespace

TEST(htmlstream, TagParseTable)
{
    struct Case {
        std::string text;
        const char *tag;
    } cases[] = {
        {"<a href=\"x y\" b=c>", "a href=\"x y\" b=\"c\""},
        {"<A HREF=X>", "A HREF=\"X\""},
        // Single quotes are ordinary characters.
        {"<a href='x y'>", "a href=\"'x\""},
        // A word without a value is dropped; a bare word followed by
        // another word takes it as its value.
        {"<input disabled name=x>", "input disabled=\"name\""},
        {"<a href>", "a"},
        {"<a  b = c >", "a b=\"c\""},
        {"<a b==c>", "a b=\"c\""},
        {"<a=b>", "a"},
        {"< a>", "a"},
        {"<a b=\"\">", "a b=\"\""},
        {"<a b=\"x\"\"y\">", "a b=\"x\""},
        {"<a b=\"in>side\">", "a b=\"in>side\""},
        {"<a b=\"unterminated>", "a b=\"unterminated>\""},
        {"<a b=x\"y z\"w>", "a b=\"xy z\""},
        {"<!DOCTYPE html>", "!DOCTYPE"},
        {"<img src=a.png alt=\"an image\"/>", "img src=\"a.png\" alt=\"an image\""},
        {"<a\thref=x>", "a\thref"},
        {"<\"\" a b=c>", "a b=\"c\""},
        {"<>", "(null)"},
        {"<", "(null)"},
        {"", "(null)"},
        {"< >", "(null)"},
        {"<=\"\">", "(null)"},
    };
    for (const Case &c : cases) {
        htmlstream_tag *tag = htmlstream_tag_parse(c.text.data(), c.text.size());
        EXPECT_EQ(tag_text(tag), c.tag) << c.text;
        htmlstream_tag_free(tag);
    }
    EXPECT_EQ(htmlstream_tag_parse(nullptr, 5), nullptr);
    htmlstream_tag_free(nullptr);
}

TEST(htmlstream, ScannerTable)
{
    // Document fed whole; the tree.
    struct Case {
        const char *doc;
        const char *tree;
    } cases[] = {
        {"text", "\"text\""},
        {"<p>text", "<p>\"text\""},
        {"<p>text</p>", "<p>{\"text\"}"},
        {"<b>x</b>y", "<b>{\"x\"}\"y\""},
        // White space alone makes no node; texts run from after the tag.
        {"<p> \n\t<b>", "<p><b>"},
        {"<p> a </p>", "<p>{\" a \"}"},
        // A tag inside a comment is none; the comment is part of the text.
        {"a<!-- <b> -->b<i>", "\"a<!-- <b> -->b\"<i>"},
        {"<p>a<!--x-->b</p>", "<p>{\"a<!--x-->b\"}"},
        {"<!-- only -->", "\"<!-- only -->\""},
        // "->" inside a comment ends it.
        {"<!-- a -> <b>c", "\"<!-- a -> \"<b>\"c\""},
        {"<!---->x", "\"<!---->x\""},
        // A lone "<" flushes the text before it, itself dropped.
        {"a < b<i>", "\"a  b\"<i>"},
        {"a > b", "\"a > b\""},
        {"<>x", "<>\"x\""},
        {"<!DOCTYPE html><html>", "<!DOCTYPE><html>"},
        // "</>" closes the nearest open tag of any name.
        {"<a>x<b>y</>z", "<a>\"x\"<b>{\"y\"}\"z\""},
        // A closing name matches a longer name that begins with it.
        {"<abbr>x</a>y", "<abbr>{\"x\"}\"y\""},
        // "</a >" closes nothing.
        {"<a>x</a >y", "<a>\"xy\""},
        {"</a>x", "\"x\""},
        {"<A>x</a>", "<A>{\"x\"}"},
        {"<ul><li>x</li><li>y</li></ul>", "<ul>{<li>{\"x\"}<li>{\"y\"}}"},
        {"<a><a>x</a></a>", "<a>{<a>{\"x\"}}"},
        // A document ending in text keeps its last character; a "<" at the
        // end is dropped.
        {"<p>ab", "<p>\"ab\""},
        {"<p>ab<", "<p>\"ab\""},
        {"<p>ab<i", "<p>\"abi\""},
        {"<p>ab<i>", "<p>\"ab\"<i>"},
        {"x<!--", "\"x!--\""},
        {"x<!-- y", ""},
        // The start of the document counts from its first character.
        {"<<b>", "\"<\"<b>"},
        {"a<b c=\"d\">e", "\"a\"<b c=\"d\">\"e\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_whole(c.doc), c.tree) << c.doc;
}

TEST(htmlstream, SplitTagCommentAndLastBytes)
{
    // A tag split inside its attributes: one node and one callback, when
    // the second block arrives.
    {
        HTMLStream stream;
        Calls calls;
        stream.Callback("a", record_call, &calls);
        std::string one = "<p>x<a href=\"u v\" ti", two = "tle=t>y";
        stream.Add(one.data(), one.size());
        EXPECT_TRUE(calls.seen.empty());
        stream.Add(two.data(), two.size());
        ASSERT_EQ(calls.seen.size(), 1u);
        EXPECT_EQ(calls.seen[0], "a href=\"u v\" title=\"t\"");
        stream.Add(nullptr, 0);
        EXPECT_EQ(tree_of(stream), "<p>\"x\"<a href=\"u v\" title=\"t\">\"y\"");
    }
    // "<!--" split across blocks, and a "<" in the last 4 bytes.
    std::vector<std::vector<std::string>> splits = {
        {"a<", "!-- <b> -->b<i>"},
        {"a<!", "-- <b> -->b<i>"},
        {"a<!-", "- <b> -->b<i>"},
        {"a<!--", " <b> -->b<i>"},
        {"a<!-- <b> -", "->b<i>"},
    };
    for (const auto &blocks : splits)
        EXPECT_EQ(parse(blocks), "\"a<!-- <b> -->b\"<i>") << blocks[0];
    EXPECT_EQ(parse({"x</", ">y"}), "\"xy\"");
    EXPECT_EQ(parse({"<a>x</", "a >y"}), "<a>\"xy\"");
    EXPECT_EQ(parse({"<a>x<", "/a>y"}), "<a>{\"x\"}\"y\"");
    EXPECT_EQ(parse({"ab<", "c>d"}), "\"ab\"<c>\"d\"");
}

TEST(htmlstream, CallbacksInDocumentOrderFirstRegistrationWins)
{
    HTMLStream stream;
    Calls calls, others;
    EXPECT_EQ(stream.Callback("a", record_call, &calls), 1);
    EXPECT_EQ(stream.Callback("a", other_call, &others), 0);
    // Names are compared in any letter case.
    EXPECT_EQ(stream.Callback("A", other_call, &others), 0);
    EXPECT_EQ(stream.Callback("IMG", record_call, &calls), 1);

    std::string doc = "<A HREF=x>1<img src=i><a href=y>2</a><!-- <a href=z> --><b><a href=w>";
    stream.Add(doc.data(), doc.size());
    stream.Add(nullptr, 0);
    std::vector<std::string> expected = {"A HREF=\"x\"", "img src=\"i\"", "a href=\"y\"",
                                         "a href=\"w\""};
    EXPECT_EQ(calls.seen, expected);
    EXPECT_TRUE(others.seen.empty());
}

TEST(htmlstream, NestingLimitStopsClosingTagsWithOneWarningPerCall)
{
    // 70 nested elements, each closed: depth grows by one per level.
    std::string doc;
    for (int i = 0; i < 70; i++)
        doc += "<d>";
    doc += "x";
    for (int i = 0; i < 70; i++)
        doc += "</d>";
    int before = ring_lines_with("HTML nesting limit 64 reached");

    HTMLStream stream;
    stream.Add(doc.data(), doc.size());
    EXPECT_EQ(ring_lines_with("HTML nesting limit 64 reached"), before + 1);
    std::string more = "</d></d>";
    stream.Add(more.data(), more.size());
    EXPECT_EQ(ring_lines_with("HTML nesting limit 64 reached"), before + 2);
    stream.Add(nullptr, 0);

    // The tree is at most 66 levels deep.
    int depth = 0;
    for (htmlstream_node *n = stream.root; n != nullptr; depth++) {
        htmlstream_node *next = nullptr;
        for (htmlstream_node *m = n; m != nullptr; m = m->next)
            if (m->child != nullptr)
                next = m->child;
        n = next;
    }
    EXPECT_GE(depth, 60);
    EXPECT_LE(depth, 66);
}

TEST(htmlstream, EndTwiceAndAddAfterEnd)
{
    HTMLStream stream;
    stream.Add("<p>a", 4);
    stream.Add(nullptr, 0);
    stream.Add(nullptr, 0);
    stream.Add("<b>c", 4);
    stream.Add(nullptr, 0);
    EXPECT_EQ(tree_of(stream), "<p>\"a\"");
    EXPECT_EQ(stream.text->size, 0);
    htmlstream_free(nullptr);
    htmlstream_tree_free(nullptr);
}

TEST(htmlstream, NulBytesAndInvalidUtf8)
{
    std::string doc("<a b=\"\0x\">\xff\xfe\0tail<c\0d>", 23);
    for (size_t cut = 0; cut <= doc.size(); cut++)
        EXPECT_EQ(parse({doc.substr(0, cut), doc.substr(cut)}), parse_whole(doc)) << cut;
}

TEST(htmlstream, HostileShapesStayBounded)
{
    struct Case {
        const char *name;
        std::string doc;
    } cases[] = {
        {"nested", std::string(), },
        {"closing", std::string()},
        {"attributes", std::string()},
        {"quotes", "<a b=\"" + std::string(200000, 'q')},
    };
    for (int i = 0; i < 100000; i++) {
        cases[0].doc += "<a>";
        cases[1].doc += "</a>";
        cases[2].doc += " n" + std::to_string(i) + "=v";
    }
    for (int i = 0; i < 100000; i++)
        cases[0].doc += "</a>";
    cases[2].doc = "<t" + cases[2].doc + ">";

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HTMLStream stream;
        for (size_t at = 0; at < c.doc.size(); at += 8192) {
            size_t n = std::min<size_t>(8192, c.doc.size() - at);
            stream.Add(c.doc.data() + at, n);
        }
        stream.Add(nullptr, 0);
        if (std::string(c.name) == "attributes") {
            ASSERT_NE(stream.root, nullptr);
            ASSERT_NE(stream.root->tag, nullptr);
            int n = 0;
            for (htmlstream_attr *a = stream.root->tag->attr; a != nullptr; a = a->next)
                n++;
            EXPECT_EQ(n, 100000);
        }
        if (std::string(c.name) == "nested") {
            EXPECT_EQ(stream.nodes, 100000u);
        }
    }
}

TEST(htmlstream, NodeCapStopsTheDocument)
{
    std::string doc;
    for (int i = 0; i < HTMLSTREAM_NODES_MAX + 1000; i++)
        doc += "<p>";
    HTMLStream stream;
    Calls calls;
    stream.Callback("p", record_call, &calls);
    for (size_t at = 0; at < doc.size(); at += 8192)
        stream.Add(doc.data() + at, std::min<size_t>(8192, doc.size() - at));
    stream.Add(nullptr, 0);
    EXPECT_EQ(stream.nodes, (size_t)HTMLSTREAM_NODES_MAX);
    EXPECT_EQ(calls.seen.size(), (size_t)HTMLSTREAM_NODES_MAX);
    EXPECT_EQ(stream.capped, 1);
}

TEST(htmlstream, ByteCapBoundsMemoryAndIgnoresSplits)
{
    // 100 MB without "<" in 8 KiB blocks: the kept bytes never pass the cap.
    {
        HTMLStream stream;
        std::string block(8192, 'x');
        int most = 0;
        for (int i = 0; i < 100 * 128; i++) {
            stream.Add(block.data(), block.size());
            most = std::max(most, stream.text->capacity);
        }
        stream.Add(nullptr, 0);
        EXPECT_LE((size_t)most, (size_t)HTMLSTREAM_BYTES_MAX + FILEBUF_STEP);
        EXPECT_EQ(stream.received, (uint64_t)HTMLSTREAM_BYTES_MAX);
        ASSERT_NE(stream.root, nullptr);
        EXPECT_EQ(stream.root->text_length, (size_t)HTMLSTREAM_BYTES_MAX);
    }
    // The cap counts document bytes: whole and split end alike.
    std::string doc = "<p>" + std::string(HTMLSTREAM_BYTES_MAX - 8, 'y') + "<b>z<i>tail<a>";
    std::vector<std::string> blocks;
    for (size_t at = 0; at < doc.size(); at += 65536)
        blocks.push_back(doc.substr(at, 65536));
    Calls whole_calls, split_calls;
    std::string whole = parse({doc}, &whole_calls);
    EXPECT_EQ(parse(blocks, &split_calls), whole);
    EXPECT_EQ(split_calls.seen, whole_calls.seen);
    EXPECT_NE(whole.find("<b>\"z"), std::string::npos);
    EXPECT_EQ(whole.find("<i>"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Property: any split gives the tree and callbacks of the whole document.

namespace {

std::string generate(std::mt19937 &rng)
{
    static const char *names[] = {"a", "A", "div", "DIV", "b", "p", "abbr", "br", "Span", "x"};
    static const char *words[] = {"text", "x", "Hello", "a", "-", "=", "\"", "'", "=\"q\""};
    static const char *spaces[] = {" ", "\n", "\t", "  ", "\r\n"};
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    std::string doc;
    int pieces = 1 + pick(24);

    for (int i = 0; i < pieces; i++) {
        switch (pick(14)) {
        case 0:
        case 1: {
            std::string tag = std::string("<") + names[pick(10)];
            int attrs = pick(4);
            for (int k = 0; k < attrs; k++) {
                switch (pick(5)) {
                case 0: tag += " href=\"u v>w\""; break;
                case 1: tag += " id=x" + std::to_string(pick(9)); break;
                case 2: tag += " bare"; break;
                case 3: tag += "=\"\""; break;
                default: tag += " t='q r'"; break;
                }
            }
            doc += tag + (pick(6) == 0 ? "" : ">");
            break;
        }
        case 2: doc += std::string("</") + names[pick(10)] + (pick(4) == 0 ? " >" : ">"); break;
        case 3: doc += "</>"; break;
        case 4: doc += "<!--" + std::string(words[pick(9)]) + (pick(3) == 0 ? "" : "-->"); break;
        case 5: doc += "<!--"; break;
        case 6: doc += "->"; break;
        case 7: doc += "<"; break;
        case 8: doc += ">"; break;
        case 9: doc += spaces[pick(5)]; break;
        case 10: doc += "<!DOCTYPE html>"; break;
        default: doc += words[pick(9)]; break;
        }
    }
    return doc;
}

// Cut points for the blocks of one split; empty blocks allowed.
std::vector<std::string> split_at(const std::string &doc, std::vector<size_t> cuts)
{
    std::vector<std::string> blocks;
    size_t from = 0;
    for (size_t cut : cuts) {
        blocks.push_back(doc.substr(from, cut - from));
        from = cut;
    }
    blocks.push_back(doc.substr(from));
    return blocks;
}

std::string show_split(const std::vector<std::string> &blocks)
{
    std::string out;
    for (const std::string &b : blocks)
        out += "[" + b + "]";
    return out;
}

} // namespace

TEST(htmlstream, PropertyAnySplitGivesTheSameTree)
{
    const unsigned seed = 20261212;
    std::mt19937 rng(seed);
    int failures = 0;

    const int documents = 3000 / TEST_VOLUME_DIVISOR;

    for (int doc_index = 0; doc_index < documents && failures < 5; doc_index++) {
        std::string doc = generate(rng);
        Calls whole_calls;
        std::string whole = parse({doc}, &whole_calls);

        std::vector<std::vector<std::string>> splits;
        // Random cuts, repeated cut points giving empty blocks.
        for (int r = 0; r < 4; r++) {
            std::vector<size_t> cuts;
            int n = (int)(rng() % 6);
            for (int k = 0; k < n; k++)
                cuts.push_back(rng() % (doc.size() + 1));
            std::sort(cuts.begin(), cuts.end());
            splits.push_back(split_at(doc, cuts));
        }
        // 1-byte blocks, with empty blocks between them.
        std::vector<size_t> every, doubled;
        for (size_t k = 1; k < doc.size(); k++) {
            every.push_back(k);
            doubled.push_back(k);
            doubled.push_back(k);
        }
        splits.push_back(split_at(doc, every));
        splits.push_back(split_at(doc, doubled));
        // Two blocks, cut at every byte.
        for (size_t k = 0; k <= doc.size(); k++)
            splits.push_back(split_at(doc, {k}));

        for (const auto &blocks : splits) {
            Calls calls;
            std::string tree = parse(blocks, &calls);
            if (tree != whole || calls.seen != whole_calls.seen) {
                failures++;
                ADD_FAILURE() << "seed " << seed << " document #" << doc_index << ": [" << doc
                              << "]\nsplit: " << show_split(blocks) << "\nwhole: " << whole
                              << "\nsplit: " << tree;
                break;
            }
        }
    }
}
