#include "options.h"

// Not written yet.
