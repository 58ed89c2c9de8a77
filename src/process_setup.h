#pragma once

namespace quorvane {

/// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
/// nothing the process opens can land on them, and ignores SIGPIPE.
void prepare_process();

}  // namespace quorvane
