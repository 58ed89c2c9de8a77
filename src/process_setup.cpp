#include "process_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace quorvane {

void prepare_process() {
  // One poll tells which of the three is closed: it reports POLLNVAL for them.
  pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (poll(fds, 3, 0) >= 0) {
    for (const pollfd& fd : fds) {
      // open() takes the lowest free descriptor, which is this one: the
      // lower ones are open by now.
      if (fd.revents & POLLNVAL) open("/dev/null", O_RDWR);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace quorvane
