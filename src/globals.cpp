// Process-wide settings taken from the command line, with their defaults.
#include "globals.h"

int BLOCKSIZE = 8192;
int MAXTHREADS = 16384;
int max_opt_stack = 1048576;
