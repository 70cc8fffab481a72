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

class Filebuf;

// Template variables: name -> value, names compared with regard to letter
// case. Owned by the connection record or by the caller that made it; it
// lives as long as its owner and is never shared between threads.
typedef std::map<std::string, std::string> VARIABLES;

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
