// service site_survey main [IFNAME]: the networks around the router, as the
// fixed-size table /tmp/site_survey that the web interface reads.
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/genl.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "platform/wifi.h"
#include "wireless/survey.h"
#include "wireless/wireless.h"

namespace {

// Scans for networks, prints them to stderr and leaves them as a table in /tmp/site_survey.
// site_survey_main picks one of two paths by the kind of driver: mac80211_scan asks nl80211 for
// the results, legacy_scan fetches them with a private ioctl. Both run a scan command first and
// then read back what the driver collected, so the order within each path matters.
constexpr const char kSurveyFile[] = "/tmp/site_survey";

void print_records(const std::vector<survey_record> &rs, bool mac80211) {
  int i = 0;
  for (const survey_record &r : rs) {
    // The first record without a frequency ends the listing, not just its own line; the legacy
    // path stops on a zero channel too.
    if (r.frequency == 0 || (!mac80211 && r.channel == 0)) break;
    // Quality is the idle share of the measured time: active 200 and busy 50 give 100 - 25 = 75.
    // Without a measurement active is 0, and the test avoids dividing by it.
    unsigned long long q = r.active ? 100 - r.busy * 100 / r.active : 100;
    const char *ssid = r.ssid.empty() ? "hidden" : r.ssid.c_str();
    if (mac80211)
      std::fprintf(stderr,
                   "[%2d] SSID[%20s] BSSID[%s] channel[%2d/%4d] frequency[%4d] numsta[%d] rssi[%d] "
                   "noise[%d] active[%llu] busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] "
                   "rate[%d] enc[%s]\n",
                   i, ssid, r.bssid.c_str(), r.channel & 0xff, r.channel, r.frequency, r.numsta,
                   r.signal, r.noise, static_cast<unsigned long long>(r.active),
                   static_cast<unsigned long long>(r.busy), q, r.beacon, r.capability, r.dtim,
                   static_cast<int>(r.rate), r.caps.c_str());
    else
      std::fprintf(stderr,
                   "[%2d] SSID[%20s] BSSID[%s] channel[%2d] frequency[%4d] rssi[%d] noise[%d] "
                   "active[%llu] busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] rate[%d] "
                   "enc[%s]\n",
                   i, ssid, r.bssid.c_str(), r.channel & 0xff, r.frequency, r.signal, r.noise,
                   static_cast<unsigned long long>(r.active),
                   static_cast<unsigned long long>(r.busy), q, r.beacon, r.capability, r.dtim,
                   static_cast<int>(r.rate), r.caps.c_str());
    i++;
  }
}

unsigned ifindex_of(const std::string &ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zero can mean failure because Linux numbers interfaces from 1; mac80211_scan then skips
  // netlink altogether.
  if (fd < 0) return 0;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname.c_str());
  int ok = ioctl(fd, SIOCGIFINDEX, &r);
  close(fd);
  return ok < 0 ? 0 : static_cast<unsigned>(r.ifr_ifindex);
}

int mac80211_scan(const std::string &ifname) {
  eval_va_silence("iw", "dev", ifname, "scan");
  std::vector<survey_record> records;
  unsigned idx = ifindex_of(ifname);
  genl_socket s;
  std::optional<uint16_t> fam;
  if (idx != 0) fam = s.family("nl80211");
  if (fam.has_value()) {
    std::string attrs;
    nla_put_u32(attrs, NL80211_ATTR_IFINDEX, idx);
    survey_map m;
    // The survey dump must come before the scan dump: decode_scan_reply looks up noise and airtime
    // in m by frequency.
    s.request(*fam, NL80211_CMD_GET_SURVEY, attrs, true,
              [&](std::string_view a) { decode_survey_reply(a, m); });
    s.request(*fam, NL80211_CMD_GET_SCAN, attrs, true, [&](std::string_view a) {
      // Replies beyond the table's 256 entries are ignored, since encode_survey would not write
      // them.
      if (records.size() >= kSurveyRecords) return;
      survey_record r;
      if (decode_scan_reply(a, m, r)) records.push_back(std::move(r));
    });
  } else {
    kv_loginfo("site_survey", "%s: no nl80211 interface to ask", ifname.c_str());
  }
  // Runs even when netlink gave nothing, so the reader still finds a full-size table, with -1 as
  // every station count.
  write_file(kSurveyFile, encode_survey(records, -1), 0644);
  print_records(records, true);
  return 0;
}

// The legacy driver's private scan-results call; -1 where the driver has
// none (every mac80211 one).
int do80211priv(const std::string &ifname, int op, std::string &buf) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  iwreq w{};
  std::snprintf(w.ifr_name, sizeof w.ifr_name, "%s", ifname.c_str());
  w.u.data.pointer = buf.data();
  // The length field has 16 bits, so a buffer above 65535 bytes would be announced too small.
  w.u.data.length = static_cast<uint16_t>(buf.size());
  int r = ioctl(fd, op, &w);
  close(fd);
  // The driver's reported length is capped at the buffer size, so the caller can use it as a byte
  // count.
  return r < 0 ? -1 : std::min<int>(w.u.data.length, static_cast<int>(buf.size()));
}

int legacy_scan(const std::string &ifname) {
  eval_va_silence("iwlist", ifname, "scan");
  std::string buf(24576, '\0');
  int n = do80211priv(ifname, 0x89f9, buf);
  if (n < 0) {
    std::fprintf(stderr, "unable to get scan results\n");
    return -1;
  }
  // Less than one record's 64-byte fixed part counts as failure, and no table is written.
  if (n < 64) return -1;
  std::vector<survey_record> records = decode_legacy_results(std::string_view(buf).substr(0, n));
  write_file(kSurveyFile, encode_survey(records, 0), 0644);
  print_records(records, false);
  return 0;
}

}  // namespace

int site_survey_main(int argc, char **argv) {
  // Removed first so that a failed survey does not leave the previous table behind.
  remove_file(kSurveyFile);
  std::string ifname = setting_checked("wifi_display", valid_ifname, "interface name").value_or("");
  // The configured interface decides the path before the argument is looked at; the legacy path
  // ignores the argument.
  if (wifi_ops().is_mac80211(ifname)) {
    if (argc > 1) {
      if (!valid_ifname(argv[1])) {
        check_failed("site_survey interface", argv[1], "interface name");
        return -1;
      }
      ifname = argv[1];
    }
    return mac80211_scan(ifname);
  }
  if (ifname.empty()) return -1;
  return legacy_scan(ifname);
}
