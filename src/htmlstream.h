// HTMLStream: an incremental HTML tokenizer and tree builder with per-tag
// callbacks. A connection owns at most one (CONNECTION_T::htmlstream); the
// HTTP exchange feeds it block by block and signals the end with
// Add(nullptr, 0); the end of the request deletes it (htmlstream_free).
#pragma once

#include <cstddef>

class Filebuf;
class HTMLStream;
struct HASH_TABLE;

// One attribute of a tag; both texts owned.
struct htmlstream_attr {
    htmlstream_attr *next;
    char *name;
    char *value;
};

// A tag: its name as written and its attribute list; all owned.
struct htmlstream_tag {
    char *name;
    htmlstream_attr *attr;
};

// One node of the tree: a text node (text set) or a tag node (tag set).
struct htmlstream_node {
    htmlstream_node *parent;   // set only on the first node of a child list
    htmlstream_node *prev;
    htmlstream_node *next;
    htmlstream_node *child;
    int depth;
    char *text;
    htmlstream_tag *tag;
};

typedef int (*htmlstream_callback_t)(HTMLStream *stream, htmlstream_node *node, void *data);

class HTMLStream {
public:
    HTMLStream();
    ~HTMLStream();
    HTMLStream(const HTMLStream &) = delete;
    HTMLStream &operator=(const HTMLStream &) = delete;

    // 1 when registered, 0 when the name already has a function.
    int Callback(const char *name, htmlstream_callback_t function, void *data);
    // Feeds bytes; null and 0 signal the end of the document.
    void Add(const char *bytes, size_t length);

    HASH_TABLE *callbacks = nullptr;
    htmlstream_node *current = nullptr;
    size_t position = 0;
    int in_comment = 0;
    Filebuf *text = nullptr;
    htmlstream_node *root = nullptr;
};

htmlstream_tag *htmlstream_tag_parse(const char *text, size_t length);
void htmlstream_tag_free(htmlstream_tag *tag);
void htmlstream_tree_free(htmlstream_node *node);
// Deletes the stream; null does nothing.
void htmlstream_free(HTMLStream *stream);
