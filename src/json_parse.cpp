#include "json_parse.h"

// Not written yet.
