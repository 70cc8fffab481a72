// Process-wide settings taken from the command line.
#pragma once

// Transfer block size: the unit of socket reads and file reads.
extern int BLOCKSIZE;
