// The outside HTTP authentication service that verifies NTLM and Negotiate
// logins for the authentication stage.
//
// There is no relay yet: ntlm_communicate answers as when the service
// cannot be reached, leaving the connection's exchange state as it was,
// so the client gets the login challenge again.
#pragma once

struct CONNECTION_T;

// Runs the whole exchange for the connection's login: 200 when the service
// accepted it, else 407. Callers test connection->authservice_state (2:
// authenticated) rather than the result. scratch is not used.
int ntlm_communicate(CONNECTION_T *connection, char *scratch);
