// The general section without its rules (see general.h).
#include "general.h"

#include <memory>

#include "connection.h"
#include "xml.h"

GeneralSection *general_section = nullptr;

// The definition of the five options, used when a general section is made
// while no definition document is loaded.
static const char general_definition[] =
    "<section><general><comment>General</comment><desc>General</desc><global>"
    "<hostname n=\"0\"><comment>Host name</comment><value></value><type>STRING</type><desc></desc></hostname>"
    "<tempdir n=\"1\"><comment>Temporary directory</comment><value>/tmp</value><type>STRING</type><desc></desc></tempdir>"
    "<linelength n=\"2\"><comment>Line length</comment><value>80</value><type>INT</type><desc></desc></linelength>"
    "<poolsize n=\"3\"><comment>Server pool size</comment><value>20</value><type>INT</type><desc></desc></poolsize>"
    "<pooltimeout n=\"4\"><comment>Server pool time-out</comment><value>60</value><type>INT</type><desc></desc></pooltimeout>"
    "</global></general></section>";

// Set while the built-in definition stands in for sectionxml; only the
// constructing thread reads it.
static bool general_builtin;

// The section's name; first installs the built-in definition when no
// definition document is loaded.
static std::string general_prepare(void)
{
    if (sectionxml == nullptr) {
        sectionxml = xml_document_new();
        sectionxml->Parse(general_definition);
        general_builtin = true;
    }
    return "general";
}

GeneralSection::GeneralSection() : Section(general_prepare(), SECTION_RWLOCK)
{
    if (general_builtin) {
        sectionxml.reset();
        general_builtin = false;
    }
    update();
}

// Called with the write lock held (or before the section is shared).
void GeneralSection::update()
{
    linelength.store(options[GENERAL_OPTION_LINELENGTH].ivalue, std::memory_order_relaxed);
}

int GeneralSection::option_int(int position)
{
    return atomic_read(&options[position].ivalue);
}

int GeneralSection::linelength_get()
{
    return linelength.load(std::memory_order_relaxed);
}

void GeneralSection::linelength_set(int n)
{
    linelength.store(n, std::memory_order_relaxed);
}

int GeneralSection::poolsize_get()
{
    return option_int(GENERAL_OPTION_POOLSIZE);
}

int GeneralSection::pooltimeout_get()
{
    return option_int(GENERAL_OPTION_POOLTIMEOUT);
}

std::string GeneralSection::hostname_get()
{
    std::string text;

    read_lock();
    text = options[GENERAL_OPTION_HOSTNAME].text;
    unlock();
    return text;
}

std::string GeneralSection::tempdir_get()
{
    std::string text;

    read_lock();
    text = options[GENERAL_OPTION_TEMPDIR].text;
    unlock();
    return text;
}

General *GeneralSection::find(CONNECTION_T *connection)
{
    (void) connection;
    return nullptr;
}

int GeneralSection::ctimeout_get(CONNECTION_T *connection)
{
    (void) connection;
    return GENERAL_CTIMEOUT_DEFAULT;
}

int GeneralSection::timeout_get(CONNECTION_T *connection)
{
    if (connection != nullptr)
        connection->timeout = GENERAL_TIMEOUT_DEFAULT;
    return GENERAL_TIMEOUT_DEFAULT;
}

int GeneralSection::keeptimeout_get(CONNECTION_T *connection)
{
    if (connection != nullptr)
        connection->keeptimeout = GENERAL_KEEPTIMEOUT_DEFAULT;
    return GENERAL_KEEPTIMEOUT_DEFAULT;
}

uint32_t GeneralSection::maxdbuffer_get(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

uint32_t GeneralSection::maxubuffer_get(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

int GeneralSection::bufferwait_get(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

int GeneralSection::cportrange_check(CONNECTION_T *connection, int port)
{
    (void) connection;
    (void) port;
    return 1;
}

int GeneralSection::encodemime_check(CONNECTION_T *connection, const char *mime)
{
    (void) connection;
    (void) mime;
    return 0;
}

int GeneralSection::compressout_get(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

int GeneralSection::compressin_get(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

int GeneralSection::xforwardedfor_get(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}

int GeneralSection::via_get(CONNECTION_T *connection)
{
    (void) connection;
    return 0;
}
