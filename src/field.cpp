// Typed configuration values: the converters, Field and FieldVector, the
// choice lists, reading definitions and reading/writing values in the
// configuration document.
//
// Fields are created by FieldVector::parse() while a section is built (its
// options and templates) and by copying (every rule item is a copy of its
// subsection's template); they are freed with their section or item. They
// are guarded by the owning section's lock, taken by the callers.
#include "field.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "filebuf.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "xml.h"

// The definition file is read by the section component, and its stops are
// reported as that component's.
#define SECTION_FATAL() fatal_assert("src/section", __LINE__, __func__)

// Turns configuration text into typed values and back. FieldVector::parse builds one Field per
// definition element, and the Field constructors convert each default. Field::load and convert
// then take a value from the document, and save writes the text back. display, dialog_display and
// read produce the web page rows and form inputs and take submitted forms back. In every path text
// is set first and the typed members (ivalue, ivalue2, uvalue, lvalue, dvalue, strlist, iprange,
// portrange, option selections) are derived from it. The converters signal a refused text with
// ConfigError. While config_startup is true, a flawed loaded value stops the process; once it is
// false, the value throws ConfigValueError instead.
std::atomic<bool> config_startup{true};

// Keyword of each type number; UNIQUE_ID has none.
static const char *const field_keywords[Field::TYPE_COUNT] = {
    "INT", "UINT", "BOOL", "STRING", "STRING_SELECT_ONE", "STRING_SELECT_MANY",
    "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", nullptr, "STRING_RANGE",
    "INT_RANGE", "FILE_SIZE", "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE",
};

InterfaceError::InterfaceError(const char *format, ...)
{
    va_list ap;

    va_start(ap, format);
    // vsnprintf cuts the message to the buffer size and still terminates it, so a long format
    // never overruns message.
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
}

// ---------------------------------------------------------------------------
// Converters

int32_t string_to_int(std::string text)
{
    const char *start = text.c_str();
    char *stop = nullptr;

    errno = 0;
    // strtol skips leading white space and takes a sign; a value beyond the range of long comes
    // back as LONG_MAX or LONG_MIN.
    long value = strtol(start, &stop, 10);
    // The whole text must be consumed, so trailing white space or letters are refused. The empty
    // text passes this test, because stop stays at start, and it gives 0.
    if (stop != start + text.size())
        throw ConfigError();
    // Where long is wider than 32 bits, out-of-range values clamp; for example "3000000000" gives
    // INT32_MAX.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

// The magnitude of a number that strtoul has already accepted, as a 32-bit
// strtoul returns it: any magnitude beyond 32 bits is 4294967295 whatever
// its sign, a smaller negative one is negated modulo 2^32.
static uint64_t unsigned_saturated(const char *p, uint64_t max)
{
    while (isspace((unsigned char)*p))
        p++;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        p++;

    uint64_t value = 0;
    for (; isdigit((unsigned char)*p); p++) {
        uint64_t digit = (uint64_t)(*p - '0');
        // This is the test for value * 10 + digit > max without overflowing. With max 4294967295,
        // after 429496729 the digit 6 gives (4294967295 - 6) / 10 = 429496728, which is smaller
        // than the value, so the result saturates.
        if (value > (max - digit) / 10) {
            // Overflow: skip the remaining digits, no negation.
            while (isdigit((unsigned char)*p))
                p++;
            return max;
        }
        value = value * 10 + digit;
    }
    // The negation is done modulo max + 1. For example "-1" with a 32-bit max gives (0 - 1) &
    // 4294967295 = 4294967295.
    return negative ? (0 - value) & max : value;
}

uint32_t string_to_uint(std::string text)
{
    const char *start = text.c_str();
    char *stop = nullptr;

    errno = 0;
    (void)strtoul(start, &stop, 10);
    if (stop != start + text.size())
        throw ConfigError();
    return (uint32_t)unsigned_saturated(start, UINT32_MAX);
}

double string_to_double(std::string text)
{
    const char *start = text.c_str();
    char *stop = nullptr;

    // strtod also accepts forms such as "inf", "nan" and hexadecimal. The empty text passes the
    // whole-text test below as 0.0.
    double value = strtod(start, &stop);
    if (stop != start + text.size())
        throw ConfigError();
    return value;
}

// A size as "%u%10s" reads it on a 32-bit host ("%llu%10s" for max of 64
// bits): a saturating unsigned number, then after white space at most one
// unit word of up to 10 characters; what follows is ignored. The product
// wraps at max + 1.
static uint64_t filesize_scan(const std::string &text, uint64_t max)
{
    const char *p = text.c_str();

    while (isspace((unsigned char)*p))
        p++;
    const char *number = p;
    if (*p == '+' || *p == '-')
        p++;
    // A digit must follow the optional sign, so unlike string_to_int, the empty or all-blank text
    // is refused here.
    if (!isdigit((unsigned char)*p))
        throw ConfigError();
    uint64_t value = unsigned_saturated(number, max);
    while (isdigit((unsigned char)*p))
        p++;

    while (isspace((unsigned char)*p))
        p++;
    char unit[11];
    size_t length = 0;
    // At most 10 characters form the unit, and anything after them is ignored. For example "10 kb
    // junk" reads as unit "kb" and gives 10240.
    while (*p != '\0' && !isspace((unsigned char)*p) && length < 10)
        unit[length++] = *p++;
    unit[length] = '\0';
    // A bare number is taken as bytes.
    if (length == 0)
        return value;

    static const struct {
        const char *word;
        uint64_t factor;
    } units[] = {
        { "k", 1024 }, { "kb", 1024 }, { "kbit", 1024 },
        { "m", 1048576 }, { "mb", 1048576 }, { "mbit", 1048576 },
        { "g", 1073741824 }, { "gb", 1073741824 }, { "gbit", 1073741824 },
    };
    // Unit words are compared without regard to case, so "10K" and "10kb" both give 10240, while
    // "10KB/s" is refused.
    for (const auto &u : units) {
        if (strcasecmp(unit, u.word) == 0)
            return (value * u.factor) & max;
    }
    throw ConfigError();
}

uint32_t string_to_filesize(std::string text)
{
    return (uint32_t)filesize_scan(text, UINT32_MAX);
}

uint64_t string_to_longfilesize(std::string text)
{
    return filesize_scan(text, UINT64_MAX);
}

// ---------------------------------------------------------------------------
// Choice lists

StringSelect::StringSelect(const std::string &value, const std::string &label,
                           const std::string &desc, bool selected)
    : value(value), label(label), desc(desc), selected(selected)
{
}

void StringSelectVector::reset()
{
    // Only the selection flags are cleared; values, labels and descriptions stay.
    for (StringSelect &option : *this)
        option.selected = false;
}

int StringSelectVector::case_indexof(const std::string &text) const
{
    for (size_t i = 0; i < size(); i++) {
        const std::string &value = (*this)[i].value;
        // The sizes are compared first, so a prefix never matches. The first option that is equal
        // without regard to case wins.
        if (value.size() == text.size() &&
            strncasecmp(value.data(), text.data(), text.size()) == 0)
            return (int)i;
    }
    // An unknown text throws ConfigError, which Field::convert turns into a refusal.
    throw ConfigError();
}

const char *field_xml_text(const tinyxml2::XMLElement *element)
{
    if (element == nullptr)
        return nullptr;
    // Returns the first text node among the children, so leading comments or child elements are
    // skipped. An element with no text, such as <value/>, gives nullptr.
    for (const tinyxml2::XMLNode *node = element->FirstChild(); node;
         node = node->NextSibling()) {
        const tinyxml2::XMLText *text = node->ToText();
        if (text != nullptr)
            return text->Value();
    }
    return nullptr;
}

static bool word_is_true(const char *text)
{
    return strcasecmp(text, "true") == 0;
}

// Stops of the options are reported as the section constructor's, which
// reads the lists.
#define SECTION_CONSTRUCTOR_FATAL() fatal_assert("src/section", __LINE__, "Section")

static StringSelectVector choicelist_parse(const tinyxml2::XMLElement *list)
{
    StringSelectVector options;

    // Each child element is one option. Its element name is the value, and it is also the label
    // unless a comment child gives one.
    for (const tinyxml2::XMLElement *option = list->FirstChildElement(); option;
         option = option->NextSiblingElement()) {
        std::string value = option->Name();
        std::string label = value;
        bool selected = false;
        std::string desc;

        const tinyxml2::XMLElement *e = option->FirstChildElement("comment");
        if (e != nullptr) {
            const char *text = field_xml_text(e);
            if (text == nullptr)
                SECTION_CONSTRUCTOR_FATAL(); // fatal: option comment without text
            label = text;
        }
        e = option->FirstChildElement("value");
        if (e != nullptr) {
            const char *text = field_xml_text(e);
            if (text == nullptr)
                SECTION_CONSTRUCTOR_FATAL(); // fatal: option value without text
            // Only the word "true", without regard to case, preselects the option; any other text
            // leaves it unselected.
            selected = word_is_true(text);
        }
        const char *text = field_xml_text(option->FirstChildElement("desc"));
        if (text != nullptr)
            desc = text;
        options.emplace_back(value, label, desc, selected);
    }
    return options;
}

void choicelists_parse(const tinyxml2::XMLElement *select, StringSelectMap &lists)
{
    if (select == nullptr)
        return;
    for (const tinyxml2::XMLElement *list = select->FirstChildElement(); list;
         list = list->NextSiblingElement())
        lists[list->Name()] = choicelist_parse(list);
}

// ---------------------------------------------------------------------------
// Field

static bool type_is_choice(uint32_t type)
{
    // For these types the default text in a definition names a choice list rather than a value,
    // and the value is an option index.
    return type == Field::STRING_SELECT_ONE || type == Field::STRING_SELECT_MANY ||
           type == Field::STRING_RANGE;
}

// Sets the member of a number type (INT, UINT, FILE_SIZE, LONG_FILE_SIZE)
// from the text, for a default and for a loaded value alike; false for any
// other type. ConfigError, the member unchanged, for a text the converter
// refuses.
static bool field_number_convert(Field &field)
{
    switch (field.type) {
    case Field::INT:
        field.ivalue = string_to_int(field.text);
        return true;
    case Field::UINT:
        field.uvalue = string_to_uint(field.text);
        return true;
    case Field::FILE_SIZE:
        field.uvalue = string_to_filesize(field.text);
        return true;
    case Field::LONG_FILE_SIZE:
        field.lvalue = string_to_longfilesize(field.text);
        return true;
    default:
        return false;
    }
}

// A ConfigError from converting the default leaves this constructor, and FieldVector::parse
// reports it as a flawed definition.
Field::Field(bool enabled, const std::string &name, const std::string &label,
             const std::string &desc, const std::string &default_text,
             uint32_t type, bool optional)
    : enabled(enabled), name(name), type(type), label(label), desc(desc),
      input_size(20), minimum(0), maximum(0), optional(optional), active(false),
      ivalue(0), ivalue2(0), uvalue(0), lvalue(0), text(default_text),
      dvalue(0.0)
{
    // The longer free-text types get an 80-character input box; every other text input is 20 wide.
    if (type == STRING || type == STRING_LIST || type == IP_RANGE_LIST ||
        type == PORT_RANGE_LIST)
        input_size = 80;

    if (field_number_convert(*this))
        return;
    switch (type) {
    case BOOL:
        // Any default other than "true", without regard to case, is false.
        ivalue = word_is_true(text.c_str()) ? 1 : 0;
        break;
    case INT_RANGE: {
        // For INT_RANGE the default holds the inclusive bounds, not a value; convert later checks
        // both halves of a loaded couple against them.
        Couple couple(text);
        minimum = string_to_int(couple.first());
        maximum = string_to_int(couple.second());
        break;
    }
    default:
        // Lists and DOUBLE keep their text until a load.
        break;
    }
}

// Both halves of a STRING_RANGE, and the single list of the select types, start as copies of the
// same option list with its preselections. The text stays empty until a load or a form read.
Field::Field(bool enabled, const std::string &name, const std::string &label,
             const std::string &desc, const StringSelectVector &options,
             uint32_t type, bool optional)
    : enabled(enabled), name(name), type(type), label(label), desc(desc),
      input_size(0), minimum(0), maximum(0), optional(optional), active(false),
      ivalue(0), ivalue2(0), uvalue(0), lvalue(0), options(options),
      options2(options), dvalue(0.0)
{
}

// UNIQUE_ID has no keyword, so a definition can never declare that type. An unknown keyword stops
// the process instead of returning.
uint32_t Field::type_get(const std::string &keyword)
{
    for (uint32_t type = 0; type < TYPE_COUNT; type++) {
        if (field_keywords[type] != nullptr && keyword == field_keywords[type])
            return type;
    }
    SECTION_FATAL(); // fatal: unknown type keyword
}

// The option values joined by commas, for example "a,b,c". A field with no options gives the empty
// text.
std::string Field::possible_values() const
{
    std::string values;

    for (size_t i = 0; i < options.size(); i++) {
        if (i > 0)
            values += ",";
        values += options[i].value;
    }
    return values;
}

// Type description of a type number; bounds and possible values fill the
// descriptions that name them.
static std::string type_nature(uint32_t type, int minimum, int maximum,
                               const std::string &possible)
{
    char buffer[128];

    switch (type) {
    case Field::INT:
        return "an integer";
    case Field::UINT:
        return "a positive integer";
    case Field::BOOL:
        return "true or false";
    case Field::STRING:
        return "a string";
    case Field::STRING_SELECT_ONE:
        return "a string among these values : " + possible;
    case Field::STRING_SELECT_MANY:
        return "a list of strings among these values : " + possible;
    case Field::STRING_LIST:
        return "a string list";
    case Field::IP_RANGE_LIST:
        return "an IP range list (see manual)";
    case Field::PORT_RANGE_LIST:
        return "a port range list (see manual)";
    case Field::STRING_RANGE:
        return "a couple of strings among these values : " + possible;
    case Field::INT_RANGE:
        // Bounds of up to 11 characters each keep the sentence well inside the 128-byte buffer.
        snprintf(buffer, sizeof(buffer),
                 "a couple of integers between %d and %d inclusive", minimum, maximum);
        return buffer;
    case Field::FILE_SIZE:
    case Field::LONG_FILE_SIZE:
        return "a file size (for example 120, 10K, 1M)";
    case Field::MULTILINE_STRING:
        return "a multi-line string";
    case Field::DOUBLE:
        return "a floating point number";
    default:
        return "";
    }
}

std::string Field::nature() const
{
    return type_nature(type, minimum, maximum, possible_values());
}

// Clears the parsed lists and the active flag. Numbers and the text of other types keep their
// values; only STRING_SELECT_MANY also drops its text, mask and selections.
void Field::zero()
{
    active = false;
    strlist.clear();
    iprange = IpRangeList();
    portrange = PortRangeList();
    if (type == STRING_SELECT_MANY) {
        text.clear();
        ivalue = 0;
        options.reset();
    }
}

// Index of the first option whose value equals text exactly, or -1.
static int field_option_index(const StringSelectVector &options, const std::string &text)
{
    // The match is exact and case-sensitive, unlike StringSelectVector::case_indexof.
    for (size_t k = 0; k < options.size(); k++) {
        if (options[k].value == text)
            return (int)k;
    }
    return -1;
}

// Sets the member of the type from the text. Every member is assigned only
// once its whole value converted, so a refusal leaves it as it was.
int Field::convert()
{
    // Converters throw ConfigError; it is caught below, so callers see only 1 for accepted and 0
    // for refused.
    try {
        if (field_number_convert(*this))
            return 1;
        switch (type) {
        case DOUBLE:
            dvalue = string_to_double(text);
            break;
        case BOOL:
            // Stricter than the constructor: only these four spellings are taken, so "True" is
            // refused.
            if (text == "true" || text == "TRUE")
                ivalue = 1;
            else if (text == "false" || text == "FALSE")
                ivalue = 0;
            else
                return 0;
            break;
        case STRING_SELECT_ONE: {
            // Exact match; the last of several equal options wins. The
            // empty text chooses nothing and keeps the index; any other
            // text must name an option.
            if (!text.empty() && field_option_index(options, text) < 0)
                return 0;
            // For options a, b, a and the text "a", options 0 and 2 are selected and ivalue ends
            // as 2.
            for (size_t i = 0; i < options.size(); i++) {
                options[i].selected = options[i].value == text;
                if (options[i].selected)
                    ivalue = (int32_t)i;
            }
            break;
        }
        case STRING_SELECT_MANY: {
            // Every entry must name an option; empty entries are skipped.
            StringList entries(text, ',');
            for (const std::string &entry : entries)
                if (!entry.empty() && field_option_index(options, entry) < 0)
                    return 0;
            strlist = entries;
            uint32_t mask = 0;
            // Only the first 32 options can appear in the mask; later options are still selected
            // but leave ivalue unchanged. For options x, y, z and the text "z,x", the mask is
            // 0b101 = 5.
            for (size_t i = 0; i < options.size(); i++) {
                options[i].selected = strlist.has(options[i].value) != 0;
                if (options[i].selected && i < 32)
                    mask |= 1u << i;
            }
            ivalue = (int32_t)mask;
            break;
        }
        case STRING_LIST:
            strlist = StringList(text, ',');
            break;
        case IP_RANGE_LIST:
            iprange = IpRangeList(text);
            break;
        case PORT_RANGE_LIST:
            portrange = PortRangeList(text);
            break;
        case STRING_RANGE: {
            Couple couple(text);
            // Both halves are looked up before either member is assigned, so a refused half leaves
            // ivalue and ivalue2 as they were. The match ignores case.
            int first = options.case_indexof(couple.first());
            int second = options2.case_indexof(couple.second());
            ivalue = first;
            ivalue2 = second;
            break;
        }
        case INT_RANGE: {
            Couple couple(text);
            int32_t first = string_to_int(couple.first());
            int32_t second = string_to_int(couple.second());
            // The bounds are inclusive. With bounds 1 and 10, "3,12" is refused and "3,10" is
            // accepted.
            if (first < minimum || first > maximum || second < minimum ||
                second > maximum)
                return 0;
            ivalue = first;
            ivalue2 = second;
            break;
        }
        default:
            // STRING, MULTILINE_STRING, UNIQUE_ID: the text is the value.
            break;
        }
    } catch (const ConfigError &) {
        return 0;
    }
    return 1;
}

void Field::load(const tinyxml2::XMLElement *current, const std::string &section,
                 const std::string &element)
{
    // A disabled field keeps its text and members whatever the document holds.
    if (!enabled)
        return;

    const tinyxml2::XMLElement *child =
        current != nullptr ? current->FirstChildElement(name.c_str()) : nullptr;
    const char *value = field_xml_text(child);
    // An absent element, or one without text, loads as the empty text, which some types then
    // accept.
    text = value != nullptr ? value : "";

    if (optional) {
        // An optional field must be present in the document. A missing element throws plain
        // ConfigError without going through error_log.
        if (child == nullptr)
            throw ConfigError();
        const char *word = child->Attribute("active");
        // A missing "active" attribute counts as active. The words are compared without regard to
        // case, and any other word is refused.
        if (word == nullptr || strcasecmp(word, "true") == 0)
            active = true;
        else if (strcasecmp(word, "false") == 0)
            active = false;
        else
            throw ConfigError();
        // An inactive field has its text replaced, but its typed members keep their earlier
        // values.
        if (!active)
            return;
    }

    // error_log does not return: it stops the process at start-up and throws otherwise.
    if (!convert())
        error_log(section, element);
}

void Field::check(const tinyxml2::XMLElement *current, const std::string &section,
                  const std::string &element) const
{
    // The load runs on a copy, so the field keeps its state. A refused value still stops the
    // process or throws, as in load.
    Field copy(*this);
    copy.load(current, section, element);
}

void Field::error_log(const std::string &section, const std::string &element) const
{
    putlog(LOG_ERROR,
           "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
           section.c_str(), element.c_str(), name.c_str(), nature().c_str(),
           text.c_str());
    // The value of config_startup at the moment of the error decides between stopping and
    // throwing.
    if (config_startup)
        SECTION_FATAL(); // fatal: flawed value at start-up
    throw ConfigValueError();
}

// Writes the text, not the typed members, so what is saved is what was last loaded or read from a
// form. The element is appended after the parent's existing children.
tinyxml2::XMLElement *Field::save(tinyxml2::XMLElement *parent) const
{
    tinyxml2::XMLDocument *document = parent->GetDocument();

    tinyxml2::XMLElement *element = document->NewElement(name.c_str());
    if (element == nullptr)
        SECTION_FATAL(); // fatal: element not created
    // Only optional fields carry the attribute, matching what load requires of them.
    if (optional)
        element->SetAttribute("active", active ? "true" : "false");
    tinyxml2::XMLText *value = document->NewText(text.c_str());
    if (value == nullptr || element->InsertEndChild(value) == nullptr)
        SECTION_FATAL(); // fatal: text not linked
    if (parent->InsertEndChild(element) == nullptr)
        SECTION_FATAL(); // fatal: element not linked
    return element;
}

// ---------------------------------------------------------------------------
// FieldVector

FieldVector::FieldVector(const tinyxml2::XMLElement *list, const StringSelectMap &lists,
                         const std::string &section)
{
    parse(list, lists, section);
}

// n must be a whole decimal number equal to the position.
static bool position_matches(const char *n, int position)
{
    // The empty text and any sign or space are refused. Leading zeros pass, so "03" matches
    // position 3.
    if (*n == '\0')
        return false;
    long value = 0;
    for (const char *p = n; *p != '\0'; p++) {
        if (!isdigit((unsigned char)*p))
            return false;
        value = value * 10 + (*p - '0');
        // Stopping once the value passes position keeps the long from overflowing on a long run of
        // digits.
        if (value > position)
            return false;
    }
    return value == position;
}

// The description of a type whose default was refused: without the bounds
// that could not be read.
static std::string default_nature(uint32_t type)
{
    // The bounds come from the refused default itself, so they cannot be shown.
    if (type == Field::INT_RANGE)
        return "a couple of integers";
    return type_nature(type, 0, 0, "");
}

void FieldVector::parse(const tinyxml2::XMLElement *list, const StringSelectMap &lists,
                        const std::string &section)
{
    if (list == nullptr)
        return;

    int position = 0;
    // Each child element is one definition. Its index becomes the field's position, which
    // dialog_display and read use as the form input number.
    for (const tinyxml2::XMLElement *def = list->FirstChildElement(); def;
         def = def->NextSiblingElement(), position++) {
        const char *n = def->Attribute("n");
        if (n == nullptr)
            SECTION_FATAL(); // fatal: no n
        // The n attribute must count 0, 1, 2 in document order, so a missing, reordered or skipped
        // definition stops the process.
        if (!position_matches(n, position))
            SECTION_FATAL(); // fatal: n is not the position

        std::string name = def->Name();

        const tinyxml2::XMLElement *e = def->FirstChildElement("comment");
        if (e == nullptr)
            SECTION_FATAL(); // fatal: no comment
        const char *text = field_xml_text(e);
        if (text == nullptr)
            SECTION_FATAL(); // fatal: comment without text
        std::string label = text;

        e = def->FirstChildElement("value");
        if (e == nullptr)
            SECTION_FATAL(); // fatal: no value
        text = field_xml_text(e);
        // The value element is required but may be empty, which gives an empty default.
        std::string default_text = text != nullptr ? text : "";

        e = def->FirstChildElement("type");
        if (e == nullptr)
            SECTION_FATAL(); // fatal: no type
        text = field_xml_text(e);
        if (text == nullptr)
            SECTION_FATAL(); // fatal: type without text
        uint32_t type = Field::type_get(text);

        bool optional = false;
        e = def->FirstChildElement("optional");
        if (e != nullptr) {
            text = field_xml_text(e);
            if (text == nullptr)
                SECTION_FATAL(); // fatal: optional without text
            optional = word_is_true(text);
        }

        e = def->FirstChildElement("desc");
        if (e == nullptr)
            SECTION_FATAL(); // fatal: no desc
        text = field_xml_text(e);
        // The desc element is required; its text may be empty.
        std::string desc = text != nullptr ? text : "";

        bool enabled = true;
        e = def->FirstChildElement("enabled");
        if (e != nullptr) {
            text = field_xml_text(e);
            if (text == nullptr)
                SECTION_FATAL(); // fatal: enabled without text
            enabled = word_is_true(text);
        }

        if (type_is_choice(type)) {
            // For choice types the default text names a list read by choicelists_parse. An unknown
            // name silently gives a field with no options.
            auto found = lists.find(default_text);
            const StringSelectVector none;
            emplace_back(enabled, name, label, desc,
                         found != lists.end() ? found->second : none, type, optional);
            continue;
        }
        try {
            // The constructor converts the default here, so a bad number or an INT_RANGE couple
            // that cannot be read fails at definition time.
            emplace_back(enabled, name, label, desc, default_text, type, optional);
        } catch (const ConfigError &) {
            putlog(LOG_ERROR,
                   "flawed section definition, section %s, field %s: the default must be %s, but it is given value %s",
                   section.c_str(), name.c_str(), default_nature(type).c_str(),
                   default_text.c_str());
            SECTION_FATAL(); // fatal: refused default
        }
    }
}

void FieldVector::save(tinyxml2::XMLElement *parent) const
{
    // Fields are written in vector order, so the document keeps the definition order.
    for (const Field &field : *this)
        field.save(parent);
}

// ---------------------------------------------------------------------------
// The same through the configuration document cursor.

void Field::load(XmlElement &cursor)
{
    // The same steps as the element form of load. Here the cursor's check_active decides what an
    // absent optional element means, rather than an unconditional ConfigError.
    if (!enabled)
        return;
    text = cursor.string_read(name);
    if (optional) {
        active = cursor.check_active(name);
        if (!active)
            return;
    }
    if (!convert())
        error_log(cursor);
}

void Field::check(XmlElement &cursor) const
{
    Field copy(*this);
    // The copy keeps this field unchanged while the cursor-based load validates the value.
    copy.load(cursor);
}

void Field::error_log(XmlElement &cursor) const
{
    error_log(cursor.section_get(), cursor.element_get());
}

// ---------------------------------------------------------------------------
// Web forms. Fixed markup goes through field_markup_add, and through Addf
// where it formats numbers; every text of the configuration or the form
// goes through Add whole (Addf cuts its output).

void field_html_add(Filebuf *page, const std::string &text, int flags)
{
    // The escaped copy is released with free, so string_to_html hands over ownership of it. A null
    // result is treated as an allocation failure.
    char *html = string_to_html(text.c_str(), flags);

    if (html == nullptr)
        FATAL_ALLOC(text.size());
    page->Add(html, strlen(html));
    free(html);
}

void field_markup_add(Filebuf *page, const char *markup)
{
    page->Add(markup, strlen(markup));
}

static void field_add(Filebuf *page, const std::string &text)
{
    // The std::string form appends the exact size, so embedded NUL bytes are not cut off as they
    // would be by strlen.
    page->Add(text.data(), text.size());
}

// The class of the next row; flips the alternation.
static const char *field_row_class(bool &odd)
{
    // With odd starting false, the rows run even, odd, even, and so on; only rows actually shown
    // flip it.
    const char *name = odd ? "entryfieldodd" : "entryfieldeven";

    odd = !odd;
    return name;
}

// A form input name: "F<position>" followed by suffix.
static std::string field_input_name(int position, const char *suffix = "")
{
    char name[32];

    // Positions give names such as "F3", "F3_2" and "F3_active"; 32 bytes hold any int.
    snprintf(name, sizeof(name), "F%d", position);
    return std::string(name) + suffix;
}

// The tooltip handlers of a cell: EnterContent('<label>', '<desc>').
static void field_tooltip_add(Filebuf *page, const std::string &label, const std::string &desc)
{
    field_markup_add(page, "onMouseOver=\"EnterContent('");
    field_html_add(page, label, 0);
    field_markup_add(page, "', '");
    // The label and the description are escaped with different flags because both sit inside a
    // quoted JavaScript string in an attribute.
    field_html_add(page, desc, 5);
    field_markup_add(page, "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\"");
}

void Field::display(Filebuf *page, bool &odd) const
{
    if (!enabled)
        return;
    // Hidden rows: disabled fields, inactive optional ones, and required ones with empty text. An
    // active optional field with empty text is still shown.
    if (optional && !active)
        return;
    if (!optional && text.empty())
        return;

    field_markup_add(page, "<tr class=\"");
    field_markup_add(page, field_row_class(odd));
    field_markup_add(page, "\"><td width=\"20%\">");
    field_html_add(page, label, 0);
    field_markup_add(page, "</td><td>");
    field_html_add(page, text, 1);
    field_markup_add(page, "</td></tr>\n");
}

// A text input: value is the field's escaped text.
static void field_text_input_add(Filebuf *page, const Field &field, int position)
{
    // The position is a number, so Addf's cutting cannot hit it; the text itself goes through
    // field_html_add whole.
    page->Addf("<input type=\"text\" name=\"F%d\" value=\"", position);
    field_html_add(page, field.text, 0);
    page->Addf("\" size=\"%d\">", field.input_size);
}

static void field_bool_inputs_add(Filebuf *page, const Field &field, int position)
{
    // Only the exact word "true" checks Yes. Any other text, including "TRUE" accepted by the
    // loader, checks No.
    bool yes = field.text == "true";

    page->Addf("Yes: <input type=\"radio\" name=\"F%d\" value=\"true\" %s> ", position,
               yes ? "checked" : "");
    page->Addf("No: <input type=\"radio\" name=\"F%d\" value=\"false\" %s> ", position,
               yes ? "" : "checked");
    // This branch closes the table row itself, which is why dialog_display adds no closing markup
    // for BOOL.
    field_markup_add(page, "</td></tr>\n");
}

static void field_select_one_add(Filebuf *page, const Field &field, int position)
{
    for (const StringSelect &option : field.options) {
        field_markup_add(page, "<font ");
        field_tooltip_add(page, option.label, option.desc);
        field_markup_add(page, ">");
        field_html_add(page, option.label, 0);
        // Every radio button shares the name F<n>, so the form holds at most one of them. If none
        // is ticked, read receives the empty text.
        page->Addf(": </font><input type=\"radio\" name=\"F%d\" value=\"", position);
        field_html_add(page, option.value, 0);
        page->Addf("\" %s> ", option.selected ? "checked" : "");
    }
}

static void field_select_many_add(Filebuf *page, const Field &field, int position)
{
    field_markup_add(page, "<table class=\"checklist\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n");
    for (const StringSelect &option : field.options) {
        field_markup_add(page, "<tr><td ");
        field_tooltip_add(page, option.label, option.desc);
        field_markup_add(page, ">");
        field_html_add(page, option.label, 0);
        // Each option gets its own checkbox named F<n>_<value>. Without a value attribute a ticked
        // box is posted as "on", which field_select_many_read tests for.
        page->Addf("</td><td><input type=\"checkbox\" name=\"F%d_", position);
        field_html_add(page, option.value, 0);
        page->Addf("\" %s></td></tr>\n", option.selected ? "checked" : "");
    }
    field_markup_add(page, "</table>");
}

// One selection list of a STRING_RANGE half.
static void field_range_select_add(Filebuf *page, const StringSelectVector &options,
                                   const std::string &name, int selected)
{
    field_markup_add(page, "<select name=\"");
    field_add(page, name);
    field_markup_add(page, "\">");
    for (size_t k = 0; k < options.size(); k++) {
        field_markup_add(page, "<option value=\"");
        field_html_add(page, options[k].value, 0);
        // The option at index selected, taken from ivalue or ivalue2, is marked. An index outside
        // the list marks nothing.
        page->Addf("\" %s>", (int)k == selected ? "selected" : "");
        field_html_add(page, options[k].label, 0);
        field_markup_add(page, "\n");
    }
    field_markup_add(page, "</select>");
}

static void field_inputs_add(Filebuf *page, const Field &field, int position)
{
    switch (field.type) {
    case Field::BOOL:
        field_bool_inputs_add(page, field, position);
        return;
    case Field::STRING_SELECT_ONE:
        field_select_one_add(page, field, position);
        return;
    case Field::STRING_SELECT_MANY:
        field_select_many_add(page, field, position);
        return;
    case Field::STRING_RANGE:
        field_range_select_add(page, field.options, field_input_name(position), field.ivalue);
        field_markup_add(page, "&nbsp;to ");
        field_range_select_add(page, field.options2, field_input_name(position, "_2"),
                               field.ivalue2);
        return;
    case Field::INT_RANGE:
        // The boxes show the converted ivalue and ivalue2, not the text.
        page->Addf("<input type=\"text\" name=\"F%d\" size=\"%d\" value=\"%d\"> to "
                   "<input type=\"input\" name=\"F%d_2\" size=\"%d\" value=\"%d\">",
                   position, field.input_size, field.ivalue, position, field.input_size,
                   field.ivalue2);
        return;
    case Field::MULTILINE_STRING:
        // This branch also closes its row, like BOOL.
        page->Addf("<textarea name=\"F%d\" cols=\"80\" rows=\"8\" wrap=\"virtual\">", position);
        field_html_add(page, field.text, 0);
        field_markup_add(page, "</textarea></td></tr>\n");
        return;
    default:
        field_text_input_add(page, field, position);
        return;
    }
}

void Field::dialog_display(Filebuf *page, CGIMap &form, int position, bool &odd) const
{
    (void)form;
    if (!enabled)
        return;

    page->Addf("<tr class=\"%s\"><td width=\"20%%\" ", field_row_class(odd));
    field_tooltip_add(page, label, desc);
    field_markup_add(page, ">");
    field_html_add(page, label, 0);
    field_markup_add(page, "</td><td>");

    // The checkbox F<n>_active is what read uses to decide whether the field is active.
    if (optional)
        page->Addf("<input type=\"checkbox\" name=\"F%d_active\" %s>active &nbsp;&nbsp;&nbsp;",
                   position, active ? "checked" : "");

    field_inputs_add(page, *this, position);
    // BOOL and MULTILINE_STRING have already closed the row in field_inputs_add; closing it again
    // would produce stray markup.
    if (type != BOOL && type != MULTILINE_STRING)
        field_markup_add(page, "</td></tr>\n");
}

// The form's entry named name with CR LF and lone CR turned into LF;
// an absent entry is recorded with the empty text.
static std::string field_form_value(CGIMap &form, const std::string &name)
{
    // operator[] inserts an absent name, so the form gains an empty entry.
    const std::string &raw = form[name];
    std::string value;

    if (raw.find('\r') == std::string::npos)
        return raw;
    value.reserve(raw.size());
    for (size_t k = 0; k < raw.size(); k++) {
        if (raw[k] != '\r') {
            value += raw[k];
            continue;
        }
        // For example "a\r\nb\rc" becomes "a\nb\nc": a CR followed by LF counts as one line break.
        value += '\n';
        if (k + 1 < raw.size() && raw[k + 1] == '\n')
            k++;
    }
    return value;
}

// An INT_RANGE half: an integer within the field's bounds; the empty text
// is refused (the loader would refuse the couple).
static int32_t field_range_half(const Field &field, const std::string &text)
{
    if (text.empty())
        throw ConfigError();
    int32_t value = string_to_int(text);
    if (value < field.minimum || value > field.maximum)
        throw ConfigError();
    return value;
}

// The value of a STRING_SELECT_MANY field: one checkbox per option.
static void field_select_many_read(Field &field, CGIMap &form, int position)
{
    field.text.clear();
    field.ivalue = 0;
    field.options.reset();
    field.strlist.clear();

    for (size_t k = 0; k < field.options.size(); k++) {
        StringSelect &option = field.options[k];
        // A missing or unticked checkbox leaves the option unselected.
        if (form[field_input_name(position, "_") + option.value] != "on")
            continue;
        option.selected = true;
        if (k < 32)
            field.ivalue = (int32_t)((uint32_t)field.ivalue | (1u << k));
        field.strlist.append(option.value);
        if (!field.text.empty())
            field.text += ",";
        // The text is rebuilt in option order, not the order the boxes were posted. For options x,
        // y, z with z and x ticked, the text is "x,z" and ivalue is 5.
        field.text += option.value;
    }
}

static void field_string_range_read(Field &field, const std::string &value,
                                    const std::string &value2)
{
    // The match here is exact, while convert ignores case. The text, and any half that was found,
    // stay set even when the other half is refused.
    field.options.reset();
    field.options2.reset();
    field.text = value + "," + value2;

    int first = field_option_index(field.options, value);
    int second = field_option_index(field.options2, value2);
    if (first >= 0) {
        field.options[first].selected = true;
        field.ivalue = first;
    }
    if (second >= 0) {
        field.options2[second].selected = true;
        field.ivalue2 = second;
    }
    // A half that names no option would make the saved file unloadable.
    if (first < 0 || second < 0)
        throw ConfigError();
}

static void field_int_range_read(Field &field, const std::string &value,
                                 const std::string &value2)
{
    field.text = value + "," + value2;
    // The first half is stored before the second is checked, so a refused second half leaves the
    // new first value in place.
    field.ivalue = field_range_half(field, value);
    field.ivalue2 = field_range_half(field, value2);
}

void Field::read(CGIMap &form, int position)
{
    // The entry is looked up before the enabled test, so even a disabled field's name is recorded
    // in the form.
    std::string value = field_form_value(form, field_input_name(position));

    if (!enabled)
        return;
    if (optional) {
        // An unticked or absent checkbox makes the field inactive; its text and members stay as
        // they were.
        active = form[field_input_name(position, "_active")] == "on";
        if (!active)
            return;
    }

    // Called for every enabled, active field before its value is checked, so it runs even when the
    // value is then refused.
    config_stamp();

    switch (type) {
    case BOOL:
        // Only the two words the loader takes are ever stored.
        ivalue = value == "true" ? 1 : 0;
        text = ivalue ? "true" : "false";
        return;
    case STRING_SELECT_ONE: {
        int index = field_option_index(options, value);
        // Only the empty text (no radio button ticked) may name no option.
        if (index < 0 && !value.empty())
            throw ConfigError();
        text = value;
        options.reset();
        if (index >= 0) {
            options[index].selected = true;
            // With no radio button ticked, the selections are cleared, but ivalue keeps its old
            // index, as in convert.
            ivalue = index;
        }
        return;
    }
    case STRING_SELECT_MANY:
        field_select_many_read(*this, form, position);
        return;
    case STRING_RANGE:
        field_string_range_read(*this, value,
                                field_form_value(form, field_input_name(position, "_2")));
        return;
    case INT_RANGE:
        field_int_range_read(*this, value,
                             field_form_value(form, field_input_name(position, "_2")));
        return;
    case UNIQUE_ID:
        // The form never changes a UNIQUE_ID's text.
        return;
    default:
        break;
    }

    // From here on the text is stored before converting, so a refused number or double leaves the
    // new text with the old typed member.
    text = value;
    switch (type) {
    case DOUBLE:
        dvalue = string_to_double(text);
        return;
    case STRING_LIST:
        strlist = StringList(text, ',');
        return;
    case IP_RANGE_LIST:
        // The list is emptied before parsing, so an earlier value never mixes with the new one.
        iprange = IpRangeList();
        iprange.parse(text);
        return;
    case PORT_RANGE_LIST:
        portrange = PortRangeList();
        portrange.parse(text);
        return;
    default:
        // INT, UINT, FILE_SIZE, LONG_FILE_SIZE convert; STRING and
        // MULTILINE_STRING are their text.
        field_number_convert(*this);
        return;
    }
}

void FieldVector::display(Filebuf *page) const
{
    // Rows start with the even class and alternate only over the fields actually shown.
    bool odd = false;

    for (const Field &field : *this)
        field.display(page, odd);
}

void FieldVector::dialog_display(Filebuf *page, CGIMap &form) const
{
    bool odd = false;

    // The vector index is the position, the same index parse checked against each definition's n.
    for (size_t i = 0; i < size(); i++)
        (*this)[i].dialog_display(page, form, (int)i, odd);
}

StringList FieldVector::read(CGIMap &form)
{
    StringList errors;

    for (size_t i = 0; i < size(); i++) {
        Field &field = (*this)[i];
        // Each field is read on its own. A refused field adds a message and the loop goes on, so
        // the other fields are still updated; an empty result means every field was accepted.
        try {
            field.read(form, (int)i);
        } catch (const ConfigError &) {
            errors.append(field.label + " must be " + field.nature());
        }
    }
    return errors;
}
