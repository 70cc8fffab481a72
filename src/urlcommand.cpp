// URL commands (see urlcommand.h). Stand-in: no label is ever taken.
#include "urlcommand.h"

#include <cstdlib>
#include <strings.h>

#include "mem.h"

url_command_t **url_command_parse(char *text) { (void) text; return nullptr; }
int url_command_extract(CONNECTION_T *connection) { (void) connection; return 1; }

url_command_t *url_command_find(url_command_t **commands, const char *name)
{
    if (commands == nullptr)
        return nullptr;
    for (int i = 0; commands[i] != nullptr; i++)
        if (strcasecmp(commands[i]->name, name) == 0)
            return commands[i];
    return nullptr;
}

char *url_command_create(url_command_t **commands) { (void) commands; return xstrdup(""); }
char *url_command_add(CONNECTION_T *connection, const char *location) { (void) connection; return xstrdup(location); }

void url_command_free(url_command_t **commands)
{
    if (commands == nullptr)
        return;
    for (int i = 0; commands[i] != nullptr; i++) {
        free(commands[i]->name);
        free(commands[i]->options);
        free(commands[i]);
    }
    free(commands);
}

void url_command_log(url_command_t **commands) { (void) commands; }
