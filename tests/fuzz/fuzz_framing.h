// The framing decision of the header parsers, checked by the request and
// response fuzz targets: the verdict the record gives (refuse, chunked,
// length N, until the close) must be one that RFC 9112 allows for the
// field lines of the block, and the header writer must give the message
// one framing at most, the one of the verdict.
#pragma once

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filebuf.h"
#include "header.h"
#include "headerio.h"

enum fuzz_verdict {
    FUZZ_REFUSE,
    FUZZ_CHUNKED,
    FUZZ_LENGTH,
    FUZZ_CLOSE,
};

static inline int fuzz_verdict_of(const HEADER *h)
{
    if (h == nullptr)
        return FUZZ_REFUSE;
    if (h->chunked)
        return FUZZ_CHUNKED;
    if (h->flags & HEADER_LENGTH)
        return FUZZ_LENGTH;
    return FUZZ_CLOSE;
}

// The framing fields of a block, read by the field-line grammar: a token,
// a colon (blanks before it only where trim allows), a value without
// control bytes but tab. Lines are cut as the parser cuts them.
struct fuzz_fields {
    int codings = 0;                 // Transfer-Encoding lines
    bool last_chunked = false;       // the last coding of the last such line is chunked
    std::vector<std::string> lengths; // Content-Length values, trimmed
};

static inline std::string fuzz_trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

static inline bool fuzz_token(const std::string &s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!(isalnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr)))
            return false;
    return true;
}

static inline fuzz_fields fuzz_fields_of(const char *text, bool trim)
{
    fuzz_fields f;
    std::string block(text, header_length(text, HEADER_NO_LIMIT));

    if (trim) {
        // Folded lines are joined to the line before them.
        for (size_t i = 0; i + 1 < block.size(); i++)
            if (block[i] == '\n' && (block[i + 1] == ' ' || block[i + 1] == '\t')) {
                block[i] = ' ';
                if (i > 0 && block[i - 1] == '\r')
                    block[i - 1] = ' ';
            }
    }
    size_t p = block.find('\n');
    while (p != std::string::npos && p + 1 < block.size()) {
        size_t start = p + 1, feed = block.find('\n', start);
        if (feed == std::string::npos || block[start] == '\r' || block[start] == '\n')
            break;
        p = feed;
        size_t n = feed - start;
        if (n > 0 && block[feed - 1] == '\r')
            n--;
        std::string line = block.substr(start, n > HEADER_LINE_MAX ? HEADER_LINE_MAX : n);
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        if (trim)
            name = name.substr(0, name.find_last_not_of(" \t") + 1);
        bool control = false;
        for (unsigned char c : value)
            control = control || (c < 0x20 && c != '\t') || c == 0x7f;
        if (!fuzz_token(name) || control || value.empty())
            continue;
        if (strcasecmp(name.c_str(), "Content-Length") == 0)
            f.lengths.push_back(fuzz_trim(value));
        if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            std::string last = value.substr(value.rfind(',') == std::string::npos
                                                ? 0 : value.rfind(',') + 1);
            f.codings++;
            f.last_chunked = strcasecmp(fuzz_trim(last).c_str(), "chunked") == 0;
        }
    }
    return f;
}

// The verdict is one RFC 9112 allows: chunked only when the last coding
// is chunked, a length only without any coding and with that length in
// every length line, the close for a request only without either.
static inline void fuzz_verdict_check(const HEADER *h, const char *text, bool request)
{
    int verdict = fuzz_verdict_of(h);
    if (verdict == FUZZ_REFUSE)
        return;
    fuzz_fields f = fuzz_fields_of(text, !request);
    switch (verdict) {
    case FUZZ_CHUNKED:
        if (f.codings == 0 || !f.last_chunked || (request && f.codings != 1))
            abort();
        break;
    case FUZZ_LENGTH:
        if (f.codings != 0 || f.lengths.empty())
            abort();
        for (const std::string &v : f.lengths)
            if (strtoull(v.c_str(), nullptr, 10) != h->content_length)
                abort();
        break;
    default:
        if (request && (f.codings != 0 || !f.lengths.empty()))
            abort();
        if (!request && f.codings == 0 && !f.lengths.empty())
            abort();
        break;
    }
    if ((h->flags & HEADER_TWO_FRAMINGS) && (verdict == FUZZ_LENGTH || f.lengths.empty()))
        abort();
}

// What the writer emits in form: at most one framing line, and the one of
// the verdict (a response read until the close may carry the codings it
// came with, no length).
static inline void fuzz_written_check(HEADER *h, int form)
{
    Filebuf out;
    header_send_filebuf(&out, h, nullptr, form);
    std::string text(out.data != nullptr ? out.data : "", (size_t) out.size);
    int lengths = 0, codings = 0;
    bool chunked = false, last_chunked = false;

    for (size_t p = 0; p < text.size();) {
        size_t feed = text.find("\r\n", p);
        if (feed == std::string::npos)
            break;
        std::string line = text.substr(p, feed - p);
        p = feed + 2;
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
            lengths++;
        if (strncasecmp(line.c_str(), "Transfer-Encoding:", 18) == 0) {
            codings++;
            chunked = strcasecmp(line.c_str(), "Transfer-Encoding: chunked") == 0;
            size_t comma = line.rfind(',');
            std::string last = line.substr(comma == std::string::npos ? 18 : comma + 1);
            last_chunked = strcasecmp(fuzz_trim(last).c_str(), "chunked") == 0;
        }
    }
    if (lengths > 1 || (lengths == 1 && codings > 0))
        abort();
    switch (fuzz_verdict_of(h)) {
    case FUZZ_CHUNKED:
        if (!chunked || codings != 1 || lengths != 0)
            abort();
        break;
    case FUZZ_LENGTH:
        if (lengths != 1 || codings != 0)
            abort();
        break;
    default:
        if (lengths != 0 || last_chunked)
            abort();
        break;
    }
}
