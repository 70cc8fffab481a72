// URL commands: per-request instructions written as labels in front of the
// host name ("xx--fresh.", "xx--template[blocked].").
//
// The connection holds its commands as an owned, null-ended array of
// url_command_t pointers, for one request: made by url_command_extract(),
// freed by url_command_free() at the end of the request (and by
// url_command_extract() before it extracts again).
#pragma once

struct CONNECTION_T;

// One command. Both texts are owned.
struct url_command_t {
    char *name;      // between "xx--" and "[" or the ending "."
    char *options;   // between "[" and "]"; null without a bracket part
};

// A new command array taken from the front of text (the labels are removed
// in place), or null when text begins with no command label.
url_command_t **url_command_parse(char *text);
// Moves the request's URL commands into the connection. 1 goes on; 0 when a
// redirect was sent and the request ends.
int url_command_extract(CONNECTION_T *connection);
// The first command of that name (any letter case), or null.
url_command_t *url_command_find(url_command_t **commands, const char *name);
// A new string of the labels of every command, "" for none.
char *url_command_create(url_command_t **commands);
// A new absolute URL: location with the connection's commands in front of
// its host.
char *url_command_add(CONNECTION_T *connection, const char *location);
// Frees every command and the array; null does nothing.
void url_command_free(url_command_t **commands);
// One URL-command line per command.
void url_command_log(url_command_t **commands);
