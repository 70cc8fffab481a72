// StringList: the ordered list of texts that the whole system passes around
// (list values of the configuration, profile and group lists, directory
// components), and Couple, a value of exactly two comma-separated parts.
//
// Also home of ConfigError, the one exception of the configuration
// framework: the list converters here are the lowest layer that throws it,
// and every other header of the framework includes this one.
//
// A list has no lock: lists inside a section are guarded by the section's
// lock, lists inside a connection belong to the thread owning it.
#pragma once

#include <cstddef>
#include <list>
#include <string>

// Thrown by value by every value converter for a text it cannot take, and
// by look-ups of missing configuration elements. It carries nothing: the
// catcher knows which value it asked for.
class ConfigError {
};

// An ordered list of strings, appended at the end and walked from the
// front. Entries are owned by the list; copying copies every entry. The
// std::list interface stays available for walks and edits.
class StringList : public std::list<std::string> {
public:
    StringList() = default;
    // Empty, then parse(text, separator).
    StringList(const std::string &text, char separator);

    // Appends the parts of text cut at every separator, after the entries
    // already held (it never clears): empty parts between separators are
    // kept, a separator at the very end adds no final empty part, and an
    // empty text adds nothing. "a,,b" gives a, "", b; "," gives "".
    void parse(const std::string &text, char separator);

    // 1 when an entry equals text exactly (same bytes, letter case counts);
    // the empty text never matches.
    int has(const std::string &text) const;

    // Appends one entry at the end.
    void append(const std::string &text);

    // Removes every entry equal to text; returns how many were removed.
    int remove(const std::string &text);

    // Logs "%s Profile: %s" in the profiles category; the list is not read.
    // Always 1, so rule code can use it inside a condition.
    static int show_p(const char *name, const std::string &value);

    // Copies text into buffer, cut to size - 1 characters and always
    // terminated (nothing is written when size is 0); the list is not read.
    static void get_strlist(const std::string &text, char *buffer, size_t size);
};

// Exactly two entries: the text split at "," by the StringList rule. "1,10,"
// is a couple (the final comma adds nothing); "1", "3," and "1,2,3" are not
// and throw ConfigError.
class Couple : public StringList {
public:
    explicit Couple(const std::string &text);

    std::string first() const;
    std::string second() const;
};
