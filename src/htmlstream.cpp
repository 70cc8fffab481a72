// HTMLStream (see htmlstream.h). Stand-in: bytes are dropped, no node is
// made.
#include "htmlstream.h"

#include "filebuf.h"

HTMLStream::HTMLStream() : text(new Filebuf()) {}
HTMLStream::~HTMLStream() { delete text; }
int HTMLStream::Callback(const char *name, htmlstream_callback_t function, void *data) { (void) name; (void) function; (void) data; return 0; }
void HTMLStream::Add(const char *bytes, size_t length) { (void) bytes; (void) length; }
htmlstream_tag *htmlstream_tag_parse(const char *text, size_t length) { (void) text; (void) length; return nullptr; }
void htmlstream_tag_free(htmlstream_tag *tag) { (void) tag; }
void htmlstream_tree_free(htmlstream_node *node) { (void) node; }
void htmlstream_free(HTMLStream *stream) { delete stream; }
