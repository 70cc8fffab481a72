// The FTP section's options (see ftpsection.h).
#include "ftpsection.h"

FtpSection *ftp_section = nullptr;

// Option positions.
enum {
    FTP_OPTION_PASSIVE = 0,
    FTP_OPTION_TIMEOUT = 1,
    FTP_OPTION_USER = 2,
    FTP_OPTION_PASSWORD = 3,
    FTP_OPTION_SORTORDER = 4,
    FTP_OPTION_SORTFIELD = 5,
};

FtpSection::FtpSection() : Section("ftp", SECTION_RWLOCK)
{
}

void FtpSection::update()
{
}

int FtpSection::passive_get()
{
    return atomic_read(&options[FTP_OPTION_PASSIVE].ivalue);
}

int FtpSection::timeout_get()
{
    return atomic_read(&options[FTP_OPTION_TIMEOUT].ivalue);
}

int FtpSection::sortorder_get()
{
    return atomic_read(&options[FTP_OPTION_SORTORDER].ivalue);
}

int FtpSection::sortfield_get()
{
    return atomic_read(&options[FTP_OPTION_SORTFIELD].ivalue);
}

std::string FtpSection::user_get()
{
    std::string text;

    read_lock();
    text = options[FTP_OPTION_USER].text;
    unlock();
    return text;
}

std::string FtpSection::password_get()
{
    std::string text;

    read_lock();
    text = options[FTP_OPTION_PASSWORD].text;
    unlock();
    return text;
}
