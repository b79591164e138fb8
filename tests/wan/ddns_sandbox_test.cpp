// Dynamic DNS against Debian's inadyn: every provider's file passes its
// check, quotes and line ends in settings add no directive, and a custom
// provider on a loopback web server receives the update, after which the
// hook keeps the cache and the settings it was made with.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "network/wan/ddns.h"
#include "network/wan/wan.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"
#include "wan/wan_support.h"

namespace {

using namespace wantest;

std::string providers_table() {
  return sandbox::read_file(sandbox::source_dir() + "/network/wan/ddns_providers").value_or("");
}

// Identifiers newer than Debian's inadyn 2.10, which knows no IPv6 plugin
// of these providers: the check renames them to one it knows.
const std::set<std::string> &newer_than_debian() {
  // Built once, on the first call, and then shared by reference.
  static const std::set<std::string> ids = {"ipv6@no-ip.com",  "ipv6@tunnelbroker.net", "ipv6@dynv6.com",
                                            "ipv6@duckdns.org", "ipv6@spdyn.de",         "ipv6@nsupdate.info",
                                            "ipv6@dynu.com",   "ipv6@he.net",           "ipv6@ddnss.de",
                                            "ipv6@cloudflare.com"};
  return ids;
}

std::string for_debian(std::string text) {
  for (const std::string &id : newer_than_debian()) {
    // "provider " has 9 characters, so 9 plus the length of the identifier covers both and leaves
    // the blank after them. The loop ends because the replacement holds none of the listed
    // identifiers.
    for (size_t p; (p = text.find("provider " + id + " ")) != std::string::npos;)
      text.replace(p, 9 + id.size(), "provider default@dyndns.org");
  }
  return text;
}

// Has inadyn parse the file without sending an update; the result carries its exit status and
// messages.
sandbox::run_result check_config(const std::string &text) {
  write_file("/tmp/check-inadyn.conf", for_debian(text), 0600);
  return sandbox::run({"inadyn", "--check-config", "-f", "/tmp/check-inadyn.conf"});
}

// The directive names of the file, in order: what an injection would add to.
std::vector<std::string> directives(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only lines with " = " count, so the line that opens a provider section is not listed.
    size_t eq = line.find(" = ");
    if (eq != std::string::npos) out.push_back(line.substr(0, eq));
  }
  return out;
}

class DdnsSandbox : public WanSandbox {
 protected:
  void SetUp() override {
    // The base class prepares the sandbox, so it has to run before anything is written to /etc.
    WanSandbox::SetUp();
    ASSERT_EQ(write_file("/etc/ddns_providers", providers_table()), 0);
    set({{"KV_BOARD", "test-board"}, {"os_version", "1.0"}, {"ddns_force", "10"}});
  }
  static void provider(int n, const char *user, const char *pass, const char *hosts) {
    // Provider 1 uses the bare key names and the others add their number: 3 gives ddns_username_3.
    std::string sfx = n == 1 ? "" : "_" + std::to_string(n);
    nvram_set("ddns_enable", std::to_string(n));
    nvram_set("ddns_username" + sfx, user);
    nvram_set("ddns_passwd" + sfx, pass);
    nvram_set("ddns_hostname" + sfx, hosts);
  }
};

TEST_F(DdnsSandbox, EveryProviderFilePassesInadyn) {
  for (int n = 1; n <= 65; n++) {
    auto [v4, v6] = ddns_identifiers(n, providers_table());
    // A number without an IPv4 identifier is skipped, except 5, the custom provider, whose server
    // comes from ddns_custom_5.
    if (n != 5 && v4.empty()) continue;
    // The three rounds are IPv4 alone, both families, and IPv6 alone.
    for (const auto &[ipv6, only] : {std::pair{"0", "0"}, {"1", "0"}, {"1", "1"}}) {
      provider(n, "user", "secret", "a.example b.example");
      set({{"ipv6_enable", ipv6}, {"ddns_ipv6", ipv6}, {"ddns_ipv6_only", only}, {"ddns_custom_5", "127.0.0.1"},
           {"ddns_path_5", "/update?h=%h"}, {"ddns_wan_ip", n % 2 ? "1" : "0"}});
      auto s = ddns_setup_from(providers_table());
      ASSERT_TRUE(s);
      std::string text = inadyn_conf_text(*s);
      EXPECT_TRUE(has(text, "hostname = {\"a.example\", \"b.example\"}")) << text;
      if (s->use_v6) {
        // Provider 16, or IPv6 alone, gives a single section.
        const size_t sections = (n == 16 || *only == '1') ? 1 : 2;
        // Compares two truths: with one section the IPv4 provider must be absent, with two it must
        // be present.
        EXPECT_EQ(sections == 1, text.find("provider " + v4 + " ") == std::string::npos) << text;
        EXPECT_TRUE(has(text, "provider " + v6 + " {")) << text;
      }
      auto r = check_config(text);
      EXPECT_EQ(r.status, 0) << n << " ipv6 " << ipv6 << only << "\n" << text << r.out << r.err;
    }
  }
}

TEST_F(DdnsSandbox, QuotesAndLineEndsAddNoDirective) {
  // The values try to close the quotes and add a command, to do so behind a backslash, to escape
  // the closing quote with a final backslash, and to break the line.
  const std::vector<std::string> attacks = {
      "x\"\ncheckip-command = \"/bin/touch /tmp/owned\"\n#", "x\\\"; checkip-command = \"id\"", "x\\",
      "a\"b", "line\nbreak"};
  nvram_set("ddns_custom_5", "127.0.0.1");
  nvram_set("ddns_path_5", "/update");
  provider(5, "user", "secret", "a.example");
  auto s = ddns_setup_from(providers_table());
  ASSERT_TRUE(s);
  // The names that harmless values produce are the measure for every attack below.
  const std::vector<std::string> clean = directives(inadyn_conf_text(*s));
  for (const char *key : {"ddns_username_5", "ddns_passwd_5", "ddns_hostname_5", "ddns_path_5", "ddns_custom_5"}) {
    for (const std::string &a : attacks) {
      // Saved and put back after each attempt, so only one setting is bad at a time.
      std::string before = nvram_safe_get(key);
      nvram_set(key, a);
      s = ddns_setup_from(providers_table());
      std::string text = inadyn_conf_text(*s);
      auto r = check_config(text);
      // The file still parses: a refused value leaves out only its line.
      EXPECT_EQ(r.status, 0) << key << "\n" << text << r.err;
      std::vector<std::string> got = directives(text);
      // Each name found must be in the clean list. A name may be missing, since a refused value
      // takes its line with it.
      for (const std::string &d : got)
        EXPECT_NE(std::find(clean.begin(), clean.end(), d), clean.end()) << key << ": " << d << "\n" << text;
      nvram_set(key, before);
    }
  }
  // A host name with "/" names no cache file outside the folder.
  provider(1, "u", "p", "../../etc/x");
  s = ddns_setup_from(providers_table());
  EXPECT_EQ(s->cache4, "");
}

TEST_F(DdnsSandbox, FileIsPrivateAndOffStartsNothing) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/inadyn"));
  nvram_set("ddns_enable", "0");
  start_ddns();
  EXPECT_TRUE(sandbox::standin_calls("inadyn").empty());
  provider(1, "u", "p", "a.example");
  set({{"ddns_loglevel", "loud"}, {"ddns_once", "0"}});
  start_ddns();
  struct stat st{};
  ASSERT_EQ(stat("/tmp/ddns/inadyn.conf", &st), 0);
  // The file holds the account's password, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto calls = sandbox::standin_calls("inadyn");
  // Exactly one call also shows that the start with ddns_enable at 0 recorded none. The unknown
  // level "loud" appears as "-l notice" in the arguments.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(),
            "--cache-dir=/tmp/ddns -e ddns_success --exec-mode=compat -f /tmp/ddns/inadyn.conf "
            "-P /var/run/inadyn.pid -l notice -t 30 -C");
  EXPECT_EQ(nvram_safe_get("ddns_once"), "1");
}

TEST_F(DdnsSandbox, CacheKeptUntilACheckedSettingChanges) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/inadyn"));
  // One change for each round. The ddns_custom_5 and ddns_path_5 rows show that these keys are
  // compared even while provider 3 is selected.
  const std::vector<std::pair<const char *, const char *>> changes = {
      {"ddns_enable", "3"},         {"ddns_username_3", "bob"}, {"ddns_passwd_3", "other"},
      {"ddns_hostname_3", "c.example"}, {"ddns_ipv6", "1"},     {"ddns_ssl", "1"},
      {"ddns_wildcard_3", "1"},     {"ddns_custom_5", "x"},     {"ddns_path_5", "/y"}};
  for (const auto &[key, value] : changes) {
    provider(3, "u", "p", "a.example");
    // Clears what earlier rounds have set, so each one starts from the same settings.
    for (const char *k : {"ddns_ipv6", "ddns_ssl", "ddns_wildcard_3", "ddns_custom_5", "ddns_path_5"}) nvram_unset(k);
    // The hook records the current settings for the later comparison. It also writes ddns_cache,
    // so the test's own value has to be set after it.
    ddns_success_main(0, nullptr);
    nvram_set("ddns_cache", "192.0.2.9");
    auto s = ddns_setup_from(providers_table());
    ASSERT_TRUE(s && !s->cache4.empty());
    start_ddns();
    // With the same settings the start writes the cache file back from nvram.
    EXPECT_EQ(file(s->cache4), "192.0.2.9") << "unchanged";
    stop_ddns();
    EXPECT_FALSE(f_exists(s->cache4));
    // Selecting another provider would also switch to that one's keys and cache name. Changing the
    // remembered number to 2 makes only the provider differ.
    if (std::string(key) == "ddns_enable") nvram_set("ddns_enable_buf", "2");  // another provider before
    else nvram_set(key, value);
    start_ddns();
    // After a change both copies must go, the one in nvram and the file.
    EXPECT_FALSE(nvram_exists("ddns_cache")) << key;
    EXPECT_FALSE(f_exists(s->cache4)) << key;
    stop_ddns();
  }
}

TEST_F(DdnsSandbox, CustomProviderUpdatesOnLoopbackAndTheHookKeepsTheCache) {
  cmd({"ip", "link", "set", "lo", "up"});
  mkdir("/tmp/www", 0755);
  // The web server ignores the query string when it looks up a file, so /update?u=... returns this
  // text as the provider's answer.
  ASSERT_EQ(write_file("/tmp/www/update", "good 192.0.2.7\n"), 0);
  pid_t web = 0;
  ASSERT_EQ(_evalpid({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", "/tmp/www", "8053"},
                     ">/tmp/www.log", 0, &web),
            0);
  // The hook's name reaches the handler through the firmware's links.
  unlink("/usr/sbin/ddns_success");
  ASSERT_EQ(symlink(SANDBOX_RC_BIN, "/usr/sbin/ddns_success"), 0);
  provider(5, "alice", "s3cret", "home.example");
  set({{"ddns_custom_5", "127.0.0.1:8053"}, {"ddns_path_5", "/update?u=%u&h=%h&ip=%i"}, {"ddns_wan_ip", "1"},
       {"wanup", "1"}, {"wan_proto", "dhcp"}, {"wan_ipaddr", "192.0.2.7"}, {"ddns_loglevel", "debug"}});
  // The server is listening before the update is sent: a busy machine can
  // take seconds to start Python.
  for (int i = 0; i < 200 && !has(file("/proc/net/tcp"), ":1F75 00000000:0000 0A"); i++) usleep(50 * 1000);
  start_ddns();
  std::string buf;
  // inadyn runs the hook in its own time after the update, so the key that the hook sets is polled
  // for up to 10 seconds.
  for (int i = 0; i < 100 && buf.empty(); i++) {
    usleep(100 * 1000);
    buf = sandbox::run_nvram({"get", "ddns_hostname_buf"}).out;
  }
  std::string log = file("/tmp/www.log");
  EXPECT_TRUE(has(log, "GET /update?u=alice&h=home.example&ip=192.0.2.7")) << log;
  EXPECT_EQ(buf, "home.example\n");
  // The password is remembered only as its hash, which is enough to notice a change.
  EXPECT_EQ(sandbox::run_nvram({"get", "ddns_passwd_buf"}).out, hash_string("s3cret") + "\n");
  EXPECT_EQ(sandbox::run_nvram({"get", "ddns_custom_buf"}).out, "127.0.0.1:8053\n");
  // Debian's inadyn names its cache by host alone, the firmware's by
  // identifier and host: the hook reads the firmware's name.
  std::string cached = file("/tmp/ddns/home.example.cache");
  EXPECT_TRUE(has(cached, "192.0.2.7")) << cached;
  // The name begins with a dash because the identifier of the custom provider is empty here.
  ASSERT_EQ(write_file("/tmp/ddns/-home.example.cache", cached), 0);
  // Run a second time by hand, now that the file has the name the hook looks for.
  EXPECT_EQ(sandbox::run_service({"ddns_success", "main"}).status, 0);
  EXPECT_TRUE(has(sandbox::run_nvram({"get", "ddns_cache"}).out, "192.0.2.7"));
  stop_ddns();
  // The web server was started by this test and is not stopped by stop_ddns.
  kill(web, SIGTERM);
}

}  // namespace
