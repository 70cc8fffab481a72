// Refusals and failures the proxy answers itself (see refusal.h).
#include "refusal.h"

#include "connection.h"
#include "logentry.h"
#include "templates.h"

// Fills the log entry after the page: the page has recorded its own
// status, size, MIME type and codes, and the refusal's values replace them.
static void refusal_entry_fill(LogEntry &entry, const refusal_t &refusal)
{
    if (refusal.cache_code != 0)
        entry.set_cachecode(refusal.cache_code);
    if (refusal.flags & REFUSAL_SELF) {
        entry.set_peercode(PEER_CODE_DIRECT);
        logentry_set(&entry.peer, LOGENTRY_PEER_SELF);
    }
    if (refusal.log_status != 0)
        entry.status = refusal.log_status;
    if (refusal.size >= 0)
        entry.size = refusal.size;
    if (refusal.filter != nullptr)
        logentry_set(&entry.filter, refusal.filter);
    if (refusal.reason != nullptr)
        logentry_set(&entry.reason, refusal.reason);
}

int refusal_send(CONNECTION_T *connection, const refusal_t &refusal)
{
    int sent = 0;

    if ((refusal.flags & REFUSAL_CLOSE) || refusal_body_pending(connection))
        connection->keepalive_client = 0;
    if (refusal.page != nullptr) {
        sent = template_send(refusal.page, connection, refusal.page_status);
        if (sent == 0)
            connection->keepalive_client = 0;
    }
    refusal_entry_fill(connection->logentry, refusal);
    if ((refusal.flags & REFUSAL_NO_RECORDS) == 0)
        refusal_records_write(connection);
    return sent;
}

int refusal_body_pending(const CONNECTION_T *connection)
{
    return (connection->flags & CONN_STREAMED_BODY) && !(connection->flags & CONN_BODY_STREAMED);
}

void refusal_records_write(CONNECTION_T *connection)
{
    connection->logentry.Write();
    connection->logentry.apache_Write();
}

void refusal_filter_set(CONNECTION_T *connection, const char *filter, const char *reason)
{
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    connection->variables["FILTER"] = filter;
    if (reason != nullptr)
        connection->variables["REASON"] = reason;
}
