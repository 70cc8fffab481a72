// Rule-list matching and the profiles section without rules (see
// profiles.h).
#include "profiles.h"

ProfileSection *profile_section = nullptr;

int profile_find(const StringList &have, const StringList &rule)
{
    bool negated_seen = false;

    if (rule.empty())
        return 1;

    for (const std::string &entry : rule) {
        bool negated = !entry.empty() && entry[0] == '!';
        size_t skip = negated ? 1 : 0;

        if (negated)
            negated_seen = true;
        for (const std::string &name : have) {
            if (name.size() == entry.size() - skip &&
                entry.compare(skip, std::string::npos, name) == 0)
                return negated ? 0 : 1;
        }
    }
    return negated_seen ? 1 : 0;
}

ProfileSection::ProfileSection() : Section("profiles", SECTION_RWLOCK)
{
}

void ProfileSection::update()
{
}

void ProfileSection::profiles_update(CONNECTION_T *connection)
{
    (void) connection;
}
