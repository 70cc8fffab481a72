// Feeds each input as the value of a Proxy-Authorization line through the
// scheme word and the Basic decoding of the authentication stage, for each
// scheme a connection may have recorded before, and stops on a broken
// invariant besides the sanitizers' checks:
//  - the recorded scheme is one of the three;
//  - a usable Basic line splits into a user name and a password that lie
//    inside the decoded text, neither longer than what was decoded, and
//    the user name holds no control byte;
//  - any other result leaves no user name.
// No section is needed: the reading of the line is a function of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access.h"
#include "connection.h"

#include "fuzz_input.h"

static void check_credentials(const char *value, int scheme)
{
    access_credentials_t credentials;
    int kind = access_credentials_read(value, scheme, &credentials);

    CHECK(credentials.scheme == AUTH_SCHEME_BASIC || credentials.scheme == AUTH_SCHEME_NTLM ||
          credentials.scheme == AUTH_SCHEME_NEGOTIATE);
    if (kind != ACCESS_LINE_BASIC) {
        CHECK(credentials.user == nullptr && credentials.password == nullptr);
        return;
    }
    CHECK(credentials.scheme == AUTH_SCHEME_BASIC);
    const char *text = credentials.text;
    const char *end = text + sizeof(credentials.text);
    CHECK(credentials.user == text);
    CHECK(credentials.password > credentials.user && credentials.password < end);
    CHECK(memchr(credentials.password, '\0', end - credentials.password) != nullptr);

    size_t user_length = strlen(credentials.user);
    size_t password_length = strlen(credentials.password);
    // user, the ":" that was cut, the password: all decoded bytes
    size_t decoded = user_length + 1 + password_length;
    CHECK(decoded < sizeof(credentials.text));
    CHECK(decoded <= strlen(value) / 4 * 3);
    CHECK(credentials.password == credentials.user + user_length + 1);
    for (const unsigned char *p = (const unsigned char *) credentials.user; *p != '\0'; p++)
        CHECK(*p >= 0x20 && *p != 0x7F);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *value = fuzz_text(data, size);
    check_credentials(value, AUTH_SCHEME_BASIC);
    check_credentials(value, AUTH_SCHEME_NTLM);
    check_credentials(value, AUTH_SCHEME_NEGOTIATE);
    free(value);
    return 0;
}
