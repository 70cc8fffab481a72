// URL record and URL texts; string, array and path utilities.
//
// Every new result is allocated with the x-wrappers and released by the
// caller with free() (a URL with url_free(), a string array with
// array_free()). When the allocation of a new string is refused, the
// function returns null (the wrapper has logged the refusal). A refused
// URL or address record, array block, string_append() or path_to_url()
// block is a fatal_alloc stop.
//
// None of these functions takes a lock; the only state kept between calls
// is the MD5 method md5_string() fetches once. Any thread may call them on
// data it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct STACK_T;
struct HOSTENT;

// Longest URL path (and request target) the proxy accepts, in characters.
// A longer one is refused, never cut.
#define URL_PATH_MAX 8191

// A URL split into its parts. Created by url_parse() (or by a caller that
// fills it with heap strings), freed by url_free(), which frees every
// string. Owned by one thread at a time; no lock.
struct URL {
    char *user;       // credentials written before the host, or null
    char *password;   // null when user is null
    char *scheme;     // lower case: "http", "ftp", ...
    char *host;       // lower case, no byte <= 0x20 or >= 0x80
    char *path;       // starts with "/", no "#" fragment, at most URL_PATH_MAX
    int port;         // explicit port 0..65535, or the scheme's default
};

URL *url_parse(const char *text);
char *url_create(const URL *url);
void url_free(URL *url);
int urlcmp(const URL *a, const URL *b);
int protocol_port(const char *scheme);
int url_strip(char *s);
char *url_path_fix(const char *path);
char *url_encode(const char *text, size_t length);
char *url_decode(const char *text, size_t length);
int hex_value(unsigned char c);
char *path_to_url(const char *path);
char *ftpport_create(const struct sockaddr_in *address);
struct sockaddr_in *ftpport_parse(const char *text);

// Bounded text.
char *s_strncpy(char *dst, const char *src, size_t size);
char *s_strncat(char *dst, const char *src, size_t size);
size_t s_strnlen(const char *s, size_t n);
void s_strip_char(char *s, char a, char b);
char *s_strcasestr(const char *text, const char *pattern);
char *string_append(char *s, const char *text);
int string_tolower(char *s);
int string_toupper(char *s);
int signed_to_unsigned_char(const char *s, unsigned char *out);
int isempty(const char *s, size_t n);
char *s_strndup(const char *text, size_t length);
int isip(const char *s);

// String arrays: a heap block of string pointers ending with a null
// pointer, each string a heap copy owned by the array. A null array counts
// as empty where noted.
char **string_break(const char *text, char separator);
char *array_merge(char **array, char separator);
int array_length(char **array);
int array_find(char **array, const char *s);
char **array_add(char **array, const char *s);
char **array_delete(char **array, const char *s);
char **array_dup(char **array);
void array_free(char **array);
void stack_free(STACK_T *node);
void hostent_free(HOSTENT *hostent);

// Formatting.
// string_to_html flags: 1 line feeds become "<br>" (flags exactly 1 also
// wrap at the general section's line length), 2 blanks become "&nbsp;",
// 4 a backslash goes before each of ';.?/\[]{}()+*|$
char *string_to_html(const char *text, int flags);
char *filesize(uint64_t n);
char *mode_create(unsigned int mode);
unsigned int mode_parse(const char *text);
char *md5_string(const char *text, char *out);
const char *code_to_error(int code);
const char *error_to_template(int code);
char *resolve_path(const char *path);
