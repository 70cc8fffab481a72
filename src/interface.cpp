// The web interface entry points and diagnostic pages, serving nothing yet,
// and the form parser (see interface.h).
#include "interface.h"

#include <cstdlib>

#include "misc.h"

bool interface_request(CONNECTION_T *connection)
{
    (void) connection;
    return false;
}

void interface_handle_request(CONNECTION_T *connection)
{
    (void) connection;
}

// The URL-decoded copy of text.
static std::string cgimap_decode(const std::string &text)
{
    char *decoded = url_decode(text.c_str(), text.size());
    std::string result;

    if (decoded == nullptr)
        return text;
    result = decoded;
    free(decoded);
    return result;
}

CGIMap::CGIMap(const std::string &text)
{
    parse(text);
}

void CGIMap::parse(const std::string &text)
{
    size_t start = 0;

    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            size_t equal = pair.find('=');
            std::string name = pair.substr(0, equal);
            std::string value = equal == std::string::npos ? "" : pair.substr(equal + 1);
            (*this)[cgimap_decode(name)] = cgimap_decode(value);
        }
        start = end + 1;
    }
}

int interface_stylesheet(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

void interface_send_response(CONNECTION_T *connection, Filebuf *page)
{
    (void) connection;
    (void) page;
}

void interface_cookies_show(CONNECTION_T *connection) { (void) connection; }
void limits_show(CONNECTION_T *connection) { (void) connection; }
void cache_show(CONNECTION_T *connection) { (void) connection; }
void show_profiles(CONNECTION_T *connection) { (void) connection; }
void show_proxytest(CONNECTION_T *connection) { (void) connection; }
void show_variables(CONNECTION_T *connection) { (void) connection; }
void show_headers(CONNECTION_T *connection) { (void) connection; }
void show_htmltree(CONNECTION_T *connection) { (void) connection; }

void show_filebuf(CONNECTION_T *connection, Filebuf *body)
{
    (void) connection;
    (void) body;
}
