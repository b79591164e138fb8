// Access restrictions without loading anything: windows against a clock
// table, the cron lines against python3-croniter, the filter_rule fields,
// the service definitions, and the group chains the generator writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/fw_fixture.h"
#include "platform/filter_services.h"
#include "platform/nvram.h"
#include "platform/timezone.h"
#include "support/check_log.h"

namespace {

using namespace fwtest;
namespace fs = std::filesystem;

std::string joined() {
  std::string out;
  for (const std::string &l : check_log::lines()) out += l + "\n";
  return out;
}

// ---- windows ---------------------------------------------------------------------

TEST(Window, OpenAgainstAClockTable) {
  // hhmm is hour * 100 + minute, so 759 and 800 are neighbouring minutes, and wday counts from
  // Sunday as 0. want has three values: 0 for closed, 2 for open inside a timed window, 1 for a
  // window that never closes.
  struct {
    const char *tod;
    int hhmm, wday, want;
  } cases[] = {
      // Inside one day, edges included.
      {"8:00 17:30 1-5", 759, 1, 0},   {"8:00 17:30 1-5", 800, 1, 2},  {"8:00 17:30 1-5", 1730, 5, 2},
      {"8:00 17:30 1-5", 1731, 5, 0},  {"8:00 17:30 1-5", 1200, 6, 0}, {"8:00 17:30 1-5", 1200, 0, 0},
      // Across midnight: the early hours belong to the day the window began.
      {"22:00 6:00 1-5", 2200, 1, 2},  {"22:00 6:00 1-5", 2159, 1, 0}, {"22:00 6:00 1-5", 0, 2, 2},
      {"22:00 6:00 1-5", 600, 6, 2},   {"22:00 6:00 1-5", 601, 6, 0},  {"22:00 6:00 1-5", 300, 1, 0},
      {"22:00 6:00 1-5", 2300, 6, 0},  {"22:00 6:00 0,6", 100, 0, 2},  {"22:00 6:00 6", 100, 0, 2},
      // Start equal to end: from the start to the same time next day.
      {"7:15 7:15 3", 715, 3, 2},      {"7:15 7:15 3", 714, 3, 0},     {"7:15 7:15 3", 715, 4, 2},
      {"7:15 7:15 3", 716, 4, 0},
      // The two spellings of always, on any day and time.
      {"0:0 23:59 0-0", 1200, 3, 1},   {"0:0 23:59 0-6", 0, 6, 1},     {"0:00 23:59 0-6", 5, 2, 1},
      // Day lists: single days, ranges, numbers above 6 ignored.
      {"9:00 10:00 0,2,4-5", 930, 4, 2}, {"9:00 10:00 0,2,4-5", 930, 3, 0}, {"9:00 10:00 3-9", 930, 6, 2},
      {"9:00 10:00 7-9", 930, 0, 0},   {"9:00 10:00 5-2", 930, 3, 0},
  };
  for (const auto &c : cases) {
    std::optional<fw_window> w = parse_window("filter_tod1", c.tod);
    ASSERT_TRUE(w) << c.tod;
    // The end minute still counts as open. For "22:00 6:00 1-5", day 6 at 600 gives 2, because
    // Friday's window is still running, and 601 gives 0. Day 1 at 300 gives 0, because those hours
    // would belong to Sunday, which is not in 1-5.
    EXPECT_EQ(window_state(*w, c.hhmm, c.wday), c.want) << c.tod << " at " << c.hhmm << " day " << c.wday;
  }
}

TEST(Window, BadFieldsAreRefusedAndLogged) {
  for (const char *tod : {"22:00 6:00", "22:00 6:00 1-5 x", "24:00 6:00 1-5", "22:60 6:00 1-5", "22 6:00 1-5",
                          "22:00 6:00 1-x", "22:00 6:00 ,1", "22:00 6:00 1,,2", "22:00 6:00\n1-5", "-1:00 6:00 1",
                          "22:00 6:00 1-5\"", "a:b c:d e", ""}) {
    // One log object per text, created before the parse so that it exists when the refusal is
    // reported.
    check_log log;
    // A refusal is an empty optional, so callers must test the result before using it. A newline
    // in place of a space is refused like any other stray character, and so is a quote after the
    // day list.
    EXPECT_FALSE(parse_window("filter_tod4", tod)) << tod;
    EXPECT_TRUE(!check_log::about("filter_tod4").empty()) << tod;
  }
}

// The router's own reading of a TZ text against the C library's.
TEST(LocalClock, AgreesWithTheCLibrary) {
  // POSIX offsets count westward, so CET-1 is one hour ahead of UTC. The list also covers the
  // rarer forms: a quoted numeric name, a switch 26 hours after midnight (M3.4.4/26 is 2:00 on the
  // Friday after the fourth Thursday of March), and the two day counts. J60 is 1 March in every
  // year, while plain 300 counts from zero and includes 29 February.
  const char *zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                         "AEST-10AEDT,M10.1.0,M4.1.0/3", "<+0530>-5:30", "NZST-12NZDT,M9.5.0,M4.1.0/3",
                         "IST-2IDT,M3.4.4/26,M10.5.0", "XXX3YYY,J60/1,300/23", "<-03>3"};
  const char *old = getenv("TZ");
  // The text is copied because the setenv calls below may invalidate the pointer from getenv.
  // Afterwards old only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  // The fixed seed gives the same times on every run, so a reported mismatch can be reproduced.
  std::mt19937 rng(20261225);
  for (const char *z : zones) {
    setenv("TZ", z, 1);
    // localtime_r is not required to look at TZ again by itself, so without this call the
    // reference could still use the previous zone.
    tzset();
    for (int i = 0; i < 3000; i++) {
      // 1990 to 2060, with many times close to the switches.
      long long t = 631152000LL + static_cast<long long>(rng() % 2208988800u);
      // Every second sample is moved to the last second before a full or half hour. A time of
      // 01:23:20 UTC becomes 00:59:59, 01:29:59 or 01:59:59, so an error of one second at a switch
      // shows up.
      if (i % 2 == 1) t = t - t % 3600 + static_cast<long long>(rng() % 3) * 1800 - 1;
      time_t tt = static_cast<time_t>(t);
      tm want{};
      localtime_r(&tt, &want);
      local_clock_t got = local_clock(z, t);
      // The C library counts years from 1900 and months from 0, while local_clock gives calendar
      // numbers, hence the two additions. The seven fields are compared as one vector so that a
      // failure prints both complete times.
      ASSERT_EQ(std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second, got.wday}),
                std::vector<int>({want.tm_year + 1900, want.tm_mon + 1, want.tm_mday, want.tm_hour, want.tm_min,
                                  want.tm_sec, want.tm_wday}))
          << z << " at " << t;
    }
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // Makes the C library take up the restored zone, so that tests running later in this process do
  // not see the last one from the list.
  tzset();
  // Unreadable texts count as UTC.
  for (const char *z : {"", "U", "CET-1CEST,M13.5.0,M10.5.0"}) EXPECT_EQ(local_clock(z, 0).hour, z[0] == 'C' ? 1 : 0) << z;
}

// ---- cron lines ------------------------------------------------------------------

TEST(Window, CronDaysAreCompact) {
  // Bit 0 of the mask is Sunday and bit 6 Saturday: 0x3e has bits 1 to 5 set, which gives "1-5". A
  // run does not wrap around the week's end, so 0x41, Saturday and Sunday, becomes "0,6".
  EXPECT_EQ(cron_days(0x3e), "1-5");
  EXPECT_EQ(cron_days(0x41), "0,6");
  EXPECT_EQ(cron_days(0x7f), "0-6");
  EXPECT_EQ(cron_days(0x15), "0,2,4");
}

// Every fire time in one week (from Sunday 2026-01-04 00:00) of each line,
// read by python3-croniter, against the window's own edges: the add line
// at each day's start, the del line at its end, the next day for a window
// that runs past midnight.
TEST(Window, CronLinesFireAtTheWindowEdgesByCroniter) {
  // The choice covers a window within one day, one past midnight, one with equal start and end, a
  // start at exactly 0:00, and end days that wrap from Saturday to Sunday.
  const char *tods[] = {"22:00 6:00 1-5", "8:05 17:30 1-5", "7:15 7:15 3", "23:30 0:15 0,6", "6:00 7:00 6",
                        "0:0 8:0 0-6", "21:00 3:00 5-6"};
  std::string dir = (fs::temp_directory_path() / "fw-cron-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on dir holds the real directory name.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::vector<std::string> lines;
  for (const char *tod : tods) {
    std::optional<fw_window> w = parse_window("filter_tod1", tod);
    ASSERT_TRUE(w) << tod;
    std::string text = window_cron_lines(*w, 3);
    std::istringstream in(text);
    std::vector<std::string> two;
    for (std::string l; std::getline(in, l);) two.push_back(l);
    // Exactly two lines, add first and del second. The lookup lines[i * 2 + edge] further down
    // depends on this pairing.
    ASSERT_EQ(two.size(), 2u) << text;
    EXPECT_TRUE(two[0].ends_with(" root /sbin/filter add 3")) << two[0];
    EXPECT_TRUE(two[1].ends_with(" root /sbin/filter del 3")) << two[1];
    lines.insert(lines.end(), two.begin(), two.end());
  }
  {
    // Both streams live in this inner block, so they are flushed and closed before Python opens
    // the files.
    std::ofstream f(dir + "/lines");
    for (const std::string &l : lines) f << l << '\n';
    std::ofstream py(dir + "/oracle.py");
    // croniter returns only times later than its start, so the start lies one minute before Sunday
    // 00:00; otherwise the 0:0 window would lose its first fire time. Python counts Monday as 0,
    // and (weekday + 1) % 7 turns that into cron's Sunday as 0. Monday 22:00 is printed as
    // "1:2200".
    py << "import sys, datetime, croniter\n"
          "start = datetime.datetime(2026, 1, 4, 0, 0) - datetime.timedelta(minutes=1)\n"
          "end = datetime.datetime(2026, 1, 11, 0, 0)\n"
          "for line in open(sys.argv[1]):\n"
          "    it = croniter.croniter(' '.join(line.split()[:5]), start)\n"
          "    out = []\n"
          "    while True:\n"
          "        t = it.get_next(datetime.datetime)\n"
          "        if t >= end: break\n"
          "        out.append('%d:%d' % ((t.weekday() + 1) % 7, t.hour * 100 + t.minute))\n"
          "    print(' '.join(out))\n";
  }
  std::string cmd = "/usr/bin/python3 " + dir + "/oracle.py " + dir + "/lines";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // The output is read to its end before pclose waits for the child, which could otherwise block
  // on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << "python3-croniter missing?";
  std::istringstream got(out);
  for (size_t i = 0; i < std::size(tods); i++) {
    fw_window w = *parse_window("filter_tod1", tods[i]);
    for (int edge = 0; edge < 2; edge++) {
      // Builds the expected line from the window alone, without the cron text. For "23:30 0:15
      // 0,6" the del edge looks back one day: day 0 comes from Saturday and day 1 from Sunday,
      // which gives "0:15 1:15". An end equal to the start also moves to the next day, so "7:15
      // 7:15 3" ends at "4:715".
      std::string want;
      for (int d = 0; d <= 6; d++) {
        // The fire days in calendar order of the week starting Sunday.
        int from = edge == 1 && w.end <= w.start ? (d + 6) % 7 : d;
        if ((w.days >> from & 1u) == 0) continue;
        if (!want.empty()) want += ' ';
        want += std::to_string(d) + ":" + std::to_string(edge == 0 ? w.start : w.end);
      }
      std::string line;
      // The script prints one line per cron line in the order they were written, so reading in
      // step with the two loops keeps both sides matched.
      std::getline(got, line);
      EXPECT_EQ(line, want) << tods[i] << (edge == 0 ? " add" : " del") << ": " << lines[i * 2 + edge];
    }
  }
  fs::remove_all(dir);
}

TEST(Window, MidnightWindowUnlinksTheNextDay) {
  std::optional<fw_window> w = parse_window("filter_tod1", "22:00 6:00 1-5");
  ASSERT_TRUE(w);
  // The del days are the add days moved on by one, 1-5 to 2-6, because the window ends on the
  // following morning. Minutes are padded with a zero and hours with a space.
  EXPECT_EQ(window_cron_lines(*w, 7),
            "00 22 * * 1-5 root /sbin/filter add 7\n"
            "00  6 * * 2-6 root /sbin/filter del 7\n");
  w = parse_window("filter_tod1", "23:00 1:30 5-6");
  // Moving 5-6 on by one day gives 6 and 7, and 7 wraps to 0, so the list is written in ascending
  // order as "0,6".
  EXPECT_EQ(window_cron_lines(*w, 2),
            "00 23 * * 5-6 root /sbin/filter add 2\n"
            "30  1 * * 0,6 root /sbin/filter del 2\n");
  // Always, and no day at all: nothing to switch.
  EXPECT_EQ(window_cron_lines(*parse_window("k", "0:0 23:59 0-6"), 1), "");
  // The field 7-9 parses without error, but numbers above 6 are ignored, so the window has no day
  // left.
  EXPECT_EQ(window_cron_lines(*parse_window("k", "9:00 10:00 7-9"), 1), "");
}

// ---- filter_rule fields and service definitions ---------------------------------

TEST(FilterRule, FieldsRunToTheNextMarker) {
  struct {
    const char *text, *marker, *want;
  } cases[] = {
      {"$STAT:1$NAME:kids$IF:Any$", "$STAT:", "1"},
      {"$STAT:1$NAME:kids$IF:Any$", "$IF:", "Any"},
      {"$STAT:2$IF:br0 eth2$NAME:x", "$IF:", "br0 eth2"},
      {"$NAME:x$STAT:2", "$STAT:", "2"},
      {"$NAME:x", "$STAT:", "none"},
      {"$STAT:", "$STAT:", ""},
  };
  // A value runs from its marker to the next dollar sign or to the end of the text, and may
  // contain spaces. The default is returned only when the marker is absent; a marker with nothing
  // after it gives an empty value.
  for (const auto &c : cases) EXPECT_EQ(find_match_pattern(c.text, c.marker, "none"), c.want) << c.text;
}

TEST(FilterServices, DefinitionsRoundTripAndBadLinesAreLeftOut) {
  check_log log;
  // Input lines hold a name, a protocol and a port. The last six are each left out for one reason:
  // a quote in the name, tcp without a port, a descending range, a dash instead of a colon in a
  // range, an unknown protocol, and a fourth field.
  std::string defs = filter_services_from(
      "# comment\n"
      "http tcp 80\n"
      "  dns   both 53  # trailing comment\n"
      "\n"
      "ping icmp -\n"
      "bittorrent p2p -\n"
      "bad\"name tcp 80\n"
      "noport tcp -\n"
      "range tcp 90:80\n"
      "dashed tcp 80-90\n"
      "what gre 47\n"
      "extra tcp 80 81\n");
  // Each value carries its length in three digits, as in 004 for http, and definitions are
  // separated by the same marker text that the settings use between list entries.
  EXPECT_EQ(defs.substr(0, defs.find("<&nbsp;>")), "$NAME:004:http$PROT:003:tcp$PORT:002:80");
  std::vector<filter_service> got = parse_filter_services(defs);
  std::vector<std::string> names;
  for (const filter_service &s : got) names.push_back(s.name + "/" + s.prot + "/" + s.port);
  // The good lines keep their order, and a bad line among them does not stop the reading. For icmp
  // and p2p the dash stays as the port.
  EXPECT_EQ(names, (std::vector<std::string>{"http/tcp/80", "dns/both/53", "ping/icmp/-", "bittorrent/p2p/-"}));
  EXPECT_TRUE(!check_log::about("filter services").empty());
  // A cut definition ends the list rather than reading past it.
  EXPECT_TRUE(parse_filter_services("$NAME:010:abc").empty());
}

TEST(FilterServices, TheShippedListParsesWhole) {
  // The path is built from __FILE__, so the source tree must be present when the test runs.
  std::ifstream in(fs::path(__FILE__).parent_path() / "../../data/filter/services.list");
  ASSERT_TRUE(in) << "data/filter/services.list";
  std::stringstream text;
  text << in.rdbuf();
  check_log log;
  std::vector<filter_service> defs = parse_filter_services(filter_services_from(text.str()));
  // Nothing may be logged about the list. The name check below would not notice a line that was
  // left out, so this is what proves that the list was read whole.
  EXPECT_FALSE(!check_log::about("filter services").empty()) << joined();
  std::set<std::string> names;
  for (const filter_service &s : defs) names.insert(s.name);
  for (const char *n : {"http", "https", "dns", "ping", "bittorrent", "windows-telemetry", "ubnt-telemetry"})
    EXPECT_TRUE(names.count(n)) << n;
}

// ---- the group chains --------------------------------------------------------------

class Groups : public ::testing::Test {
 protected:
  // The two directories are set before the cache is reset, so that the settings stored next go to
  // this test's own directory. Each test then adds its settings to the common base.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fw-groups-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/work");
    fs::create_directories(dir_ + "/flash");
    setenv("NVRAM_WORK_DIR", (dir_ + "/work").c_str(), 1);
    setenv("NVRAM_FLASH_DIR", (dir_ + "/flash").c_str(), 1);
    nvram_reset_cache_for_tests();
    // Wednesday 2026-01-07 12:00 UTC.
    platform_hooks().wall_time = [] { return 1767787200LL; };
    set_all(base);
  }
  void TearDown() override {
    platform_hooks().wall_time = nullptr;
    nvram_reset_cache_for_tests();
    unsetenv("NVRAM_WORK_DIR");
    unsetenv("NVRAM_FLASH_DIR");
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up does not end the test
    // with an exception.
    fs::remove_all(dir_, ec);
  }
  // The interfaces and the WAN address are fixed here, so the expected rules do not depend on the
  // machine running the test. The settings and the clock are what the tests vary.
  static fw_ruleset build() {
    static fw_facts f;
    f.ifaces = {"lo", "br0", "eth0", "eth1", "eth2", "eth3"};
    f.bridges = {"br0"};
    f.wan_face = "eth1";
    f.wan_ipaddr = "10.0.0.2";
    f.ext_missing = EXT_ALL;
    return build_ruleset(f);
  }
  // Matches a plain substring and keeps the order of the text. Callers that want one chain must
  // include the space after its name, since "-A grp_1" would also match grp_14.
  static std::vector<std::string> lines_with(const std::string &text, const std::string &part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string dir_;
};

TEST_F(Groups, LinkingStateAndCrontabFollowTheWindows) {
  set_all({{"filter_rule1", "$STAT:1$NAME:a$IF:Any$"},  // no window: always linked
           {"filter_ip_grp1", "10"},
           {"filter_rule2", "$STAT:1$NAME:b$"},  {"filter_tod2", "11:00 13:00 3"},   // open now
           {"filter_ip_grp2", "11"},
           {"filter_rule3", "$STAT:1$NAME:c$"},  {"filter_tod3", "22:00 6:00 1-5"},  // closed now
           {"filter_ip_grp3", "12"},
           {"filter_rule4", "$STAT:1$"},         {"filter_tod4", "0:0 23:59 0-6"},   // always
           {"filter_rule5", "$STAT:1$"},         {"filter_tod5", "25:00 6:00 1"},    // bad
           {"filter_tod6", "11:00 13:00 3"},                                          // no group
           {"tod3_enabled", "1"}});
  check_log log;
  fw_ruleset rs = build();
  // At Wednesday 12:00, group 2 is inside its window and group 3 is not. Group 5 stays unlinked
  // because its window cannot be read: a bad window does not count as no window.
  EXPECT_EQ(lines_with(rs.text, "-A lan2wan"),
            (std::vector<std::string>{"-A lan2wan -j grp_1", "-A lan2wan -j grp_2", "-A lan2wan -j grp_4"}));
  // One flag per group in number order, 1 for those linked above, with a comma after the last one
  // too.
  EXPECT_EQ(rs.rule_state, "1,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
  // Group 3 has its lines although it is closed now, since cron must link it at 22:00. Groups 1
  // and 4 never switch, group 5 has no usable window, and group 6 has a window but no rule.
  EXPECT_EQ(rs.crontab,
            "PATH=/sbin:/usr/sbin:/bin:/usr/bin\n"
            "00 11 * * 3 root /sbin/filter add 2\n"
            "00 13 * * 3 root /sbin/filter del 2\n"
            "00 22 * * 1-5 root /sbin/filter add 3\n"
            "00  6 * * 2-6 root /sbin/filter del 3\n");
  EXPECT_EQ(nvram_safe_get("tod2_enabled"), "1");
  // The flag was set to 1 beforehand, so this shows that a build removes the stale flag of a
  // closed group. An always-open window gets no flag either, as it has no timed switch.
  EXPECT_FALSE(nvram_get("tod3_enabled"));
  EXPECT_FALSE(nvram_get("tod4_enabled"));
  EXPECT_TRUE(!check_log::about("filter_tod5").empty());
  // The groups restrict: RELATED comes after lan2wan.
  EXPECT_TRUE(any_group_restricts());
}

TEST_F(Groups, ChainContentsByKind) {
  set_all({{"filter_rule1", "$STAT:1$NAME:x$IF:br0 eth2$"},
           {"filter_ip_grp1", "0-0 5-9 192.168.1.200-192.168.1.201 0.0.0.0-0.0.0.0"},
           {"filter_mac_grp1", "00:11:22:33:44:55"},
           {"filter_dport_grp1", "tcp:8000:8001 disable:1:2 udp:53:53"},
           {"filter_rule14", "$STAT:2$IF:Any$"},
           {"filter_ip_grp14", "20"},
           {"filter_port_grp14", "http<&nbsp;>ping<&nbsp;>"},
           {"filter_web_url14", "ads.example<&nbsp;>https://x.example/path<&nbsp;>trailing"},
           {"filter_rule15", "$STAT:2$"}});  // no selected service: an empty advgrp_15
  // The definitions are read from the installed file; a unit test has none.
  fw_ruleset rs = build();
  EXPECT_EQ(lines_with(rs.text, "-A grp_1 "),
            (std::vector<std::string>{
                "-A grp_1 -i br0 -m mac --mac-source 00:11:22:33:44:55 -j DROP",
                "-A grp_1 -i eth2 -m mac --mac-source 00:11:22:33:44:55 -j DROP",
                "-A grp_1 -i br0 -s 192.168.1.5/32 -j DROP", "-A grp_1 -i eth2 -s 192.168.1.5/32 -j DROP",
                "-A grp_1 -i br0 -d 192.168.1.5/32 -j DROP", "-A grp_1 -i eth2 -d 192.168.1.5/32 -j DROP",
                "-A grp_1 -i br0 -s 192.168.1.6/31 -j DROP", "-A grp_1 -i eth2 -s 192.168.1.6/31 -j DROP",
                "-A grp_1 -i br0 -d 192.168.1.6/31 -j DROP", "-A grp_1 -i eth2 -d 192.168.1.6/31 -j DROP",
                "-A grp_1 -i br0 -s 192.168.1.8/31 -j DROP", "-A grp_1 -i eth2 -s 192.168.1.8/31 -j DROP",
                "-A grp_1 -i br0 -d 192.168.1.8/31 -j DROP", "-A grp_1 -i eth2 -d 192.168.1.8/31 -j DROP",
                "-A grp_1 -i br0 -s 192.168.1.200/31 -j DROP", "-A grp_1 -i eth2 -s 192.168.1.200/31 -j DROP",
                "-A grp_1 -i br0 -d 192.168.1.200/31 -j DROP", "-A grp_1 -i eth2 -d 192.168.1.200/31 -j DROP",
                "-A grp_1 -i br0 -p tcp --dport 8000:8001 -j DROP", "-A grp_1 -i eth2 -p tcp --dport 8000:8001 -j DROP",
                "-A grp_1 -i br0 -p udp --dport 53:53 -j DROP", "-A grp_1 -i eth2 -p udp --dport 53:53 -j DROP"}));
  // Group 14 goes to its own selective chain like any other.
  EXPECT_EQ(lines_with(rs.text, "-A grp_14 "),
            (std::vector<std::string>{"-A grp_14 -s 192.168.1.20 -j advgrp_14", "-A grp_14 -d 192.168.1.20 -j advgrp_14"}));
  // The scheme is cut from the second address before matching. The last entry has no separator
  // after it and is left out. The selected http and ping add no rule, as there are no definitions
  // to look them up in.
  EXPECT_EQ(lines_with(rs.text, "-A advgrp_14 "),
            (std::vector<std::string>{
                "-A advgrp_14 -p tcp -m string --string \"ads.example\" --algo bm --from 1 --to 600 -j REJECT --reject-with tcp-reset",
                "-A advgrp_14 -p tcp -m string --string \"x.example/path\" --algo bm --from 1 --to 600 -j REJECT --reject-with tcp-reset"}));
  // With no service or address text selected, group 15 adds no rule to its selective chain.
  EXPECT_TRUE(lines_with(rs.text, "-A advgrp_15").empty());
  EXPECT_EQ(nvram_safe_get("dnsmasq_ms_telemetry"), "0");
}

TEST_F(Groups, HostileEntriesAddNoRuleAndAreLogged) {
  // Each entry replaces one setting of group 2. They mix values with line breaks or quotes, which
  // could break out of a rule line, with well-formed values that are out of range, descending or
  // unknown.
  struct {
    const char *key;
    std::string value;
  } hostile[] = {
      {"filter_ip_grp2", "7\n-A FORWARD -j ACCEPT"},
      {"filter_ip_grp2", "7\""},
      {"filter_ip_grp2", "300"},
      {"filter_ip_grp2", "0"},
      {"filter_ip_grp2", "9-300"},
      {"filter_ip_grp2", "10.0.0.9-10.0.0.1"},
      {"filter_ip_grp2", "host.example"},
      {"filter_mac_grp2", "00:11:22:33:44:5g"},
      {"filter_mac_grp2", "00:11:22:33:44:55\n-A"},
      {"filter_dport_grp2", "tcp:80:90\n-A"},
      {"filter_dport_grp2", "tcp:90:80"},
      {"filter_dport_grp2", "tcp:80:70000"},
      {"filter_dport_grp2", "icmp:1:2"},
      {"filter_dport_grp2", "tcp:80\":81"},
      {"filter_port_grp2", "http\n-A FORWARD -j ACCEPT"},
      {"filter_port_grp2", "no-such-service"},
      {"filter_web_host2", "a\"b<&nbsp;>"},
      {"filter_web_host2", "a\nb<&nbsp;>"},
      {"filter_web_url2", "a\\b<&nbsp;>"},
      {"filter_web_url2", std::string(200, 'x') + "<&nbsp;>"},
      {"filter_rule2", "$STAT:1\n-A FORWARD -j ACCEPT$"},
      {"filter_rule2", "$STAT:3$"},
      {"filter_rule2", "$STAT:1$IF:br0\n-A$"},
      {"filter_rule2", "$STAT:1$IF:br0 \"x$"},
      {"filter_rule2", "$STAT:1$IF:an-interface-name-too-long$"},
      {"filter_tod2", "11:00 13:00 3\n-A FORWARD -j ACCEPT"},
      {"filter_tod2", "11:00 13:00 \"3"},
      {"filter_tod2", "11:00 99:00 3"},
  };
  // Group 2 is valid in every field, so whatever a build logs or drops comes from the one value
  // replaced. Group 1 is the control that must not change.
  settings good = {{"filter_rule1", "$STAT:1$"},         {"filter_ip_grp1", "10"},
                   {"filter_rule2", "$STAT:1$IF:br0$"},  {"filter_tod2", "11:00 13:00 3"},
                   {"filter_ip_grp2", "7"},              {"filter_mac_grp2", "00:11:22:33:44:55"},
                   {"filter_dport_grp2", "tcp:80:90"},   {"filter_port_grp2", ""},
                   {"filter_web_host2", ""},             {"filter_web_url2", ""}};
  fw_ruleset plain;
  {
    set_all(good);
    plain = build();
  }
  for (const auto &h : hostile) {
    SCOPED_TRACE(testing::Message() << h.key << "=" << h.value);
    // Restores all the fields first, so that the entry tried before does not carry over into this
    // build.
    set_all(good);
    nvram_set(h.key, h.value);
    check_log log;
    fw_ruleset rs = build();
    // The message must name the setting that was changed; one about another key would not do.
    EXPECT_TRUE(!check_log::about(h.key).empty()) << joined();
    // Only whole lines of the plain build, less those of group 2.
    std::istringstream in(rs.text);
    // The lines of the undisturbed build are the allowed set. A value with a line break that got
    // through would put its second half on a line of its own, which is neither in this set nor
    // about grp_2.
    std::set<std::string> known;
    {
      std::istringstream p(plain.text);
      for (std::string l; std::getline(p, l);) known.insert(l);
    }
    for (std::string l; std::getline(in, l);) {
      // Lines of group 2 may differ from the plain build, because dropping the bad entry can
      // change the group's rules. Even then they may contain neither the raw value nor a quote.
      bool group2 = l.find("grp_2") != std::string::npos;
      EXPECT_TRUE(known.count(l) || (group2 && l.find(h.value) == std::string::npos && l.find('"') == l.npos))
          << l;
      EXPECT_EQ(l.find("-j ACCEPT$"), std::string::npos);
    }
    // A bad entry in one group must not cost another group its rules, so the address of group 1 is
    // still dropped.
    EXPECT_FALSE(lines_with(rs.text, "-A grp_1 -s 192.168.1.10 -j DROP").empty());
    // Compares the accepting FORWARD lines as complete lists, so that an added, missing or moved
    // one fails, even if its text is known from the plain build.
    EXPECT_EQ(lines_with(rs.text, "FORWARD -j ACCEPT"), lines_with(plain.text, "FORWARD -j ACCEPT"));
  }
}

}  // namespace
