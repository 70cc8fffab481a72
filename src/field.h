// Typed configuration values.
//
// A Field is one global option of a section or one value of a rule item:
// its name, type, label and default come from the section definition file,
// its value from the configuration document or the web form. The value is
// kept as text (what is saved) and, converted once, in the member of its
// type, so readers on the request road take a ready number.
//
// A FieldVector is the ordered list of a section's options, of one item's
// values or of a subsection's item template; consumers address a field by
// its position.
//
// Fields live inside a section and are guarded by its lock: readers hold the
// read lock, loads and edits hold the write lock (taken by their callers).
// The converters keep no state and may run in any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "ranges.h"
#include "stringlist.h"

class XmlElement;
class CGIMap;
class Filebuf;

// A value that its field's type refuses, met while the configuration
// document is loaded at run time. The flawed-file line is already logged
// when it is thrown. It is a ConfigError, so every ConfigError handler
// catches it; the per-field absorption of an item's construction (a missing
// optional element, a bad "active" word) must let it pass.
class ConfigValueError : public ConfigError {
};

// An error of the web interface: one message formatted at construction,
// cut at 8095 characters.
class InterfaceError {
public:
    InterfaceError(const char *format, ...) __attribute__((format(printf, 2, 3)));

    const char *what() const { return message; }

    char message[8096];
};

// Set while the start-up load of the -c file runs: a value that its type
// refuses is then the fatal flawed-file stop. Cleared by the system
// construction once that load is done; every later load (run-time loads,
// URL loads, the sync) logs the same line and throws ConfigValueError.
// Tests set it directly.
extern std::atomic<bool> config_startup;

// Text converters. Each throws ConfigError for a text it cannot take, and
// then fills nothing.
//   string_to_int/uint/double: base 10 over the whole text (leading white
//   space and one sign accepted, nothing may follow; the empty text is 0).
//   Beyond 32 bits string_to_int clamps to 2147483647/-2147483648 and
//   string_to_uint gives 4294967295; "-1" gives 4294967295.
//   string_to_filesize: an unsigned number, then at most one unit word
//   (k, kb, kbit = 1024; m, mb, mbit = 1048576; g, gb, gbit = 1073741824;
//   any case); what follows the word is ignored; the product wraps at 2^32
//   (2^64 for string_to_longfilesize).
int32_t string_to_int(std::string text);
uint32_t string_to_uint(std::string text);
double string_to_double(std::string text);
uint32_t string_to_filesize(std::string text);
uint64_t string_to_longfilesize(std::string text);

// One option of a choice field, in definition order.
class StringSelect {
public:
    StringSelect(const std::string &value, const std::string &label,
                 const std::string &desc, bool selected);

    std::string value;
    std::string label;
    std::string desc;
    bool selected;
};

// The options of a choice field.
class StringSelectVector : public std::vector<StringSelect> {
public:
    // Clears every option's selected flag.
    void reset();

    // Index of the first option whose value equals text ignoring letter
    // case; ConfigError when none does (an empty vector included).
    int case_indexof(const std::string &text) const;
};

// Named choice lists of one section, read from its `select` element; they
// exist only while the section is being built.
typedef std::map<std::string, StringSelectVector> StringSelectMap;

// Reads every list of a `select` element into lists (a later list of one
// name replaces an earlier one). An option's value is its tag; its label
// the text of `comment` (the tag without one); preset when the text of
// `value` is "true" in any case; its description the text of `desc`.
// A `comment` or `value` without text is a fatal stop of the section's
// construction ("src/section", function "Section").
void choicelists_parse(const tinyxml2::XMLElement *select, StringSelectMap &lists);

// The text of an element as the definition and configuration documents
// read it: its first text (or CDATA) child, comments skipped; null when it
// has none.
const char *field_xml_text(const tinyxml2::XMLElement *element);

class Field {
public:
    // Type numbers; the keyword of each is its name. UNIQUE_ID (9) has no
    // keyword: no definition makes one, and the number stays reserved.
    enum : uint32_t {
        INT = 0,
        UINT = 1,
        BOOL = 2,
        STRING = 3,
        STRING_SELECT_ONE = 4,
        STRING_SELECT_MANY = 5,
        STRING_LIST = 6,
        IP_RANGE_LIST = 7,
        PORT_RANGE_LIST = 8,
        UNIQUE_ID = 9,
        STRING_RANGE = 10,
        INT_RANGE = 11,
        FILE_SIZE = 12,
        MULTILINE_STRING = 13,
        LONG_FILE_SIZE = 14,
        DOUBLE = 15,
        TYPE_COUNT = 16
    };

    // From a default text (every type but the choice types). The default is
    // converted as its type says (INT, UINT, BOOL, INT_RANGE bounds,
    // FILE_SIZE, LONG_FILE_SIZE); the lists and DOUBLE keep only the text
    // until a load. ConfigError when the converter refuses the default.
    Field(bool enabled, const std::string &name, const std::string &label,
          const std::string &desc, const std::string &default_text,
          uint32_t type, bool optional);
    // From a choice list (STRING_SELECT_ONE, STRING_SELECT_MANY,
    // STRING_RANGE): options and second options are copies of the list,
    // presets included; the text starts empty and the index at 0.
    Field(bool enabled, const std::string &name, const std::string &label,
          const std::string &desc, const StringSelectVector &options,
          uint32_t type, bool optional);

    // Type number of a keyword (exact, case-sensitive); an unknown keyword
    // is the fatal stop ("src/section", function "type_get").
    static uint32_t type_get(const std::string &keyword);

    // Type description for error texts: "an integer", "a couple of integers
    // between %d and %d inclusive", "a string among these values : a,b", ...
    std::string nature() const;
    // Values of the first options list joined by "," (no blanks).
    std::string possible_values() const;
    // Clears the active flag and empties the lists; for STRING_SELECT_MANY
    // also the text, the mask and the selected flags.
    void zero();

    // Takes the value from the child named after the field of the current
    // element (Algorithms of the loader):
    //  - a disabled field is not touched;
    //  - the text is replaced by the child's text ("" when missing);
    //  - an optional field reads "active" (missing "active" = on; "true" or
    //    "false" in any case); a missing child or another word throws a
    //    plain ConfigError to the caller, the new text kept; when off, the
    //    converted members keep their values;
    //  - a value its type refuses goes to error_log().
    void load(XmlElement &cursor);
    // The same over a document element; section and element are the names
    // the flawed-file line shows (element "" for a section's options).
    void load(const tinyxml2::XMLElement *current, const std::string &section,
              const std::string &element);

    // Loads a copy of this field from the element, so a whole section can be
    // validated before anything changes: throws exactly as load() would
    // (and logs the same line), and leaves this field as it was.
    void check(XmlElement &cursor) const;
    void check(const tinyxml2::XMLElement *current, const std::string &section,
               const std::string &element) const;

    // Logs "flawed XML file, section %s, element %s: %s must be %s, but it
    // is given value %s" in the error category, then makes the fatal stop
    // ("src/section", function "error_log") while config_startup is set,
    // else throws ConfigValueError.
    [[noreturn]] void error_log(XmlElement &cursor) const;
    [[noreturn]] void error_log(const std::string &section,
                                const std::string &element) const;

    // Appends to parent an element named after the field: attribute
    // "active" ("true"/"false") for an optional field, and one text node
    // holding the text member, also when empty. Returns the element.
    tinyxml2::XMLElement *save(tinyxml2::XMLElement *parent) const;

    // Web forms. The caller holds the owning section's lock (read lock to
    // show, write lock to read). odd is the row-colour alternation: a field
    // that writes a row uses it and flips it, one that writes nothing
    // leaves it. position is the field's place in its vector, disabled
    // fields counted; it names the form inputs ("F<position>", ...).
    //
    // display: the read-only listing row (label, value), nothing for a
    // disabled field, an optional one switched off, or a required one with
    // an empty text.
    void display(Filebuf *page, bool &odd) const;
    // The edit row with its inputs, filled from the current value; form
    // is not consulted. Nothing for a disabled field.
    void dialog_display(Filebuf *page, CGIMap &form, int position, bool &odd) const;
    // Sets the field from the submitted form (absent inputs read "" and are
    // recorded in form). A disabled field and an optional field whose box
    // is not ticked keep their values; any other read stamps the
    // configuration time. CR LF and a lone CR in a value become LF. Only
    // values the loader takes back are kept: BOOL stores "true" for exactly
    // "true", else "false"; an empty INT_RANGE half and a STRING_RANGE half
    // naming no option (letter case counts) are refused. Throws
    // ConfigError for a value that the type refuses (the text may then
    // hold the refused value): callers read into a copy.
    void read(CGIMap &form, int position);

    // Members in this order.
    bool enabled;                   // a disabled field is never loaded or shown
    std::string name;               // element name in both documents
    uint32_t type;                  // one of the type numbers above
    std::string label;              // definition's `comment`
    std::string desc;               // definition's `desc`
    int input_size;                 // form input width: 80, 20 or 0
    int minimum;                    // INT_RANGE lower bound
    int maximum;                    // INT_RANGE upper bound
    bool optional;                  // may be switched off ("active")
    bool active;                    // switched on; starts false
    int32_t ivalue;                 // INT, BOOL, choice index, mask, first of a range
    int32_t ivalue2;                // second of STRING_RANGE / INT_RANGE
    uint32_t uvalue;                // UINT, FILE_SIZE
    uint64_t lvalue;                // LONG_FILE_SIZE
    std::string text;               // the value as text; what is saved
    StringList strlist;             // STRING_LIST, STRING_SELECT_MANY entries
    IpRangeList iprange;            // IP_RANGE_LIST
    PortRangeList portrange;        // PORT_RANGE_LIST
    StringSelectVector options;     // choices (first half of STRING_RANGE)
    StringSelectVector options2;    // second half of STRING_RANGE
    double dvalue;                  // DOUBLE

private:
    // Converts the text into the member of the type; 0 when refused (the
    // member keeps its value).
    int convert();
};

// The fields of one list, in definition order: field i is the definition
// carrying n = i. Sections keep pointers into their options vector, so it
// never changes its size after construction.
class FieldVector : public std::vector<Field> {
public:
    FieldVector() = default;
    // An empty vector filled by parse().
    FieldVector(const tinyxml2::XMLElement *list, const StringSelectMap &lists,
                const std::string &section = "");

    // Appends one field per child element of list, in order. Every defect
    // of a definition is a fatal stop ("src/section", function "parse"); a
    // default that its type's converter refuses is logged in the error
    // category with the section, the field, the default and the type
    // description, then stops the same way.
    void parse(const tinyxml2::XMLElement *list, const StringSelectMap &lists,
               const std::string &section = "");

    // Field::save of every field in order, disabled fields included.
    void save(tinyxml2::XMLElement *parent) const;

    // The web forms of every field in order, the row colours starting with
    // "entryfieldeven" (see Field). read goes on after a refused value and
    // returns one text per refusal ("<label> must be <nature>"); it changes
    // this vector even then, so callers read into a copy and keep it only
    // when the list is empty.
    void display(Filebuf *page) const;
    void dialog_display(Filebuf *page, CGIMap &form) const;
    StringList read(CGIMap &form);
};

// Appends text to page escaped by string_to_html with flags; any length
// (never cut). A failed allocation is the fatal stop.
void field_html_add(Filebuf *page, const std::string &text, int flags);
// Appends fixed markup as it is (no format: cheaper than Filebuf::Addf,
// which pages with thousands of rows would feel).
void field_markup_add(Filebuf *page, const char *markup);
