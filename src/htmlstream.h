// HTMLStream: an incremental HTML tokenizer and tree builder with per-tag
// callbacks. A connection owns at most one (CONNECTION_T::htmlstream); the
// HTTP exchange feeds it block by block and signals the end with
// Add(nullptr, 0); the end of the request deletes it (htmlstream_free).
//
// The stream keeps only the bytes from the last tag boundary on (nodes own
// copies of their texts) and scans every byte once, so its time is linear
// in the document and its memory bounded: after HTMLSTREAM_BYTES_MAX bytes
// given to Add() or HTMLSTREAM_NODES_MAX nodes the rest of the document is
// ignored. It has no lock: it belongs to the thread that owns its
// connection.
#pragma once

#include <cstddef>
#include <cstdint>

// Most document bytes taken (counted on the bytes given to Add) and most
// nodes made; past either the rest of the document is ignored.
#define HTMLSTREAM_BYTES_MAX (8u * 1024 * 1024)
#define HTMLSTREAM_NODES_MAX 200000
// Most nodes a closing tag looks at for the tag it closes, and the
// recorded depth past which closing tags stop taking effect.
#define HTMLSTREAM_CLOSE_WALK_MAX 1024
#define HTMLSTREAM_NESTING_MAX 64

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
    // Added by the stream: whether a closing tag has closed this tag node
    // (it is then no longer a candidate for closing tags), and the length
    // and allocated room of text (merged texts grow in doubling steps).
    int closed;
    size_t text_length;
    size_t text_room;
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
    size_t position = 0;     // document index of the last tag boundary
    int in_comment = 0;
    Filebuf *text = nullptr; // the document bytes from position on
    htmlstream_node *root = nullptr;

    // Added state of the one-pass scanner.
    size_t offset = 0;       // document index of text->data[0]
    size_t scan = 0;         // document index of the next byte to scan
    uint64_t received = 0;   // bytes given to Add, for the byte cap
    size_t nodes = 0;        // nodes made, for the node cap
    int capped = 0;          // 1 once a cap was reached
    int stopped = 0;         // 1 after the node cap: nothing more is done
    int ended = 0;           // 1 after the end signal
    int warned = 0;          // nesting warning logged in this Add call

private:
    void scan_bytes(int end);
    void flush_text(size_t index, size_t through);
    void tag_end(size_t index);
    void close_tag(const char *name, size_t length);
    void link(htmlstream_node *node);
    void fire(htmlstream_node *node);
    void trim();
};

htmlstream_tag *htmlstream_tag_parse(const char *text, size_t length);
void htmlstream_tag_free(htmlstream_tag *tag);
void htmlstream_tree_free(htmlstream_node *node);
// Deletes the stream; null does nothing.
void htmlstream_free(HTMLStream *stream);
