// Template variables and command-line splitting.
//
// Pages, regular-expression replacement texts and the command lines of
// external programs share one small template language: "@NAME@" stands for
// the value of the template variable NAME and "@@" for one at sign.
// variables_parse() expands such references in a buffer; cmdline_parse()
// splits the command line of an external program into its arguments.
//
// Neither function takes a lock or keeps state between calls: the map and
// the buffer belong to the calling thread (a connection's map belongs to the
// worker serving it).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Filebuf;

// Template variables: name -> value, names compared with regard to letter
// case. Owned by the connection record or by the caller that made it; it
// lives as long as its owner and is never shared between threads.
typedef std::map<std::string, std::string> VARIABLES;

// A connection's template variables. The request road sets the same
// variables on every request (the client's address, the URL, every header
// line) while most requests never show a page that reads them; those sets
// are deferred: defer() copies name and value into a slot kept from the
// earlier requests of the connection (no allocation once the slots have
// grown to the connection's requests) and the map takes them, in the order
// they were made, before anything else reads or changes it. Every access
// to the map goes through a member that applies the deferred sets first,
// so the map always reads as if each set had been made at once.
//
// Owned by the connection record; used only by the worker serving the
// connection.
class VariableMap {
public:
    // map()[name] = value, deferred.
    void defer(std::string_view name, std::string_view value);
    // defer() of the name "prefix[field]", field cut at field_max
    // characters and in lower case.
    void defer_field(std::string_view prefix, std::string_view field, size_t field_max,
                     std::string_view value);

    // The map with every deferred set applied.
    VARIABLES &map()
    {
        if (deferred != 0)
            apply();
        return entries;
    }

    std::string &operator[](const std::string &name) { return map()[name]; }
    size_t erase(const std::string &name) { return map().erase(name); }
    size_t count(const std::string &name) { return map().count(name); }
    VARIABLES::iterator find(const std::string &name) { return map().find(name); }
    VARIABLES::iterator begin() { return map().begin(); }
    VARIABLES::iterator end() { return map().end(); }
    size_t size() { return map().size(); }
    bool empty() { return deferred == 0 && entries.empty(); }
    // Drops the map and the deferred sets; the slots stay for the next
    // request.
    void clear();

private:
    std::pair<std::string, std::string> &slot_next();
    void apply();

    VARIABLES entries;
    std::vector<std::pair<std::string, std::string>> slots; // name, value
    size_t deferred = 0;  // slots in use, in the order of their sets
};

// Longest variable name in a reference, in characters.
#define VARIABLE_NAME_MAX 62

// Replaces the buffer's contents by the expanded text. A name the map does
// not hold is added to it with an empty value. An at sign that starts no
// reference is kept as it stands.
void variables_parse(VARIABLES &variables, Filebuf *buffer);

// variables_parse() for HTML pages: each value is written escaped, with
// the four characters string_to_html() escapes in mode 0 and "'" as
// "&#39;", so no value can add markup to the page. The value is cut at
// FILEBUF_ADDF_MAX characters before it is escaped.
void variables_parse_html(VARIABLES &variables, Filebuf *buffer);

// Longest argument cmdline_parse() stores, in characters.
#define CMDLINE_ARG_MAX 255

// Splits a command line into a new string array (released with
// array_free()). Blanks separate arguments; double and single quotes group
// text; a backslash outside quotes takes the next character literally. An
// empty or null text gives an array holding only the null pointer.
char **cmdline_parse(const char *text);
