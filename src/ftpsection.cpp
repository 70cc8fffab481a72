// The FTP section's options (see ftpsection.h).
#include "ftpsection.h"

// Stays null until system construction makes the section, and each ftpsection_* wrapper below
// falls back to its default while it is null.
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
    // The integer options are read with atomic_read and without the section's lock, so these
    // getters never wait on a writer in update().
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
    // The text is copied while the read lock is held, so the caller gets its own string that stays
    // valid after unlock.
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

// ---------------------------------------------------------------------------
// The options through ftp_section

int ftpsection_passive()
{
    return ftp_section != nullptr ? ftp_section->passive_get() : 1;
}

int ftpsection_timeout()
{
    int seconds = ftp_section != nullptr ? ftp_section->timeout_get() : 0;

    // A time-out of 0 or below counts as unset: a configured 0 or -5 gives
    // FTPSECTION_TIMEOUT_DEFAULT, 120, and 45 stays 45.
    return seconds > 0 ? seconds : FTPSECTION_TIMEOUT_DEFAULT;
}

int ftpsection_sortorder()
{
    return ftp_section != nullptr ? ftp_section->sortorder_get() : 0;
}

int ftpsection_sortfield()
{
    return ftp_section != nullptr ? ftp_section->sortfield_get() : 0;
}

int ftpsection_login(std::string *user, std::string *password)
{
    // Without the section the caller's strings are left as they were and 0 tells it there is no
    // login.
    if (ftp_section == nullptr)
        return 0;
    *user = ftp_section->user_get();
    *password = ftp_section->password_get();
    return 1;
}
