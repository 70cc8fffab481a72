// StringList and Couple.
//
// Entries are std::string copies owned by the list; they are created by
// parse()/append() and freed when removed or when the list goes. No lock:
// the owner of the list (a section under its lock, or a connection's
// thread) guards it.
#include "stringlist.h"

#include <cstring>

#include "log.h"

StringList::StringList(const std::string &text, char separator)
{
    parse(text, separator);
}

void StringList::parse(const std::string &text, char separator)
{
    size_t start = 0;

    while (start < text.size()) {
        size_t cut = text.find(separator, start);
        if (cut == std::string::npos) {
            push_back(text.substr(start));
            return;
        }
        push_back(text.substr(start, cut - start));
        start = cut + 1;
    }
}

int StringList::has(const std::string &text) const
{
    if (text.empty())
        return 0;
    for (const std::string &entry : *this) {
        if (entry == text)
            return 1;
    }
    return 0;
}

void StringList::append(const std::string &text)
{
    push_back(text);
}

int StringList::remove(const std::string &text)
{
    int removed = 0;

    for (auto it = begin(); it != end();) {
        if (*it == text) {
            it = erase(it);
            removed++;
        } else {
            ++it;
        }
    }
    return removed;
}

int StringList::show_p(const char *name, const std::string &value)
{
    putlog(LOG_PROFILES, "%s Profile: %s", name, value.c_str());
    return 1;
}

void StringList::get_strlist(const std::string &text, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    size_t n = strnlen(text.c_str(), size - 1);
    memcpy(buffer, text.c_str(), n);
    buffer[n] = '\0';
}

Couple::Couple(const std::string &text) : StringList(text, ',')
{
    if (size() != 2)
        throw ConfigError();
}

std::string Couple::first() const
{
    return front();
}

std::string Couple::second() const
{
    return back();
}
