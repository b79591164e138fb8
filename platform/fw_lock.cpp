// The firewall lock: flock on /tmp/.fw_lock. The file still holds "L" while
// taken and goes on release, as other programs look for it. A lock held by a
// live process is never taken over; the kernel drops it when its holder dies.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dry_run.h"
#include "platform/fw_lock.h"
#include "platform/shell.h"

namespace {
// The descriptor of the lock this process holds, so that a nested take
// does not wait for itself.
int owner_fd = -1;
}  // namespace

fw_lock::~fw_lock() { release_firewall_lock(*this); }

bool take_firewall_lock(fw_lock &lock, int wait_seconds) {
  release_firewall_lock(lock);
  if (owner_fd >= 0) {
    lock.nested = true;
    return true;
  }
  long long deadline = now_ms() + static_cast<long long>(wait_seconds) * 1000;
  for (;;) {
    int fd = open_lock_file(FW_LOCK_FILE);
    if (fd < 0) {
      kv_loginfo("firewall", "cannot create %s: %s; going on without the lock", FW_LOCK_FILE, strerror(errno));
      return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The holder before us removes the file as it lets go: a lock on a
      // file that is no longer at the path is no lock at all.
      struct stat held {}, now {};
      if (dry_run() || (fstat(fd, &held) == 0 && stat(FW_LOCK_FILE, &now) == 0 &&
                        held.st_ino == now.st_ino && held.st_dev == now.st_dev)) {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, "L", 1, 0) != 1) {
          // The lock holds without its marker text.
        }
        lock.fd = fd;
        owner_fd = fd;
        return true;
      }
    }
    close(fd);
    if (now_ms() >= deadline) {
      kv_loginfo("firewall", "%s still held by a running process after %d s; not changing the firewall",
                 FW_LOCK_FILE, wait_seconds);
      return false;
    }
    kv_usleep(50000);
  }
}

void release_firewall_lock(fw_lock &lock) {
  lock.nested = false;
  if (lock.fd < 0) return;
  // Removed while still held, so that a waiter who opened it sees it gone.
  if (!dry_run()) unlink(FW_LOCK_FILE);
  close(lock.fd);
  if (owner_fd == lock.fd) owner_fd = -1;
  lock.fd = -1;
}
