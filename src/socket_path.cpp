#include "socket_path.h"

// Not written yet.
