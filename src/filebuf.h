// Filebuf: the one growable byte buffer of the system, and STACK_T, the list
// of lines made from one.
//
// Bodies, pages, template files, program output and the text builders all
// travel in a Filebuf. Its layout (size, capacity, data, extra; no virtual
// functions) is shared with plug-ins, so the fields stay in this order and
// keep their types.
//
// The contents are bytes, not a string: they may hold zero bytes and carry no
// terminating zero. A caller that needs a string appends one zero byte with
// Add() and then calls Resize(size - 1) (the zero stays just past the
// contents) or Shorten() and takes the block over (setting data to null
// before the buffer is destroyed). Bytes a growth adds hold nothing defined
// until written; the byte just past the contents is zero after every
// Resize() (so after Add() and Read()) that leaves room for it.
//
// Created empty (all fields zero) by the constructor, on the stack, inside
// another record or with new; a zero-filled record is an empty buffer too.
// The destructor frees data and extra. A buffer returned by Dup() belongs to
// the caller, who deletes it. A Filebuf has no lock: it belongs to one
// thread at a time.
#pragma once

#include <cstddef>

struct CONNECTION_T;

// One line of a buffer. Made by Filebuf::to_stack(); the whole list is freed
// by stack_free(), which accepts any entry of it.
struct STACK_T {
    STACK_T *next;  // following line, null at the end
    STACK_T *prev;  // preceding line, null at the start
    char *line;     // owned zero-terminated copy, without its line feed
};

// Growth step of the block: capacities are multiples of this.
#define FILEBUF_STEP 65536

// Largest size a buffer can reach; growing past it is a broken invariant
// (callers bound network data well below it).
#define FILEBUF_MAX 2147483647

// Most characters Addf() appends in one call.
#define FILEBUF_ADDF_MAX 16383

class Filebuf {
public:
    int size;       // bytes in use
    int capacity;   // bytes allocated for data
    char *data;     // the block, owned; null while nothing is allocated
    void *extra;    // optional second block, owned (a page's MIME type text)

    Filebuf();
    ~Filebuf();

    Filebuf(const Filebuf &) = delete;
    Filebuf &operator=(const Filebuf &) = delete;

    // Appends count bytes. Growing past FILEBUF_MAX is fatal.
    void Add(const void *bytes, size_t count);
    // Appends the formatted text, cut at FILEBUF_ADDF_MAX characters.
    void Addf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Sets the size, reallocating in FILEBUF_STEP steps. A negative size is
    // fatal.
    void Resize(int n);
    // Replaces the bytes from start up to end (not included) by text. A span
    // outside the contents is fatal.
    void Replace(int start, int end, const char *text);
    // Removes the first n bytes; returns the new size. n beyond the size is
    // fatal.
    int Trim(int n);
    // Shrinks the block to exactly size bytes.
    void Shorten();
    // Drops this buffer's block and takes over other's contents (other is
    // left empty); with null, simply empties this buffer. extra is left
    // alone on both sides.
    void Swap(Filebuf *other);
    // An independent heap copy, owned by the caller.
    Filebuf *Dup();

    // Appends a whole file: bytes appended, or -1 when it cannot be opened.
    int Read(const char *path);
    // Writes the whole contents, continuing after short writes and
    // interrupted calls: the total written, or -1 when the first write
    // failed.
    int Save(int fd);
    // Writes the contents to a file (created 0644, truncated): the total
    // written, or -1.
    int Save(const char *path);

    // Splits the contents into lines; null for a buffer without a block.
    STACK_T *to_stack();

    // Content coding (compressing and decoding a buffer in place) belongs to
    // its own component and joins these as further members; it adds no
    // fields.

    // Defined in coding.cpp (see coding.h). gzip: 1 gzip, 0 deflate.
    // Result 1 done, 0 failed with the buffer unchanged.
    int Compress(int gzip);
    int Uncompress(int gzip);
    // Uncompress() with the caller's bound on the decoded size in place of
    // MAX_DECODED_SIZE.
    int Uncompress(int gzip, size_t limit);
    // Decodes the body by the Content-Encoding of the connection's
    // response: 1 decoded, 0 not (body unchanged). Encodes a plain body
    // for the client when its Accept-Encoding and the general section allow
    // it, setting the response's Content-Encoding: 1 encoded, 0 left plain.
    int Decode(CONNECTION_T *connection);
    int Encode(CONNECTION_T *connection);
};
