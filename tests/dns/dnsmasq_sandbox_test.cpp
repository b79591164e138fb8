// The dnsmasq handlers against the real dnsmasq: a client namespace behind
// br0 gets a lease and resolves names through the router.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "network/dns/dns.h"
#include "platform/nvram.h"
#include "support/sandbox.h"

namespace {

using sandbox::run;

// Starts and stops the DNS and DHCP server in a sandbox and watches the outcome from outside:
// processes, written files, the syslog and a client in its own network namespace. Dnsmasq prepares
// settings for the real program, while DnsmasqStandin puts a recording substitute in its place for
// tests that only care how it is called. Tests change settings first and then call
// start_dnsmasq(), which reads them at that moment. A failed command here ends only this helper;
// the calling test is marked as failed but goes on.
void must(const std::vector<std::string> &argv) {
  sandbox::run_result r = run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

void set_all(const std::vector<std::pair<std::string, std::string>> &s) {
  for (const auto &[k, v] : s) nvram_set(k, v);
}

class Dnsmasq : public testing::Test {
 protected:
  // The WAN is disabled, so no upstream is needed. Tests add to these settings or override them
  // before they start the server.
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    // The generated configuration names this file in a conf-file line, and dnsmasq will not start
    // if it can't read it.
    ASSERT_TRUE(sandbox::write_file("/etc/rfc6761.conf", ""));
    set_all({{"lan_ifname", "br0"},
             {"lan_ipaddr", "192.168.1.1"},
             {"lan_netmask", "255.255.255.0"},
             {"lan_proto", "dhcp"},
             {"dhcpfwd_enable", "0"},
             {"dnsmasq_enable", "1"},
             {"dhcp_start", "192.168.1.100"},
             {"dhcp_num", "50"},
             {"dhcp_lease", "1440"},
             {"dns_dnsmasq", "1"},
             {"wan_proto", "disabled"},
             {"wan_hostname", "myrouter"},
             {"lan_domain", "home.lan"}});
  }
};

// The router's br0 with a veth to the namespace "client" (interface c0).
void make_lan() {
  must({"ip", "netns", "add", "client"});
  must({"ip", "link", "add", "br0", "type", "bridge"});
  // Creates the peer c0 directly inside the namespace, so the namespace must exist first.
  must({"ip", "link", "add", "r0", "type", "veth", "peer", "name", "c0", "netns", "client"});
  must({"ip", "link", "set", "r0", "master", "br0"});
  // The address belongs to the bridge, not to its port r0, since br0 is the interface the server
  // listens on.
  must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  must({"ip", "link", "set", "r0", "up"});
  must({"ip", "link", "set", "br0", "up"});
  must({"ip", "netns", "exec", "client", "ip", "link", "set", "lo", "up"});
  // c0 is brought up without an address: it can send DHCP requests, and its address has to come
  // from the lease.
  must({"ip", "netns", "exec", "client", "ip", "link", "set", "c0", "up"});
}

// Reads one variable from the environment that the udhcpc script saved. A missing file and a
// missing variable both give an empty string.
std::string client_env(const std::string &var) {
  std::optional<std::string> text = sandbox::read_file("/tmp/udhcpc.env");
  if (!text) return {};
  std::string key = var + "=";
  // The leading line break ties the match to the start of a line, so "ip=" is not found inside a
  // longer name. The script's bare echo supplies that break for the first variable too.
  size_t at = text->find("\n" + key);
  if (at == std::string::npos) return {};
  at += 1 + key.size();
  // If no line break follows, the huge count is cut off by substr and the rest of the text is
  // returned.
  return text->substr(at, text->find('\n', at) - at);
}

TEST_F(Dnsmasq, ClientGetsALeaseAndResolvesNamesThroughTheRouter) {
  make_lan();
  // On the firmware /etc/hosts is /tmp/hosts, which dnsmasq reads.
  unlink("/etc/hosts");
  ASSERT_EQ(symlink("/tmp/hosts", "/etc/hosts"), 0);
  set_all({{"static_leasenum", "1"}, {"static_leases", "aa:bb:cc:00:00:21=printer=192.168.1.21="}});

  start_dnsmasq();
  ASSERT_FALSE(sandbox::pids_named("dnsmasq").empty()) << sandbox::syslog_text();
  EXPECT_TRUE(sandbox::wait_for_log("dnsmasq: successfully started")) << sandbox::syslog_text();

  // udhcpc passes the event as the first argument. Only "bound" carries a lease, so other events
  // exit before they could overwrite the saved environment.
  ASSERT_TRUE(sandbox::write_file("/tmp/udhcpc.sh",
                                  "#!/bin/sh\n"
                                  "[ \"$1\" = bound ] || exit 0\n"
                                  "{ echo; env; } > /tmp/udhcpc.env\n"
                                  "ip addr add \"$ip/$mask\" dev \"$interface\"\n"));
  chmod("/tmp/udhcpc.sh", 0755);
  // -n makes udhcpc exit with an error when it gets no lease and -q makes it quit once it has one,
  // so the status below tells whether DHCP worked and the test can't hang.
  sandbox::run_result r = run({"ip", "netns", "exec", "client", "busybox", "udhcpc", "-i", "c0",
                               "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", "/tmp/udhcpc.sh"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string ip = client_env("ip");
  ASSERT_EQ(ip.rfind("192.168.1.", 0), 0u) << ip;
  int host = std::stoi(ip.substr(10));
  EXPECT_GE(host, 100);
  EXPECT_LE(host, 149);
  EXPECT_EQ(client_env("router"), "192.168.1.1");
  EXPECT_EQ(client_env("dns"), "192.168.1.1");
  EXPECT_EQ(client_env("domain"), "home.lan");

  // One name comes from the static lease with the domain added, the other from wan_hostname
  // without it.
  for (const auto &[name, addr] :
       std::vector<std::pair<std::string, std::string>>{{"printer.home.lan", "192.168.1.21"},
                                                        {"myrouter", "192.168.1.1"}}) {
    sandbox::run_result q =
        run({"ip", "netns", "exec", "client", "busybox", "nslookup", "-type=a", name, "192.168.1.1"});
    EXPECT_EQ(q.status, 0) << name << ": " << q.out << q.err;
    EXPECT_NE(q.out.find("Address: " + addr), std::string::npos) << name << ": " << q.out;
  }

  // The router is listed with and without the domain, the static lease only with it.
  std::string hosts = sandbox::read_file("/tmp/hosts").value_or("");
  EXPECT_EQ(hosts,
            "127.0.0.1\tlocalhost\n192.168.1.1\tmyrouter\n192.168.1.1\tmyrouter.home.lan\n"
            "192.168.1.21\tprinter.home.lan\n");
}

TEST_F(Dnsmasq, AStartReplacesARunningServer) {
  must({"ip", "link", "add", "br0", "type", "bridge"});
  must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  must({"ip", "link", "set", "br0", "up"});
  start_dnsmasq();
  std::vector<pid_t> first = sandbox::pids_named("dnsmasq");
  ASSERT_EQ(first.size(), 1u) << sandbox::syslog_text();
  // Gives the second start a visible effect: 100 + 20 - 1 = 119 must be the new end of the range.
  // The differing process id shows that the old server was replaced, not left running.
  nvram_set("dhcp_num", "20");
  start_dnsmasq();
  std::vector<pid_t> second = sandbox::pids_named("dnsmasq");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]);
  EXPECT_NE(sandbox::read_file("/tmp/dnsmasq.conf").value_or("").find("192.168.1.119"),
            std::string::npos);

  stop_dnsmasq();
  EXPECT_TRUE(sandbox::pids_named("dnsmasq").empty());
  EXPECT_FALSE(sandbox::read_file("/tmp/resolv.dnsmasq").has_value());
}

class DnsmasqStandin : public Dnsmasq {
 protected:
  // The base setup runs first, as it checks for the sandbox before a program is put at a system
  // path.
  void SetUp() override {
    Dnsmasq::SetUp();
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/dnsmasq"));
  }
};

TEST_F(DnsmasqStandin, RunsTheWrittenFileOrTheAdministratorsOwn) {
  start_dnsmasq();
  std::vector<sandbox::standin_record> calls = sandbox::standin_calls("dnsmasq");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "-u root -g root -C /tmp/dnsmasq.conf");
  EXPECT_TRUE(sandbox::read_file("/tmp/dnsmasq.conf").has_value());

  ASSERT_TRUE(sandbox::write_file("/jffs/etc/dnsmasq/dnsmasq.conf", "port=0\n"));
  // Without this the first call would still be in the log and the count of one below would fail.
  sandbox::clear_standin_log();
  start_dnsmasq();
  calls = sandbox::standin_calls("dnsmasq");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "-u root -g root -C /jffs/etc/dnsmasq/dnsmasq.conf");
}

// A LAN that serves DHCP needs the server, so lan_proto=dhcp overrides a stored 0 and the start
// writes 1 back to the setting.
TEST_F(DnsmasqStandin, DisabledStopsAndLanDhcpForcesItOn) {
  set_all({{"dnsmasq_enable", "0"}, {"lan_proto", "static"}});
  start_dnsmasq();
  EXPECT_TRUE(sandbox::standin_calls("dnsmasq").empty());
  EXPECT_FALSE(sandbox::read_file("/tmp/dnsmasq.conf").has_value());

  nvram_set("lan_proto", "dhcp");
  start_dnsmasq();
  EXPECT_EQ(nvram_safe_get("dnsmasq_enable"), "1");
  EXPECT_EQ(sandbox::standin_calls("dnsmasq").size(), 1u);
}

// The first start has no earlier list to compare with, so the list counts as changed and the
// record for its address .21 goes. Address .99 is not in the list and keeps its record.
TEST_F(DnsmasqStandin, ChangedStaticLeasesForgetTheirLeaseRecords) {
  set_all({{"static_leasenum", "1"},
           {"static_leases", "aa:bb:cc:00:00:21=printer=192.168.1.21=60"},
           {"dnsmasq_lease_192.168.1.21", "old"},
           {"dnsmasq_lease_192.168.1.99", "other"}});
  start_dnsmasq();
  EXPECT_FALSE(nvram_exists("dnsmasq_lease_192.168.1.21"));
  EXPECT_EQ(nvram_safe_get("dnsmasq_lease_192.168.1.99"), "other");
  // Unchanged since the last start: the record stays.
  nvram_set("dnsmasq_lease_192.168.1.21", "new");
  start_dnsmasq();
  EXPECT_EQ(nvram_safe_get("dnsmasq_lease_192.168.1.21"), "new");
}

// Copies the lists from the source tree to the place the service reads them from, so an edit to
// those lists can break the names expected below.
TEST_F(DnsmasqStandin, BlockListsComeFromTheDataFiles) {
  for (const char *f : {"ms_telemetry.list", "ubnt_telemetry.list", "doh_canary.list"}) {
    std::optional<std::string> text = sandbox::read_file(sandbox::source_dir() + "/data/dns/" + f);
    ASSERT_TRUE(text.has_value()) << f;
    ASSERT_TRUE(sandbox::write_file(std::string("/usr/share/service/dns/") + f, *text));
  }
  set_all({{"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "1"}, {"dns_redirectdot", "1"}});
  start_dnsmasq();
  std::string conf = sandbox::read_file("/tmp/dnsmasq.conf").value_or("");
  EXPECT_NE(conf.find("server=/vortex.data.microsoft.com/\n"), std::string::npos);
  EXPECT_NE(conf.find("server=/trace.svc.ui.com/\n"), std::string::npos);
  EXPECT_NE(conf.find("address=/use-application-dns.net/mask.icloud.com/mask-h2.icloud.com/\n"),
            std::string::npos);
}

TEST_F(DnsmasqStandin, ClearResolvStopsTheServerAndEmptiesTheResolver) {
  sandbox::standin_config cfg;
  // The substitute has to stay alive in the background, or there would be no process for
  // start_dns_clear_resolv() to stop.
  cfg.stay = true;
  cfg.daemon = true;
  ASSERT_TRUE(sandbox::configure_standin("dnsmasq", cfg));
  ASSERT_EQ(run({"/usr/sbin/dnsmasq"}).status, 0);
  // The command may return before its background process can be found, so the test waits for it;
  // otherwise the check for an empty list could pass too early.
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("dnsmasq").empty(); }));
  start_dns_clear_resolv();
  EXPECT_TRUE(sandbox::pids_named("dnsmasq").empty());
  // The resolver file is kept and holds a single space, neither removed nor of zero length.
  EXPECT_EQ(sandbox::read_file("/tmp/resolv.conf"), " ");
}

}  // namespace
