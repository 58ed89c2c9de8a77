#pragma once

// QV_UNDER_ASAN is 1 in a build under AddressSanitizer, whose shadow memory
// and slower runs some process-level tests cannot measure through.
#if defined(__SANITIZE_ADDRESS__)
#define QV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_UNDER_ASAN 1
#endif
#endif
