#include "event_record.h"

// Not written yet.
