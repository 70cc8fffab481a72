// The IPv4 address rule written out literally: split by StringList, strtol
// on each part. address_to_int walks the text without allocating and must
// agree with it; the unit tests and the text-parser fuzz target both check
// it against this.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "field.h"
#include "stringlist.h"

// The address of text (leading blanks skipped), or ConfigError.
inline uint32_t literal_address(std::string text)
{
    size_t skip = text.find_first_not_of(' ');
    text = skip == std::string::npos ? "" : text.substr(skip);
    StringList parts(text, '.');
    if (parts.size() != 4)
        throw ConfigError();
    uint32_t address = 0;
    for (const std::string &part : parts) {
        char *stop = nullptr;
        long value = strtol(part.c_str(), &stop, 10);
        if (stop != part.c_str() + part.size() || value < 0 || value > 255)
            throw ConfigError();
        address = address * 256 + (uint32_t)value;
    }
    return address;
}
