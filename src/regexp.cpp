#include "regexp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "filebuf.h"
#include "log.h"
#include "mem.h"

// Match data of one thread, with room for REGEXP_SUB_MAX captured strings,
// and the match context carrying the match bounds. Made on the thread's
// first match, freed when the thread ends; only its own thread touches
// them, so they need no lock.
class RegexpThreadData {
public:
    pcre2_match_data *match_data = nullptr;
    pcre2_match_context *match_context = nullptr;

    ~RegexpThreadData()
    {
        if (match_data)
            pcre2_match_data_free(match_data);
        if (match_context)
            pcre2_match_context_free(match_context);
    }
};

static thread_local RegexpThreadData regexp_thread_data;

static pcre2_match_data *reg_match_data()
{
    RegexpThreadData &td = regexp_thread_data;
    if (!td.match_data) {
        td.match_data = pcre2_match_data_create(REGEXP_SUB_MAX, nullptr);
        if (!td.match_data)
            FATAL_ALLOC(REGEXP_SUB_MAX * 2 * sizeof(PCRE2_SIZE));
    }
    return td.match_data;
}

// The thread's match context with REGEXP_MATCH_LIMIT and
// REGEXP_DEPTH_LIMIT set.
static pcre2_match_context *reg_match_context()
{
    RegexpThreadData &td = regexp_thread_data;
    if (!td.match_context) {
        td.match_context = pcre2_match_context_create(nullptr);
        if (!td.match_context)
            FATAL_ALLOC(sizeof(void *));
        pcre2_set_match_limit(td.match_context, REGEXP_MATCH_LIMIT);
        pcre2_set_depth_limit(td.match_context, REGEXP_DEPTH_LIMIT);
    }
    return td.match_context;
}

// Compiles with the given PCRE2 options and adds JIT code when the library
// can; null when the pattern does not compile.
static pcre2_code *reg_code_compile(const char *pattern, uint32_t options)
{
    int error;
    PCRE2_SIZE offset;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern),
                                     PCRE2_ZERO_TERMINATED, options, &error,
                                     &offset, nullptr);
    if (!code)
        return nullptr;
    // Without JIT (not built in, or no executable memory) the interpreter
    // runs the same pattern.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
}

// The same for a pattern that may be missing; a failure is logged.
static pcre2_code *reg_code_compile_logged(const char *pattern, uint32_t options)
{
    pcre2_code *code = pattern ? reg_code_compile(pattern, options) : nullptr;
    if (!code)
        putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern ? pattern : "");
    return code;
}

// One match of length bytes of subject from its first byte, within the
// match bounds (a match that reaches one gives a negative result, as no
// match does). A JIT match that runs out of its stack is run again by the
// interpreter, so the result never depends on whether JIT code exists.
static int reg_code_match(const pcre2_code *code, const char *subject,
                          size_t length, pcre2_match_data *md)
{
    PCRE2_SPTR s = reinterpret_cast<PCRE2_SPTR>(subject);
    pcre2_match_context *context = reg_match_context();
    int rc = pcre2_match(code, s, length, 0, 0, md, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code, s, length, 0, PCRE2_NO_JIT, md, context);
    return rc;
}

regexp_t *reg_compile(const char *pattern, int flags)
{
    regexp_t *regex = static_cast<regexp_t *>(xmalloc(sizeof(regexp_t)));
    if (!regex)
        FATAL_ALLOC(sizeof(regexp_t));

    uint32_t options = (flags & REGEXP_ICASE) ? PCRE2_CASELESS : 0;
    regex->code = reg_code_compile_logged(pattern, options);
    if (!regex->code) {
        free(regex);
        return nullptr;
    }
    return regex;
}

int reg_exec(regexp_t *regex, const char *text)
{
    if (!regex || !text)
        return 1;
    return reg_exec_length(regex, text, strlen(text));
}

int reg_exec_length(regexp_t *regex, const char *text, size_t length)
{
    if (!regex || !text)
        return 1;
    int rc = reg_code_match(regex->code, text, length, reg_match_data());
    // 0 means a match for which the match data had too few pairs: still a
    // match.
    return rc >= 0 ? 0 : 1;
}

void reg_free(regexp_t *regex)
{
    if (!regex)
        FATAL_ASSERT();
    pcre2_code_free(regex->code);
    free(regex);
}

regex_sub_t *reg_sub_compile(const char *expression, int options)
{
    regex_sub_t *sub = static_cast<regex_sub_t *>(xmalloc(sizeof(regex_sub_t)));
    if (!sub)
        FATAL_ALLOC(sizeof(regex_sub_t));

    uint32_t pcre = 0;
    if (options & REGEXP_SUB_CASELESS)
        pcre |= PCRE2_CASELESS;
    if (options & REGEXP_SUB_MULTILINE)
        pcre |= PCRE2_MULTILINE;
    if (options & REGEXP_SUB_DOTALL)
        pcre |= PCRE2_DOTALL;
    if (options & REGEXP_SUB_EXTENDED)
        pcre |= PCRE2_EXTENDED;
    if (options & REGEXP_SUB_UNGREEDY)
        pcre |= PCRE2_UNGREEDY;

    sub->code = reg_code_compile_logged(expression, pcre);
    sub->study = nullptr;
    if (!sub->code) {
        free(sub);
        return nullptr;
    }
    return sub;
}

// reg_sub_exec() over length bytes of text, which need not be
// zero-terminated.
static regmatch_sub_t *reg_sub_exec_length(regex_sub_t *sub, const char *text,
                                           size_t length)
{
    pcre2_match_data *md = reg_match_data();
    int rc = reg_code_match(sub->code, text, length, md);
    // 0: more strings captured than the match data holds.
    if (rc <= 0)
        return nullptr;

    PCRE2_UCHAR **list;
    if (pcre2_substring_list_get(md, &list, nullptr) != 0)
        FATAL_ALLOC((rc + 1) * sizeof(char *));

    regmatch_sub_t *match = static_cast<regmatch_sub_t *>(xmalloc(sizeof(regmatch_sub_t)));
    if (!match)
        FATAL_ALLOC(sizeof(regmatch_sub_t));
    PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(md);
    match->start = static_cast<int>(ovector[0]);
    match->end = static_cast<int>(ovector[1]);
    match->groups = rc;
    match->substrings = reinterpret_cast<char **>(list);
    return match;
}

regmatch_sub_t *reg_sub_exec(regex_sub_t *sub, const char *text)
{
    if (!sub || !text)
        return nullptr;
    return reg_sub_exec_length(sub, text, strlen(text));
}

// The captured string number n of match, or null when it has fewer.
static const char *reg_sub_group(const regmatch_sub_t *match, int n)
{
    if (n >= match->groups)
        return nullptr;
    return match->substrings[n];
}

static char reg_sub_escape(char c)
{
    switch (c) {
    case 'a': return '\a';
    case 'e': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
    }
}

char *reg_sub_parse(regmatch_sub_t *match, const char *template_text,
                    VARIABLES &variables)
{
    Filebuf text;
    if (template_text)
        text.Add(template_text, strlen(template_text));
    // Values inserted here take part in the "$" and backslash step below.
    variables_parse(variables, &text);

    Filebuf out;
    const char *p = text.data;
    const char *end = p + (p ? text.size : 0);
    while (p < end) {
        const char *run = p;
        while (p < end && *p != '$' && *p != '\\')
            p++;
        if (p > run)
            out.Add(run, p - run);
        if (p == end)
            break;

        char c = *p++;
        if (p == end) {
            // A trailing "$" stays; a trailing backslash is dropped.
            if (c == '$')
                out.Add("$", 1);
            break;
        }
        unsigned char next = static_cast<unsigned char>(*p++);
        if (c == '\\') {
            char e = reg_sub_escape(static_cast<char>(next));
            out.Add(&e, 1);
        } else if (next == '$') {
            out.Add("$", 1);
        } else if (next >= 0x30 && next <= 0x7f && match) {
            const char *group = reg_sub_group(match, next - 0x30);
            if (group)
                out.Add(group, strlen(group));
        }
    }

    char *result = static_cast<char *>(xmalloc(out.size + 1));
    if (!result)
        FATAL_ALLOC(out.size + 1);
    if (out.size > 0)
        memcpy(result, out.data, out.size);
    return result;
}

int reg_replace(Filebuf *buffer, regex_sub_t *sub, const char *template_text,
                VARIABLES &variables)
{
    if (!buffer || !sub)
        return 0;

    // The searched text ends at the first zero byte or at the size; the
    // block carries no terminating zero of its own. A buffer without a
    // block is the empty text.
    const char *data = buffer->data ? buffer->data : "";
    size_t size = buffer->data ? static_cast<size_t>(buffer->size) : 0;
    size_t length = strnlen(data, size);

    Filebuf out;
    int count = 0;
    size_t pos = 0;
    for (;;) {
        regmatch_sub_t *match = reg_sub_exec_length(sub, data + pos, length - pos);
        if (!match)
            break;
        size_t start = pos + match->start;
        size_t stop = pos + match->end;
        match->start = static_cast<int>(start);
        match->end = static_cast<int>(stop);

        out.Add(data + pos, start - pos);
        if (template_text) {
            char *text = reg_sub_parse(match, template_text, variables);
            if (!text)
                FATAL_ASSERT();
            out.Add(text, strlen(text));
            free(text);
        }
        reg_sub_match_free(match);
        count++;

        pos = stop;
        if (start == stop) {
            // An empty match would be found again at the same place: copy
            // one byte and search on after it. At the end, the walk is done.
            if (pos >= length)
                break;
            out.Add(data + pos, 1);
            pos++;
        }
    }
    if (count == 0)
        return 0;

    // The rest of the text, then whatever followed a zero byte, unchanged.
    out.Add(data + pos, size - pos);
    buffer->Swap(&out);
    return count;
}

void reg_sub_match_free(regmatch_sub_t *match)
{
    if (!match)
        return;
    pcre2_substring_list_free(static_cast<PCRE2_SPTR *>(static_cast<void *>(match->substrings)));
    free(match);
}

void reg_sub_free(regex_sub_t *sub)
{
    if (!sub)
        return;
    pcre2_code_free(sub->code);
    free(sub->study);
    free(sub);
}

int pcre_options(const char *letters)
{
    int options = 0;
    for (const char *p = letters ? letters : ""; *p; p++) {
        switch (tolower(static_cast<unsigned char>(*p))) {
        case 'i': options |= REGEXP_SUB_CASELESS; break;
        case 'm': options |= REGEXP_SUB_MULTILINE; break;
        case 's': options |= REGEXP_SUB_DOTALL; break;
        case 'x': options |= REGEXP_SUB_EXTENDED; break;
        case 'u': options |= REGEXP_SUB_UNGREEDY; break;
        default: break;
        }
    }
    return options;
}

int string_replace(Filebuf *buffer, const char *find, const char *replacement)
{
    if (!buffer || !buffer->data || buffer->size <= 0 || !find || !*find)
        return 0;

    const char *data = buffer->data;
    size_t size = static_cast<size_t>(buffer->size);
    size_t length = strnlen(data, size);
    size_t flen = strlen(find);
    size_t rlen = replacement ? strlen(replacement) : 0;

    Filebuf out;
    bool found = false;
    size_t pos = 0;
    for (;;) {
        const char *hit = static_cast<const char *>(
            memmem(data + pos, length - pos, find, flen));
        if (!hit)
            break;
        size_t at = hit - data;
        out.Add(data + pos, at - pos);
        if (rlen)
            out.Add(replacement, rlen);
        pos = at + flen;
        found = true;
    }
    if (!found)
        return 0;
    out.Add(data + pos, size - pos);
    buffer->Swap(&out);
    return 0;
}
