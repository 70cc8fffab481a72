// The general section's options (see general.h).
#include "general.h"

GeneralSection *general_section = nullptr;

int GeneralSection::linelength_get()
{
    return linelength.load(std::memory_order_relaxed);
}

void GeneralSection::linelength_set(int n)
{
    linelength.store(n, std::memory_order_relaxed);
}
