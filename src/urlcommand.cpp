// URL commands (see urlcommand.h).
//
// A command label is "xx--name." or "xx--name[options]." at the front of a
// host name (or of a decoded URL part). url_command_parse() takes every
// label off the front in one pass and moves the rest down once, so a host
// of many labels costs time linear in its length.
//
// The command arrays made here belong to the caller (the connection, for
// one request) and are freed with url_command_free(). Nothing here keeps
// state or takes a lock; it runs in the worker that owns the connection.
#include "urlcommand.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "connection.h"
#include "header.h"
#include "headerio.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

// Longest URL text and Location the commands rebuild, in characters.
#define URL_COMMAND_URL_MAX 4095

static const char url_command_prefix[] = "xx--";
#define URL_COMMAND_PREFIX_LEN 4

// A byte that must not reach a header line or a log line.
static int url_command_bad_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

static int url_command_clean(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (url_command_bad_byte((unsigned char)text[i]))
            return 0;
    return 1;
}

// Appends one command to the null-ended array of count entries and room
// slots (room counts the null end too).
static url_command_t **url_command_push(url_command_t **array, size_t *count, size_t *room,
                                        url_command_t *command)
{
    if (*count + 2 > *room) {
        size_t grown = *room < 4 ? 4 : *room * 2;
        url_command_t **bigger =
            static_cast<url_command_t **>(realloc(array, grown * sizeof(*array)));
        if (bigger == nullptr)
            FATAL_ALLOC(grown * sizeof(*array));
        array = bigger;
        *room = grown;
    }
    array[(*count)++] = command;
    array[*count] = nullptr;
    return array;
}

// Reads the label at text (which begins with "xx--"). 0 when it is not a
// command label: no "." ends it, or its name or options hold a control
// byte. Otherwise *end points past its ".".
static url_command_t *url_command_label(const char *text, const char **end)
{
    const char *start = text + URL_COMMAND_PREFIX_LEN;
    const char *dot = strchr(start, '.');
    const char *open, *close = nullptr;
    size_t name_length;

    if (dot == nullptr)
        return nullptr;

    open = static_cast<const char *>(memchr(start, '[', dot - start));
    if (open != nullptr)
        close = static_cast<const char *>(memchr(open + 1, ']', dot - open - 1));
    name_length = (open != nullptr ? open : dot) - start;

    if (!url_command_clean(start, name_length))
        return nullptr;
    if (close != nullptr && !url_command_clean(open + 1, close - open - 1))
        return nullptr;

    url_command_t *command = static_cast<url_command_t *>(malloc(sizeof(url_command_t)));
    if (command == nullptr)
        FATAL_ALLOC(sizeof(url_command_t));
    command->name = s_strndup(start, name_length);
    command->options = close != nullptr ? s_strndup(open + 1, close - open - 1) : nullptr;
    *end = dot + 1;
    return command;
}

url_command_t **url_command_parse(char *text)
{
    url_command_t **array = nullptr;
    size_t count = 0, room = 0;
    const char *at = text;

    if (text == nullptr)
        return nullptr;

    while (strncasecmp(at, url_command_prefix, URL_COMMAND_PREFIX_LEN) == 0) {
        const char *end;
        url_command_t *command = url_command_label(at, &end);
        if (command == nullptr)
            break;
        array = url_command_push(array, &count, &room, command);
        at = end;
    }

    if (at != text)
        memmove(text, at, strlen(at) + 1);
    return array;
}

url_command_t *url_command_find(url_command_t **commands, const char *name)
{
    if (commands == nullptr || name == nullptr)
        return nullptr;
    for (int i = 0; commands[i] != nullptr; i++)
        if (strcasecmp(commands[i]->name, name) == 0)
            return commands[i];
    return nullptr;
}

char *url_command_create(url_command_t **commands)
{
    std::string labels;

    for (int i = 0; commands != nullptr && commands[i] != nullptr; i++) {
        labels += url_command_prefix;
        labels += commands[i]->name;
        if (commands[i]->options != nullptr) {
            labels += '[';
            labels += commands[i]->options;
            labels += ']';
        }
        labels += '.';
    }
    return s_strndup(labels.data(), labels.size());
}

// The text cut at URL_COMMAND_URL_MAX characters, as a new string.
static char *url_command_cut(const std::string &text)
{
    return s_strndup(text.data(), std::min(text.size(), (size_t)URL_COMMAND_URL_MAX));
}

static const char *url_command_text(const char *text)
{
    return text != nullptr ? text : "";
}

char *url_command_add(CONNECTION_T *connection, const char *location)
{
    HEADER *request = connection != nullptr ? connection->request : nullptr;
    const char *scheme = request != nullptr ? url_command_text(request->scheme) : "http";
    const char *host = request != nullptr ? url_command_text(request->host) : "";
    int port = request != nullptr ? request->port : 80;
    char *labels = url_command_create(connection != nullptr ? connection->url_commands : nullptr);
    std::string result = std::string(scheme) + "://" + labels;
    const char *after;

    free(labels);
    location = url_command_text(location);

    if ((after = strstr(location, "://")) != nullptr) {
        result += after + 3;
    } else {
        result += host;
        result += ':';
        result += std::to_string(port);
        if (location[0] != '/' && request != nullptr && request->path != nullptr) {
            const char *slash = strrchr(request->path, '/');
            if (slash != nullptr)
                result.append(request->path, slash - request->path + 1);
        }
        result += location;
    }
    return url_command_cut(result);
}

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

void url_command_log(url_command_t **commands)
{
    for (int i = 0; commands != nullptr && commands[i] != nullptr; i++) {
        if (commands[i]->options != nullptr)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", commands[i]->name,
                   commands[i]->options);
        else
            putlog(LOG_URLCOMMAND, "command: %s", commands[i]->name);
    }
}

// ---------------------------------------------------------------- extracting

// Whether the URL-decoded form of the first length bytes of text begins
// with "xx--" (any case), decoding only as far as needed and allocating
// nothing: the common request without labels leaves here. Decodes as
// url_decode() does.
static int url_command_decoded_prefix(const char *text, size_t length)
{
    size_t i = 0, n = strnlen(text, length);

    for (int k = 0; k < URL_COMMAND_PREFIX_LEN; k++) {
        int c;

        if (i >= n)
            return 0;
        if (text[i] == '+') {
            c = ' ';
            i++;
        } else if (text[i] == '%' && i + 2 < n) {
            int high = hex_value((unsigned char)text[i + 1]);
            int low = hex_value((unsigned char)text[i + 2]);
            c = high < 0 ? 0 : (low < 0 ? high : high * 16 + low);
            i += 3;
        } else {
            c = (unsigned char)text[i++];
        }
        if (tolower(c) != url_command_prefix[k])
            return 0;
    }
    return 1;
}

// Commands of the request line or the Host line; 0 when there are none.
static url_command_t **url_command_request(HEADER *request)
{
    url_command_t **commands;

    if (request->type == HEADER_DIRECT_REQUEST && request->host_header != nullptr)
        return url_command_parse(request->host_header);

    if (request->type == HEADER_DIRECT_REQUEST) {
        const char *path = url_command_text(request->path);
        const char *second = path[0] == '/' ? strchr(path + 1, '/') : nullptr;
        if (second == nullptr || !url_command_decoded_prefix(path + 1, second - path - 1))
            return nullptr;

        char *segment = url_decode(path + 1, second - path - 1);
        if (segment == nullptr)
            FATAL_ALLOC(second - path);
        commands = url_command_parse(segment);
        free(segment);
        if (commands != nullptr) {
            char *rest = s_strndup(second, strlen(second));
            free(request->path);
            request->path = rest;
            header_path_normal_update(request);
        }
        return commands;
    }

    if (request->host == nullptr || strncasecmp(request->host, url_command_prefix,
                                                URL_COMMAND_PREFIX_LEN) != 0)
        return nullptr;
    commands = url_command_parse(request->host);
    if (commands != nullptr) {
        char url[URL_COMMAND_URL_MAX + 1];
        snprintf(url, sizeof(url), "%s://%s:%d%s", url_command_text(request->scheme),
                 request->host, request->port, url_command_text(request->path));
        free(request->url);
        request->url = s_strndup(url, strlen(url));
    }
    return commands;
}

// The host and port the redirect names: the request's host, else the Host
// value, whose ":port" (when it has one) replaces the request's port.
static std::string url_command_redirect_host(HEADER *request, int *port)
{
    *port = request->port;
    if (request->host != nullptr)
        return request->host;

    std::string host = request->host_header;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        *port = atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    return host;
}

// Sends the 302 to the request's URL with the Referer's commands in front
// of its host. 0 when the Location would carry a byte no header may hold:
// then nothing is sent.
static int url_command_redirect(CONNECTION_T *connection, url_command_t **commands)
{
    HEADER *request = connection->request;
    int port;
    std::string host = url_command_redirect_host(request, &port);
    char *labels = url_command_create(commands);
    char location[URL_COMMAND_URL_MAX + 1];

    snprintf(location, sizeof(location), "%s://%s%s:%d%s", url_command_text(request->scheme),
             labels, host.c_str(), port, url_command_text(request->path));
    free(labels);
    if (!url_command_clean(location, strlen(location)))
        return 0;

    HEADER *response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = HEADER_HTTP11;
    response->status = 302;
    response->content_length = 0;
    response->flags |= HEADER_LENGTH;
    response->location = s_strndup(location, strlen(location));
    header_send(response, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_header_free(response);
    return 1;
}

// The Referer without its commands: "scheme://" and the rest URL-encoded.
static void url_command_referer_rewrite(HEADER *request, const char *rest)
{
    char *encoded = url_encode(rest, strlen(rest));
    std::string value;

    if (encoded == nullptr)
        FATAL_ALLOC(3 * strlen(rest) + 1);
    value = std::string(url_command_text(request->scheme)) + "://" + encoded;
    free(encoded);
    free(request->referer);
    request->referer = s_strndup(value.data(), value.size());
}

int url_command_extract(CONNECTION_T *connection)
{
    HEADER *request;
    url_command_t **referer_commands;
    const char *after;
    char *decoded;

    if (connection == nullptr)
        return 1;
    url_command_free(connection->url_commands);
    connection->url_commands = nullptr;
    request = connection->request;
    if (request == nullptr)
        return 1;

    connection->url_commands = url_command_request(request);

    if (request->referer == nullptr)
        return 1;
    after = strstr(request->referer, "://");
    after = after != nullptr ? after + 3 : request->referer;
    if (!url_command_decoded_prefix(after, strlen(after)))
        return 1;

    decoded = url_decode(after, strlen(after));
    if (decoded == nullptr)
        FATAL_ALLOC(strlen(after) + 1);
    referer_commands = url_command_parse(decoded);
    if (referer_commands == nullptr) {
        free(decoded);
        return 1;
    }
    url_command_referer_rewrite(request, decoded);
    free(decoded);

    if (connection->url_commands != nullptr) {
        url_command_free(referer_commands);
        return 1;
    }
    if (request->method != nullptr && strcmp(request->method, "GET") == 0 &&
        (request->host != nullptr || request->host_header != nullptr) &&
        url_command_redirect(connection, referer_commands)) {
        url_command_free(referer_commands);
        return 0;
    }
    connection->url_commands = referer_commands;
    return 1;
}
