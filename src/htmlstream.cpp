// HTMLStream (see htmlstream.h).
//
// The scanner walks the document once, byte by byte, remembering where it
// stopped (scan) and whether it is inside a comment, so a tag or comment
// split across blocks is finished when the rest arrives. Only the bytes
// from the last tag boundary (position) on are kept; every index here is a
// document index, and offset maps it into the kept bytes. A "<" within the
// last 4 bytes of what has arrived waits for more bytes, since it may
// begin "<!--".
//
// Nodes, tags and attributes are made here with the x-wrappers (a refusal
// is fatal) and freed by htmlstream_tree_free() and htmlstream_tag_free(),
// called by the destructor. The callback table and its records belong to
// the stream and go with it.
#include "htmlstream.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filebuf.h"
#include "hash.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

#define HTMLSTREAM_CALLBACK_BUCKETS 16

// What a registration stores under its tag name (freed by hash_destroy).
struct htmlstream_callback {
    htmlstream_callback_t function;
    void *data;
};

static void *htmlstream_alloc(size_t size)
{
    void *block = calloc(1, size);

    if (block == nullptr)
        FATAL_ALLOC(size);
    return block;
}

// The tag name in lower case, the key of the callback table.
static std::string htmlstream_key(const char *name)
{
    std::string key = name;

    for (char &c : key)
        c = (char)tolower((unsigned char)c);
    return key;
}

HTMLStream::HTMLStream() : text(new Filebuf()) {}

HTMLStream::~HTMLStream()
{
    if (callbacks != nullptr)
        hash_destroy(callbacks);
    htmlstream_tree_free(root);
    delete text;
}

int HTMLStream::Callback(const char *name, htmlstream_callback_t function, void *data)
{
    if (name == nullptr)
        return 0;
    std::string key = htmlstream_key(name);

    if (callbacks != nullptr && hash_search(callbacks, key.c_str()) != nullptr)
        return 0;
    if (callbacks == nullptr)
        callbacks = hash_create(HTMLSTREAM_CALLBACK_BUCKETS);

    htmlstream_callback *record =
        static_cast<htmlstream_callback *>(htmlstream_alloc(sizeof(htmlstream_callback)));
    record->function = function;
    record->data = data;
    hash_insert(callbacks, key.c_str(), record);
    return 1;
}

// Calls the function registered for the new tag node's name, if any.
void HTMLStream::fire(htmlstream_node *node)
{
    if (callbacks == nullptr || node->tag == nullptr)
        return;
    HASH_ENTRY *entry = hash_search(callbacks, htmlstream_key(node->tag->name).c_str());
    if (entry == nullptr)
        return;
    htmlstream_callback *record = static_cast<htmlstream_callback *>(entry->value);
    (void) record->function(this, node, record->data);
}

// Links a new node after the current one and makes it current; past the
// node cap the rest of the document is ignored.
void HTMLStream::link(htmlstream_node *node)
{
    if (current == nullptr) {
        root = node;
    } else {
        current->next = node;
        node->prev = current;
    }
    current = node;
    nodes++;
    fire(node);

    if (nodes >= HTMLSTREAM_NODES_MAX && !stopped) {
        stopped = 1;
        capped = 1;
        putlog(LOG_DEBUG, "htmlstream: %d nodes made, rest of the document ignored",
               HTMLSTREAM_NODES_MAX);
    }
}

// Appends length bytes to a text node, growing its room in doubling steps.
static void htmlstream_text_append(htmlstream_node *node, const char *bytes, size_t length)
{
    if (node->text_length + length + 1 > node->text_room) {
        size_t room = node->text_room < 64 ? 64 : node->text_room;
        while (room < node->text_length + length + 1)
            room *= 2;
        char *grown = static_cast<char *>(realloc(node->text, room));
        if (grown == nullptr)
            FATAL_ALLOC(room);
        node->text = grown;
        node->text_room = room;
    }
    memcpy(node->text + node->text_length, bytes, length);
    node->text_length += length;
    node->text[node->text_length] = '\0';
}

// Takes the text from after the position (from the start while the
// position is still 0) up to index (not included), unless it is only
// white space; the position becomes moveto.
void HTMLStream::flush_text(size_t index, size_t moveto)
{
    size_t start = position == 0 ? 0 : position + 1;

    position = moveto;
    if (start >= index)
        return;

    const char *bytes = text->data + (start - offset);
    size_t length = index - start;
    if (isempty(bytes, length))
        return;

    if (current != nullptr && current->text != nullptr) {
        htmlstream_text_append(current, bytes, length);
        return;
    }
    htmlstream_node *node = static_cast<htmlstream_node *>(htmlstream_alloc(sizeof(htmlstream_node)));
    htmlstream_text_append(node, bytes, length);
    link(node);
}

// Whether the tag's name begins with the closing name (length characters),
// in any letter case.
static int htmlstream_name_match(const char *tag, const char *name, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (tag[i] == '\0')
            return 0;
        if (tolower((unsigned char)tag[i]) != tolower((unsigned char)name[i]))
            return 0;
    }
    return 1;
}

// A closing tag: finds the nearest open tag node of that name among the
// last HTMLSTREAM_CLOSE_WALK_MAX nodes of the current list and moves the
// nodes after it into its child list; it becomes the current node.
void HTMLStream::close_tag(const char *name, size_t length)
{
    htmlstream_node *node = current, *match = nullptr;
    int depth = 0;

    for (int looked = 0; node != nullptr && looked < HTMLSTREAM_CLOSE_WALK_MAX; looked++) {
        if (node->depth > depth)
            depth = node->depth;
        if (depth > HTMLSTREAM_NESTING_MAX) {
            if (!warned)
                putlog(LOG_WARNING, "HTML nesting limit %d reached", HTMLSTREAM_NESTING_MAX);
            warned = 1;
            return;
        }
        if (node->tag != nullptr && !node->closed &&
            htmlstream_name_match(node->tag->name, name, length)) {
            match = node;
            break;
        }
        node = node->prev;
    }
    if (match == nullptr)
        return;

    match->closed = 1;
    if (match->next == nullptr)
        return;
    match->child = match->next;
    match->child->prev = nullptr;
    match->child->parent = match;
    match->next = nullptr;
    match->depth = depth + 1;
    current = match;
}

// The ">" at index ends the tag that begins at the position.
void HTMLStream::tag_end(size_t index)
{
    const char *tag = text->data + (position - offset);
    size_t length = index - position + 1;

    position = index;
    if (length > 2 && tag[1] == '/') {
        close_tag(tag + 2, length - 3);
        return;
    }
    htmlstream_node *node = static_cast<htmlstream_node *>(htmlstream_alloc(sizeof(htmlstream_node)));
    node->tag = htmlstream_tag_parse(tag, length);
    link(node);
}

// Scans from the stored index to the end of what has arrived; end is 1
// once the end of the document was signalled.
void HTMLStream::scan_bytes(int end)
{
    size_t size = offset + (size_t)text->size;
    size_t i = scan;

    while (i < size && !stopped) {
        const char *at = text->data + (i - offset);

        if (in_comment) {
            const char *gt = static_cast<const char *>(memchr(at, '>', size - i));
            if (gt == nullptr) {
                i = size;
                break;
            }
            i += gt - at;
            if (text->data[i - 1 - offset] == '-')
                in_comment = 0;
            i++;
            continue;
        }

        const char *stop = at, *last = text->data + (size - offset);
        while (stop < last && *stop != '<' && *stop != '>')
            stop++;
        i += stop - at;
        if (i >= size)
            break;

        if (*stop == '>') {
            if (text->data[position - offset] == '<')
                tag_end(i);
            i++;
            continue;
        }
        if (!end && i + 4 >= size)
            break;
        if (!end && memcmp(stop, "<!--", 4) == 0) {
            in_comment = 1;
            i++;
            continue;
        }
        flush_text(i, i);
        i++;
    }
    scan = i;

    if (end && !in_comment && !stopped)
        flush_text(size, position);
}

// Drops the bytes before the position: nothing reads them again.
void HTMLStream::trim()
{
    size_t drop = position - offset;

    if (drop == 0)
        return;
    text->Trim((int)drop);
    offset = position;
}

void HTMLStream::Add(const char *bytes, size_t length)
{
    if (ended)
        return;
    warned = 0;

    if (bytes == nullptr) {
        ended = 1;
        scan_bytes(1);
        text->Swap(nullptr);
        offset = position = scan = 0;
        return;
    }
    if (stopped)
        return;

    size_t take = length;
    if (received + take > HTMLSTREAM_BYTES_MAX) {
        take = (size_t)(HTMLSTREAM_BYTES_MAX - received);
        if (!capped)
            putlog(LOG_DEBUG, "htmlstream: %u document bytes taken, rest of the document ignored",
                   HTMLSTREAM_BYTES_MAX);
        capped = 1;
    }
    if (take == 0)
        return;
    received += take;
    text->Add(bytes, take);
    scan_bytes(0);
    trim();
}

// Ends the token being read: the first one is the tag name, then names and
// values alternate; a completed pair is appended to the attribute list.
struct htmlstream_tag_reader {
    htmlstream_tag *tag;
    htmlstream_attr **tail;
    char *pending;        // an attribute name waiting for its value
    std::string token;
    bool active;          // a token is being read
    bool quoted;

    void end()
    {
        if (!active)
            return;
        active = false;
        // An empty quoted text can be a value but never the tag name.
        if (tag->name == nullptr && token.empty())
            return;
        char *copy = s_strndup(token.data(), token.size());
        token.clear();
        if (tag->name == nullptr) {
            tag->name = copy;
        } else if (pending == nullptr) {
            pending = copy;
        } else {
            htmlstream_attr *attr =
                static_cast<htmlstream_attr *>(htmlstream_alloc(sizeof(htmlstream_attr)));
            attr->name = pending;
            attr->value = copy;
            *tail = attr;
            tail = &attr->next;
            pending = nullptr;
        }
    }
};

htmlstream_tag *htmlstream_tag_parse(const char *text, size_t length)
{
    if (text == nullptr || length <= 1)
        return nullptr;

    htmlstream_tag_reader reader;
    reader.tag = static_cast<htmlstream_tag *>(htmlstream_alloc(sizeof(htmlstream_tag)));
    reader.tail = &reader.tag->attr;
    reader.pending = nullptr;
    reader.active = false;
    reader.quoted = false;

    for (size_t i = 1; i < length; i++) {
        char c = text[i];

        if (c == '"') {
            if (reader.quoted) {
                reader.quoted = false;
                reader.end();
            } else {
                reader.quoted = true;
                reader.active = true;
            }
        } else if (!reader.quoted && (c == ' ' || c == '=' || c == '>')) {
            reader.end();
        } else {
            reader.token += c;
            reader.active = true;
        }
    }
    reader.end();
    free(reader.pending);

    if (reader.tag->name == nullptr) {
        htmlstream_tag_free(reader.tag);
        return nullptr;
    }
    return reader.tag;
}

void htmlstream_tag_free(htmlstream_tag *tag)
{
    if (tag == nullptr)
        return;
    htmlstream_attr *attr = tag->attr;
    while (attr != nullptr) {
        htmlstream_attr *next = attr->next;
        free(attr->name);
        free(attr->value);
        free(attr);
        attr = next;
    }
    free(tag->name);
    free(tag);
}

// Frees the list and every child list without recursion: child lists wait
// on a stack of list heads.
void htmlstream_tree_free(htmlstream_node *node)
{
    std::vector<htmlstream_node *> lists;

    if (node != nullptr)
        lists.push_back(node);
    while (!lists.empty()) {
        htmlstream_node *at = lists.back();
        lists.pop_back();
        while (at != nullptr) {
            htmlstream_node *next = at->next;
            if (at->child != nullptr)
                lists.push_back(at->child);
            free(at->text);
            htmlstream_tag_free(at->tag);
            free(at);
            at = next;
        }
    }
}

void htmlstream_free(HTMLStream *stream)
{
    delete stream;
}
