// Atom: the plain reference count of objects that several owners share
// (rate groups, statistics sets). Derived classes put their fields after
// count.
//
// Every count change happens under atomlock, which callers take around
// New(), Delete() and the destruction that follows the last Delete():
//
//     pthread_mutex_lock(&atomlock);
//     if (object->Delete())
//         delete object;
//     pthread_mutex_unlock(&atomlock);
//
// No other lock is taken while atomlock is held.
#pragma once

#include <pthread.h>

class Atom {
public:
    int count;

    Atom();
    // The count must have dropped to 0; anything else is fatal.
    ~Atom();

    // Takes a reference; returns the object itself.
    Atom *New();
    // Drops a reference; true when it was the last one, and the caller then
    // destroys and frees the object.
    bool Delete();
};

// Guards every reference count of the process. Statically initialised,
// never destroyed.
extern pthread_mutex_t atomlock;
