#include "json_encode.h"

// Not written yet.
