#include "fadvise.h"

void fdadvise(int, off_t, off_t, fadvice_t) {}
