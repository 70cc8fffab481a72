// PAM verification of Basic logins (see pam.h).
#include "pam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "globals.h"
#include "log.h"
#include "mem.h"
#include "password_cache.h"

namespace {

// One row of the failure texts: the PAM status and its message format.
struct PAM_MSG_ROW {
    // Status value this row stands for; it must equal the row's index plus one, which the
    // static_asserts below check for every row.
    int code;
    // printf format that takes the status once through %d; display_pam_msg formats it into a
    // buffer of AUTH_PAM_MSG_MAX characters, so longer texts are cut.
    const char *format;
};

// Row k holds status k + 1.
constexpr PAM_MSG_ROW pam_msg_table[] = {
    {1, "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module"},
    {2, "[pam: %d: PAM_SYMBOL_ERR] Symbol not found"},
    {3, "[pam: %d: PAM_SERVICE_ERR] Error in service module"},
    {4, "[pam: %d: PAM_SYSTEM_ERR] System error"},
    {5, "[pam: %d: PAM_BUF_ERR] Memory buffer error"},
    {6, "[pam: %d: PAM_PERM_DENIED] Permission denied"},
    {7, "[pam: %d: PAM_AUTH_ERR] Authentication failure"},
    {8, "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials"},
    {9, "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication information"},
    {10, "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module"},
    {11, "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has been reached. No further retries should be attempted"},
    {12, "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the machine security policies require that the password should be changed beccause the password is NULL or it has aged"},
    {13, "[pam: %d: PAM_ACCT_EXPIRED] User account has expired"},
    {14, "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session"},
    {15, "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials unavailable"},
    {16, "[pam: %d: PAM_CRED_EXPIRED] User credentials expired"},
    {17, "[pam: %d: PAM_CRED_ERR] Failure setting user credentials"},
    {18, "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present"},
    {19, "[pam: %d: PAM_CONV_ERR] Conversation error"},
    {20, "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error"},
    {21, "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered"},
    {22, "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy"},
    {23, "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled"},
    {24, "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service"},
    {25, "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is required, optional, or sufficient"},
    {26, "[pam: %d: PAM_ABORT] Critical error (?module fail now request) "},
    {27, "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired"},
    {28, "[pam: %d: PAM_MODULE_UNKNOWN] module is not known"},
    {29, "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()"},
    {30, "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available yet"},
    {31, "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication stack. Before calling again, verify that conversation is completed"},
    {32, "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values"},
};

// Row count, checked below to be 32, so statuses 1 to 32 index the table directly as status - 1.
constexpr int pam_msg_rows = sizeof(pam_msg_table) / sizeof(pam_msg_table[0]);

// Whether the row for status value names it: its code is value and its
// text carries ": <name>]".
constexpr bool pam_msg_row_is(int value, const char *name)
{
    if (value < 1 || value > pam_msg_rows)
        return false;
    // Range is checked first so this index never leaves the table.
    const PAM_MSG_ROW &row = pam_msg_table[value - 1];
    if (row.code != value)
        return false;
    const char *text = row.format;
    // Tries name after every ": " in the text and moves on at any mismatch. For PAM_AUTH_ERR, the
    // first ": " (after "pam") is followed by "%d" and fails; the second is followed by the name
    // and then "]", so the row passes.
    for (; *text != '\0'; text++) {
        if (text[0] != ':' || text[1] != ' ')
            continue;
        size_t i = 0;
        // A terminator in text differs from any character of name, so the loop stops there and
        // never reads past the string.
        while (name[i] != '\0' && text[2 + i] == name[i])
            i++;
        if (name[i] == '\0' && text[2 + i] == ']')
            return true;
    }
    return false;
}

// Fails the build when the platform's value for a status does not lead to the row naming it, so a
// PAM header with other numbering cannot pick the wrong message.
#define PAM_MSG_CHECK(name) \
    static_assert(pam_msg_row_is(name, #name), "PAM failure row for " #name)

// One row per status from 1 to 32; a new row needs this count and a new check changed together.
static_assert(pam_msg_rows == 32);
PAM_MSG_CHECK(PAM_OPEN_ERR);
PAM_MSG_CHECK(PAM_SYMBOL_ERR);
PAM_MSG_CHECK(PAM_SERVICE_ERR);
PAM_MSG_CHECK(PAM_SYSTEM_ERR);
PAM_MSG_CHECK(PAM_BUF_ERR);
PAM_MSG_CHECK(PAM_PERM_DENIED);
PAM_MSG_CHECK(PAM_AUTH_ERR);
PAM_MSG_CHECK(PAM_CRED_INSUFFICIENT);
PAM_MSG_CHECK(PAM_AUTHINFO_UNAVAIL);
PAM_MSG_CHECK(PAM_USER_UNKNOWN);
PAM_MSG_CHECK(PAM_MAXTRIES);
PAM_MSG_CHECK(PAM_NEW_AUTHTOK_REQD);
PAM_MSG_CHECK(PAM_ACCT_EXPIRED);
PAM_MSG_CHECK(PAM_SESSION_ERR);
PAM_MSG_CHECK(PAM_CRED_UNAVAIL);
PAM_MSG_CHECK(PAM_CRED_EXPIRED);
PAM_MSG_CHECK(PAM_CRED_ERR);
PAM_MSG_CHECK(PAM_NO_MODULE_DATA);
PAM_MSG_CHECK(PAM_CONV_ERR);
PAM_MSG_CHECK(PAM_AUTHTOK_ERR);
PAM_MSG_CHECK(PAM_AUTHTOK_RECOVERY_ERR);
PAM_MSG_CHECK(PAM_AUTHTOK_LOCK_BUSY);
PAM_MSG_CHECK(PAM_AUTHTOK_DISABLE_AGING);
PAM_MSG_CHECK(PAM_TRY_AGAIN);
PAM_MSG_CHECK(PAM_IGNORE);
PAM_MSG_CHECK(PAM_ABORT);
PAM_MSG_CHECK(PAM_AUTHTOK_EXPIRED);
PAM_MSG_CHECK(PAM_MODULE_UNKNOWN);
PAM_MSG_CHECK(PAM_BAD_ITEM);
PAM_MSG_CHECK(PAM_CONV_AGAIN);
PAM_MSG_CHECK(PAM_INCOMPLETE);
PAM_MSG_CHECK(_PAM_RETURN_VALUES);

// Whether a failure means wrong credentials, so that the pair is refused
// from the cache until it expires.
bool pam_msg_cached(int code)
{
    // Only statuses that reject the user or password are remembered; module and system errors are
    // not, so they do not put a valid pair on the refused list.
    switch (code) {
    case PAM_PERM_DENIED:
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_NEW_AUTHTOK_REQD:
        return true;
    default:
        return false;
    }
}

// Frees the first count answers and the array.
void auth_pam_answers_free(struct pam_response *answers, int count)
{
    // Only the first count entries hold strings from xstrdup; later slots are unset, so count must
    // not go past those filled.
    for (int i = 0; i < count; i++)
        free(answers[i].resp);
    free(answers);
}

} // namespace

void display_pam_msg(int code, const char *user, const char *password, bool remember)
{
    char text[AUTH_PAM_MSG_MAX + 1] = "";

    // Codes with no row format nothing and leave the password cache untouched.
    if (code < 1 || code > pam_msg_rows) {
        putlog(LOG_ERROR, "security: system: %s", text);
        return;
    }
    // The pair is refused in the password cache only when the caller asks for it and the status
    // means wrong credentials.
    if (remember && pam_msg_cached(code))
        update_password_cache(user, password, PASSWORD_CACHE_REFUSED);
    // Index code - 1 is the row for code, as the static_asserts prove; snprintf cuts the message
    // at AUTH_PAM_MSG_MAX characters.
    snprintf(text, sizeof(text), pam_msg_table[code - 1].format, code);
    putlog(LOG_ERROR, "security: system: %s", text);
}

int auth_pam_talker(int count, const struct pam_message **messages,
                    struct pam_response **responses, void *appdata)
{
    // appdata is the AUTH_PAM_CONV that auth_pam put into pam_conv; auth_pam's frame holds it
    // until pam_end.
    const AUTH_PAM_CONV *conv = static_cast<const AUTH_PAM_CONV *>(appdata);

    (void) messages;
    // Rejects counts outside what PAM may pass, and a missing password, before anything is
    // allocated.
    if (count < 1 || count > PAM_MAX_NUM_MSG || conv == nullptr
        || conv->password == nullptr || responses == nullptr)
        return PAM_CONV_ERR;

    // count is at most PAM_MAX_NUM_MSG here, so the product cannot overflow.
    size_t size = (size_t)count * sizeof(struct pam_response);
    struct pam_response *answers = (struct pam_response *)xmalloc(size);
    if (answers == nullptr)
        return PAM_BUF_ERR;
    // Every message, whatever it asks, gets its own copy of the password; by PAM's convention the
    // caller of the conversation frees the array and each resp after taking *responses.
    for (int i = 0; i < count; i++) {
        answers[i].resp = xstrdup(conv->password);
        answers[i].resp_retcode = 0;
        // On a failed copy, the i answers already made are freed, and *responses is left
        // untouched.
        if (answers[i].resp == nullptr) {
            auth_pam_answers_free(answers, i);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

int auth_pam(const char *user, const char *password)
{
    // data and conv stay on this frame for the whole PAM session, which ends at pam_end below.
    AUTH_PAM_CONV data = {user, password};
    struct pam_conv conv = {auth_pam_talker, &data};
    pam_handle_t *handle = nullptr;

    if (user == nullptr || password == nullptr)
        return PAM_AUTH_ERR;
    // pamfile names the PAM service. Each step runs only if the one before succeeded, so the
    // result is the first failure, or PAM_SUCCESS after both the password check and the account
    // check.
    int status = pam_start(pamfile, user, &conv, &handle);
    if (status == PAM_SUCCESS)
        status = pam_authenticate(handle, AUTH_PAM_FLAGS);
    if (status == PAM_SUCCESS)
        status = pam_acct_mgmt(handle, AUTH_PAM_FLAGS);
    // pam_start can fail before it sets handle; handle starts null, so only a started session is
    // ended.
    if (handle != nullptr)
        pam_end(handle, PAM_SUCCESS);
    return status;
}
