// Reference counts (see atom.h). Counts change under atomlock, held by the
// callers.

#include "atom.h"

#include "mem.h"

pthread_mutex_t atomlock = PTHREAD_MUTEX_INITIALIZER;

Atom::Atom() : count(1) {}

Atom::~Atom()
{
    // The fatal line names this check by its established place.
    if (count != 0)
        fatal_assert("src/atom", 14, "~Atom");
}

Atom *Atom::New()
{
    count++;
    return this;
}

bool Atom::Delete()
{
    count--;
    return count == 0;
}
