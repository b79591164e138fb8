// Shared by the PPTP and PPPoE servers; see ppp_server.h.
#include "services/vpn/ppp_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// Gives the PPP servers their file handling and the tc commands for per-user speed limits.
// update_locked runs a read, change and write under a lock, and fd_guard closes the lock's
// descriptor on every return, which also releases the lock. The rate-limit functions only return
// shell text, in which $1 is the PPP interface.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool ppp_server_persistent() {
  return (nvram_match("usb_enable", "1") && nvram_match("usb_storage", "1") &&
          nvram_match("usb_automnt", "1") && nvram_match("usb_mntpoint", "jffs")) ||
         jffs_mounted();
}

void copy_peer_db(const std::string &from, const std::string &to, bool durable) {
  // A source that cannot be read leaves the target as it was, without a log line.
  std::optional<std::string> text = read_file(from);
  if (!text) return;
  if (write_file(to, *text, 0644, durable) != 0) kv_loginfo("ppp server", "could not copy %s to %s", from.c_str(), to.c_str());
}

// Empty, non-numeric or overlong values become 0, and 0 sets no limit. Upload is policed on
// ingress and download shaped on the root qdisc. Each delete clears an earlier limit before the
// add.
std::string rate_limit_lines() {
  return "IN=$(grep -i RP-Upstream-Speed-Limit \"/var/run/radattr.$1\" 2>/dev/null | awk '{print $2}')\n"
         "OUT=$(grep -i RP-Downstream-Speed-Limit \"/var/run/radattr.$1\" 2>/dev/null | awk '{print $2}')\n"
         "case \"$IN\" in ''|*[!0-9]*|?????????*) IN=0 ;; esac\n"
         "case \"$OUT\" in ''|*[!0-9]*|?????????*) OUT=0 ;; esac\n"
         "if [ \"$IN\" -gt 0 ]\n"
         "then tc qdisc del dev \"$1\" ingress\n"
         "\t tc qdisc add dev \"$1\" handle ffff: ingress\n"
         "\t tc filter add dev \"$1\" parent ffff: protocol ip prio 50 u32 match ip src 0.0.0.0/0 police rate "
         "\"$IN\"kbit burst \"$IN\"kbit drop flowid :1\n"
         "fi\n"
         "if [ \"$OUT\" -gt 0 ]\n"
         "then\ttc qdisc del root dev \"$1\"\n"
         "\t tc qdisc add dev \"$1\" root tbf rate \"$OUT\"kbit latency 50ms burst \"$OUT\"kbit\n"
         "fi\n";
}

std::string rate_limit_cleanup_lines() { return "tc qdisc del root dev \"$1\"\ntc qdisc del dev \"$1\" ingress\n"; }

std::vector<std::string> text_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b".
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

int update_locked(const std::string &path, const std::function<std::string(const std::string &)> &update,
                  mode_t mode) {
  const std::string lock_path = path + ".lock";
  fd_guard lock{open_lock_file(lock_path)};
  if (lock.fd < 0 || flock(lock.fd, LOCK_EX) != 0) {
    kv_loginfo("ppp server", "cannot lock %s", lock_path.c_str());
    return -1;
  }
  // Reading happens after the lock is held, so a waiting caller sees the previous one's result. A
  // missing file is passed on as empty text.
  const std::string next = update(read_file(path).value_or(""));
  if (write_file(path, next, mode) != 0) {
    kv_loginfo("ppp server", "cannot rewrite %s", path.c_str());
    return -1;
  }
  return 0;
}
