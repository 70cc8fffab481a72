// Feeds each input, as the body another proxy sent, to the DN cache dump
// reader, applied to a table of its own. Besides the sanitizers' checks it
// stops when a stored user name is longer than 126 characters, a DN or
// groups text longer than 510, or a stored text holds a TAB or a line
// feed (the separators of the dump).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <pthread.h>

#include "ldap_profile.h"

#include "fuzz_input.h"

// Buckets of the table each input fills; few, so chains get long.
#define FUZZ_BUCKETS 31

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_log_nowhere();
        ready = true;
    }
    DN_CACHE_TABLE *table = dn_cache_create(FUZZ_BUCKETS);
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;

    // The exact bytes, without a NUL after them: nothing past the body is read.
    char *body = static_cast<char *>(malloc(size > 0 ? size : 1));
    memcpy(body, data, size);
    int stored = ldap_dump_apply(table, &lock, body, size);
    CHECK(stored >= 0);

    int entries = 0;
    for (uint32_t i = 0; i < table->size; i++) {
        for (DN_CACHE_ENTRY *e = table->buckets[i]; e != nullptr; e = e->next) {
            CHECK(strlen(e->name) <= LDAP_DUMP_USER_MAX && e->name[0] != '\0');
            CHECK(strlen(e->dn) <= LDAP_DUMP_TEXT_MAX && e->dn[0] != '\0');
            CHECK(strlen(e->groups) <= LDAP_DUMP_TEXT_MAX);
            CHECK(strpbrk(e->name, "\t\n") == nullptr && strpbrk(e->dn, "\t\n") == nullptr &&
                  strpbrk(e->groups, "\t\n") == nullptr);
            CHECK(dn_cache_search(table, e->name) == e);
            entries++;
        }
    }
    CHECK(entries <= stored);
    free(body);
    dn_cache_free(table);
    return 0;
}
