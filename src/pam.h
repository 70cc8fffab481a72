// PAM verification of Basic logins.
//
// auth_pam() checks a user name and password against the PAM service named
// by pamfile (-x), with a handle of its own for each call, so any number of
// workers may verify at once. The caller (the access section's login check)
// holds the access section's read lock around it; nothing here locks
// anything but the password cache, which display_pam_msg() writes.
#pragma once

#include <security/pam_appl.h>

// pam_authenticate and pam_acct_mgmt refuse an empty password.
#define AUTH_PAM_FLAGS PAM_DISALLOW_NULL_AUTHTOK

// Longest logged PAM failure text.
#define AUTH_PAM_MSG_MAX 2047

// 0 when PAM accepts the password and the account, else the status of the
// first step that failed (pam_start's included). The handle is ended with
// PAM_SUCCESS on every path that made one. A null text is refused with
// PAM_AUTH_ERR without asking PAM (which would otherwise prompt for a user
// name and get the password).
int auth_pam(const char *user, const char *password);

// The conversation function: answers each of count messages, whatever its
// style, with a new copy of the password in appdata (an AUTH_PAM_CONV).
// PAM frees the answers. PAM_BUF_ERR, with nothing left allocated, when an
// allocation fails; PAM_CONV_ERR for a count below 1 or without data.
int auth_pam_talker(int count, const struct pam_message **messages,
                    struct pam_response **responses, void *appdata);

// What auth_pam hands its conversation.
struct AUTH_PAM_CONV {
    const char *user;
    const char *password;
};

// Logs a failed PAM login, "security: system: <text>" in the error category,
// the text formed from the code's row (empty for a code outside 1 to 32).
// When remember is set and the code means wrong credentials (PAM_PERM_DENIED,
// PAM_AUTH_ERR, PAM_USER_UNKNOWN, PAM_MAXTRIES, PAM_NEW_AUTHTOK_REQD) the
// pair is first stored as refused in the password cache, which must exist.
// Any other code is a failure to ask, never remembered. The caller clears
// remember when PAM may not be the right judge of the user (the directory,
// which might know the user, could not be asked).
void display_pam_msg(int code, const char *user, const char *password, bool remember);
