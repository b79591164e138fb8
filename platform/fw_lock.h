// The firewall lock, shared by the firewall and by quality of service: both
// rewrite the mangle table, and a QoS run entered on its own must not
// interleave with a firewall run.
#pragma once

constexpr const char *FW_LOCK_FILE = "/tmp/.fw_lock";

// flock on /tmp/.fw_lock, which holds "L" while taken. Waits while a live
// process holds it (bounded; false when the wait ran out). A process that
// already holds it takes it again at once (nested): start_firewall runs
// start_qos, which takes the lock for `service qos start` on its own.
struct fw_lock {
  int fd = -1;
  bool nested = false;
  fw_lock() = default;
  fw_lock(const fw_lock &) = delete;
  fw_lock &operator=(const fw_lock &) = delete;
  ~fw_lock();
  bool held() const { return fd >= 0 || nested; }
};
bool take_firewall_lock(fw_lock &lock, int wait_seconds = 60);
void release_firewall_lock(fw_lock &lock);
