// Process-wide settings taken from the command line.
#pragma once

// Transfer block size: the unit of socket reads and file reads.
extern int BLOCKSIZE;

// Slots of the thread table in use (-t); at most 16384.
extern int MAXTHREADS;

// Stack size in bytes of worker and prefetch threads (-z).
extern int max_opt_stack;
