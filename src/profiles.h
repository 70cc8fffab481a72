// Profiles: the rule-list match that every section's rule walk uses, and
// the profiles section that computes a connection's active profiles.
//
// profile_find is complete. The profiles section has no rules yet:
// profiles_update leaves the connection's profiles as they are.
//
// ProfileSection is made once by system construction as the 15th built-in
// section and stored in profile_section; never freed.
#pragma once

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;

// 1 when the rule list accepts the connection's list, else 0.
//  - an empty rule list accepts;
//  - otherwise the first rule entry whose name (without a leading "!")
//    is held by `have` decides: 1 for a plain entry, 0 for a negated one;
//  - when no entry's name is held, 1 if the rule list has a negated
//    entry, else 0.
// Names compare byte for byte. No lock, no allocation, no logging: the
// caller holds the lock of the section whose rule list it passes.
int profile_find(const StringList &have, const StringList &rule);

class ProfileSection : public Section {
public:
    ProfileSection();
    void update() override;

    // Recomputes the connection's active profiles from the profile rules.
    void profiles_update(CONNECTION_T *connection);
};

extern ProfileSection *profile_section;
