// The WAN lock: a DHCP renew and a PPP ip-up may complete or tear down the
// uplink at the same time. flock on /tmp/.wan_lock; a live holder is never
// overtaken (the kernel drops the lock when its holder dies), the wait is
// bounded, and a process that holds it already (stop_wan inside wan_done's
// chain) goes on without taking it twice.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "network/wan/wanhelpers.h"
#include "platform/dry_run.h"
#include "platform/shell.h"

namespace {

constexpr const char kWanLock[] = "/tmp/.wan_lock";
constexpr int kWaitSeconds = 60;
int held_depth = 0;  // how deep this process holds it
int held_fd = -1;

}  // namespace

wan_lock::wan_lock() {
  if (held_depth > 0) {
    held_depth++;
    taken = true;
    return;
  }
  int fd = open_lock_file(kWanLock);
  if (fd < 0) {
    kv_loginfo("wan", "cannot open %s: %s; going on without the lock", kWanLock, strerror(errno));
    return;
  }
  const long long deadline = now_ms() + kWaitSeconds * 1000LL;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (now_ms() >= deadline) {
      kv_loginfo("wan", "%s still held by a running process after %d s", kWanLock, kWaitSeconds);
      close(fd);
      return;
    }
    kv_usleep(50000);
  }
  held_fd = fd;
  held_depth = 1;
  taken = true;
}

wan_lock::~wan_lock() {
  if (!taken) return;
  if (--held_depth == 0) {
    close(held_fd);
    held_fd = -1;
  }
}
