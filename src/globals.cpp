// Process-wide settings taken from the command line, with their defaults.
#include "globals.h"

int BLOCKSIZE = 8192;
