#include "variables.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "filebuf.h"
#include "mem.h"
#include "misc.h"

std::pair<std::string, std::string> &VariableMap::slot_next()
{
    assert(deferred <= slots.size());
    if (deferred == slots.size())
        slots.emplace_back();
    return slots[deferred++];
}

void VariableMap::defer(std::string_view name, std::string_view value)
{
    std::pair<std::string, std::string> &slot = slot_next();

    slot.first.assign(name);
    slot.second.assign(value);
}

void VariableMap::defer_field(std::string_view prefix, std::string_view field, size_t field_max,
                              std::string_view value)
{
    std::pair<std::string, std::string> &slot = slot_next();
    std::string &name = slot.first;
    size_t length = field.size() < field_max ? field.size() : field_max;

    // As tolower() in the "C" locale the process keeps: A-Z only.
    name.resize(prefix.size() + length + 2);
    char *out = name.data();
    memcpy(out, prefix.data(), prefix.size());
    out += prefix.size();
    *out++ = '[';
    for (size_t i = 0; i < length; i++) {
        char c = field[i];
        *out++ = c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
    }
    *out = ']';
    slot.second.assign(value);
}

void VariableMap::apply()
{
    for (size_t i = 0; i < deferred; i++)
        entries[slots[i].first] = slots[i].second;
    deferred = 0;
}

void VariableMap::clear()
{
    entries.clear();
    deferred = 0;
}

// Appends the value of the variable name (length bytes at name) to out; a
// name the map does not hold is added to it with an empty value. The value
// goes through Addf, so it is cut at FILEBUF_ADDF_MAX characters and never
// read as a format.
static void variables_insert(VARIABLES &variables, const char *name,
                             size_t length, Filebuf *out)
{
    std::string &value = variables[std::string(name, length)];
    if (value.empty())
        return;
    out->Addf("%s", value.c_str());
}

// As variables_insert, but the value (cut as Addf would cut it) is written
// HTML-escaped.
static void variables_insert_html(VARIABLES &variables, const char *name,
                                  size_t length, Filebuf *out)
{
    std::string &value = variables[std::string(name, length)];
    if (value.empty())
        return;

    std::string cut = value.substr(0, FILEBUF_ADDF_MAX);
    char *html = string_to_html(cut.c_str(), 0);
    if (html == nullptr)
        FATAL_ALLOC(cut.size() * 6 + 1);
    const char *start = html;
    for (const char *p = html; *p; p++) {
        if (*p != '\'')
            continue;
        out->Add(start, p - start);
        out->Add("&#39;", 5);
        start = p + 1;
    }
    out->Add(start, strlen(start));
    free(html);
}

typedef void (*variables_insert_t)(VARIABLES &variables, const char *name,
                                   size_t length, Filebuf *out);

// The buffer is read up to its size; it need not hold a terminating zero
// and no byte past its size is looked at. The expanded text is built in a
// new buffer that is swapped in at the end, so inserted values are never
// scanned again.
static void variables_expand(VARIABLES &variables, Filebuf *buffer, variables_insert_t insert)
{
    Filebuf out;
    const char *data = buffer->data;
    size_t size = buffer->data ? static_cast<size_t>(buffer->size) : 0;
    size_t i = 0;

    while (i < size) {
        const char *at = static_cast<const char *>(memchr(data + i, '@', size - i));
        if (!at) {
            out.Add(data + i, size - i);
            break;
        }
        size_t pos = at - data;
        if (pos > i)
            out.Add(data + i, pos - i);

        // "@@" is one at sign.
        if (pos + 1 < size && data[pos + 1] == '@') {
            out.Add("@", 1);
            i = pos + 2;
            continue;
        }

        // "@NAME@": the closing at sign within the next 63 bytes.
        size_t window = size - (pos + 1);
        if (window > VARIABLE_NAME_MAX + 1)
            window = VARIABLE_NAME_MAX + 1;
        const char *close = static_cast<const char *>(memchr(at + 1, '@', window));
        if (!close) {
            // A lone at sign (an e-mail address, say) stays as it is.
            out.Add("@", 1);
            i = pos + 1;
            continue;
        }
        insert(variables, at + 1, close - (at + 1), &out);
        i = (close - data) + 1;
    }

    buffer->Swap(&out);
}

void variables_parse(VARIABLES &variables, Filebuf *buffer)
{
    variables_expand(variables, buffer, variables_insert);
}

void variables_parse_html(VARIABLES &variables, Filebuf *buffer)
{
    variables_expand(variables, buffer, variables_insert_html);
}

// Splitting state of cmdline_parse(). Lives on its caller's stack.
struct cmdline_state {
    char **array;      // arguments stored so far, null-terminated
    int count;         // entries in array, the null pointer not counted
    char arg[CMDLINE_ARG_MAX + 1];
    int length;        // characters in arg
    bool separator;    // a blank was seen since the last literal character
};

static void cmdline_store(cmdline_state *st)
{
    if (st->length == 0)
        return;
    st->arg[st->length] = '\0';

    size_t bytes = (st->count + 2) * sizeof(char *);
    char **array = static_cast<char **>(xrealloc(st->array, bytes));
    if (!array)
        FATAL_ALLOC(bytes);
    st->array = array;

    char *copy = xstrdup(st->arg);
    if (!copy)
        FATAL_ALLOC(st->length + 1);
    st->array[st->count++] = copy;
    st->array[st->count] = nullptr;
    st->length = 0;
}

static void cmdline_literal(cmdline_state *st, char c)
{
    if (st->separator) {
        cmdline_store(st);
        st->separator = false;
    }
    if (st->length < CMDLINE_ARG_MAX)
        st->arg[st->length++] = c;
}

char **cmdline_parse(const char *text)
{
    cmdline_state st;
    st.array = static_cast<char **>(xmalloc(sizeof(char *)));
    if (!st.array)
        FATAL_ALLOC(sizeof(char *));
    st.count = 0;
    st.length = 0;
    st.separator = true;

    bool dquote = false, squote = false, escape = false;
    for (const char *p = text ? text : ""; *p; p++) {
        char c = *p;
        if (escape) {
            escape = false;
            cmdline_literal(&st, c);
        } else if (c == '\\' && !dquote && !squote) {
            escape = true;
        } else if (c == '"' && !squote) {
            dquote = !dquote;
        } else if (dquote) {
            cmdline_literal(&st, c);
        } else if (c == '\'') {
            squote = !squote;
        } else if ((c == ' ' || c == '\t') && !squote) {
            st.separator = true;
        } else {
            cmdline_literal(&st, c);
        }
    }
    // A trailing backslash is dropped and open quotes close silently.
    cmdline_store(&st);
    return st.array;
}
