// Printing a URL command list for comparing in tests: the commands as
// "name[options]" or "name" joined by "|", empty for no list.
#pragma once

#include <string>

#include "urlcommand.h"

inline std::string url_commands_text(url_command_t **commands)
{
    std::string out;
    for (int i = 0; commands != nullptr && commands[i] != nullptr; i++) {
        if (i > 0)
            out += "|";
        out += commands[i]->name;
        if (commands[i]->options != nullptr)
            out += std::string("[") + commands[i]->options + "]";
    }
    return out;
}
