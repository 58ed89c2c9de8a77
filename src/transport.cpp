#include "transport.h"

// Not written yet.
