// The sharing lists, read from their settings (format in sharing.h).
#include "platform/sharing.h"

#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"

// Fields are taken by position, and a missing one becomes "" instead of dropping the entry, so the
// result has one element for each word of the setting, in stored order.
std::vector<samba3_user> getsamba3users() {
  std::vector<samba3_user> out;
  for (const std::string &e : split_words(nvram_safe_get("samba3_users"))) {
    samba3_user u;
    u.name = getentrybyidx_d(e, 0, ">").value_or("");
    u.password = getentrybyidx_d(e, 1, ">").value_or("");
    // An access field that is missing, not a number or outside 0 to 3 becomes 0, which grants
    // neither SMB nor FTP.
    u.access = static_cast<int>(int_value(getentrybyidx_d(e, 2, ">").value_or(""), 0, 3).value_or(0));
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<samba3_share> getsamba3shares() {
  std::vector<samba3_share> out;
  for (const std::string &e : split_words(nvram_safe_get("samba3_shares"))) {
    samba3_share s;
    s.mountpoint = getentrybyidx_d(e, 0, ">").value_or("");
    s.subdir = getentrybyidx_d(e, 1, ">").value_or("");
    s.label = getentrybyidx_d(e, 2, ">").value_or("");
    s.access = getentrybyidx_d(e, 3, ">").value_or("");
    // Exactly "1" opens the share to guests; "yes", "01" or a missing field leaves it closed.
    s.public_share = getentrybyidx_d(e, 4, ">").value_or("") == "1";
    // The sixth field is split a second time, at commas, so "ann,bob" gives two users.
    s.users = split_words(getentrybyidx_d(e, 5, ">").value_or(""), ",");
    out.push_back(std::move(s));
  }
  return out;
}
