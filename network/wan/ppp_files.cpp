// The dialled links' files. pppd runs `plugin', `connect' and `pty' as
// root, so no setting may add an option: every value goes in as one pppd
// word, and the xl2tpd and heartbeat values as one checked line each.
#include "network/wan/ppp_files.h"

#include <array>
#include <climits>
#include <string>

#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

std::string yes_no(const char *key) { return nvram_match(key, "0") ? "no" : "yes"; }

// Idle seconds of a demand link: ppp_idletime in minutes.
long long idle_seconds() { return setting_int("ppp_idletime", 0, INT_MAX / 120, 0) * 60; }

// A number setting above 0, as text; nullopt when unset or refused.
std::optional<std::string> positive(const char *key, long long max = 65535) {
  if (nvram_empty(key)) return std::nullopt;
  long long v = setting_int(key, 0, max, 0);
  if (v <= 0) return std::nullopt;
  return std::to_string(v);
}

// wan_mtu for the MTU lines, when mtu_enable is "1" and it is above 0.
std::optional<std::string> enabled_mtu() {
  if (!nvram_match("mtu_enable", "1")) return std::nullopt;
  return positive("wan_mtu");
}

// One line of free text for xl2tpd or bpalogin: the rest of the line is the
// value, so only a control byte could add a line. Blanks at either end would
// be lost by the reader.
std::optional<std::string> line_value(std::string_view key, value_check check, std::string_view type) {
  std::optional<std::string> v = setting_checked(key, check, type);
  if (v && (v->front() == ' ' || v->back() == ' ')) {
    check_failed(key, *v, type);
    return std::nullopt;
  }
  return v;
}

bool text_without_semicolon(std::string_view v) {
  // xl2tpd reads ';' as the start of a comment.
  return valid_text(v) && v.find(';') == std::string_view::npos;
}

void append_user_password(std::string &o) {
  if (auto user = pppd_word_setting("ppp_username")) o += "user " + *user + "\n";
  if (auto pass = pppd_word_setting("ppp_passwd")) o += "password " + *pass + "\n";
}

}  // namespace

bool valid_tty(std::string_view v) {
  if (!v.starts_with("/dev/") || v.size() > 64) return false;
  for (char c : v.substr(5))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return v.size() > 5;
}

bool valid_server(std::string_view v) { return valid_ipv4(v) || valid_domain(v); }

std::string pppoe_options(pppoe_kind kind, std::string_view nic) {
  const bool demand = kind == pppoe_kind::single && nvram_match("ppp_demand", "1");
  std::string o;
  if (demand) o += "connect true\n";
  o += "plugin /usr/lib/rp-pppoe.so\n";
  std::string tags;
  if (!nvram_empty("pppoe_service"))
    if (auto w = pppd_word_setting("pppoe_service")) tags += " rp_pppoe_service " + *w;
  if (!nvram_empty("pppoe_host_uniq"))
    if (auto w = pppd_word_setting("pppoe_host_uniq")) tags += " host-uniq " + *w;
  o += tags + "\n";
  if (valid_ifname(nic)) o += "nic-" + std::string(nic) + "\n";
  o += nvram_match("ppp_compression", "1") ? "mppc\n" : "noccp\nnomppc\n";
  o += "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n";
  if (auto mppe = setting_checked("ppp_mppe", valid_text, "pppd option line"))
    o += *mppe + "\n";
  else
    o += "nomppe\n";
  if (nvram_match("ppp_mlppp", "1")) o += "mp\n";
  o += "usepeerdns\n";
  append_user_password(o);
  o += nvram_match("ppp_asyncmap", "1") ? "asyncmap 0\n" : "default-asyncmap\n";
  if (nvram_match("mtu_enable", "1")) {
    if (auto mtu = positive("wan_mtu")) o += "mtu " + *mtu + "\nmru " + *mtu + "\n";
  } else {
    if (auto mtu = positive("pppoe_ppp_mtu")) o += "mtu " + *mtu + "\n";
    if (auto mru = positive("pppoe_ppp_mru")) o += "mru " + *mru + "\n";
  }
  if (nvram_match("ppp_debug", "1")) o += "debug\n";
  if (demand) {
    const long long idle = idle_seconds();
    o += strprintf("demand\nidle %lld\n10.112.112.112:10.112.112.113\nlcp-echo-interval %lld\n"
                   "lcp-echo-failure 10\nlcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\nktune\n",
                   idle, idle * 2);
  } else {
    o += "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n";
  }
  if (nvram_match("ipv6_enable", "1")) {
    if (kind == pppoe_kind::dual) {
      o += "ipv6 ,\n";
    } else {
      o += "+ipv6\n";
      if (demand) o += "ipv6 ,::123\n";
    }
  }
  // pppd names the unit it got in /var/run/ppp-wan.pid: the demand wait
  // reads the link from there, as other links may own ppp0.
  o += "linkname wan\n";
  return o;
}

std::string pptp_options(std::string_view server) {
  std::string o = "defaultroute\nusepeerdns\n";
  // pppd runs the pty line through the shell: only checked words go in.
  std::optional<std::string> local = setting_checked("wan_ipaddr", valid_ipv4, "IPv4 address");
  if (!valid_server(server)) {
    check_failed("pptp_server_name", server, "host name or IPv4 address");
  } else if (local) {
    o += "pty 'pptp " + std::string(server) + " --localbind " + *local + " --nolaunchpppd";
    if (nvram_match("pptp_reorder", "0")) o += " --nobuffer";
    o += nvram_match("pptp_synchronous", "1") ? " --sync'\nsync\n" : "'\n";
  }
  if (auto user = pppd_word_setting("ppp_username")) o += "user " + *user + "\n";
  if (auto mtu = enabled_mtu()) o += "mtu " + *mtu + "\n";
  if (nvram_match("ppp_demand", "1"))
    o += strprintf("idle %lld\ndemand\npersist\n10.64.64.64:10.112.112.112\nipcp-accept-remote\n"
                   "ipcp-accept-local\nconnect true\nnoipdefault\nktune\n",
                   idle_seconds());
  o += nvram_match("pptp_encrypt", "0") ? "nomppe\nnoccp\n" : "mppe required,stateless\n";
  o += "default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\nlcp-echo-failure 20\n"
       "lcp-echo-interval 3\nlcp-echo-adaptive\nnoipdefault\nlock\nnoauth\n";
  // The administrator's own pppd options: adding options is their job.
  std::string extra = nvram_safe_get("pptp_extraoptions");
  if (!extra.empty()) o += extra + (extra.ends_with('\n') ? "" : "\n");
  return o;
}

std::string l2tp_options() {
  std::string o;
  if (auto mtu = enabled_mtu()) o += "mtu " + *mtu + "\nmru " + *mtu + "\n";
  o += "defaultroute\nusepeerdns\n";
  if (auto user = pppd_word_setting("ppp_username")) o += "user " + *user + "\n";
  if (nvram_match("ppp_demand", "1"))
    o += strprintf("idle %lld\nipcp-accept-remote\nipcp-accept-local\nnoipdefault\nconnect true\nktune\n",
                   idle_seconds());
  // No serial line under this link: xl2tpd hands pppd the kernel's L2TP
  // channel, and pppd refuses the tty options (crtscts, lock) there.
  o += "default-asyncmap\nnopcomp\nrefuse-eap\nnoaccomp\n";
  o += nvram_match("l2tp_encrypt", "0") ? "nomppe\nnoccp\n" : "mppe required,stateless\nrequire-mschap-v2\n";
  o += "novj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\nlcp-echo-interval 30\nlcp-echo-adaptive\nnoauth\n";
  if (nvram_match("ipv6_enable", "1")) o += "+ipv6\n";
  return o;
}

std::string xl2tpd_conf() {
  std::string o =
      "[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\n"
      "debug state = no\ndebug tunnel = no\n";
  std::optional<std::string> lac = setting_checked("l2tp_server_name", valid_server, "host name or IPv4 address");
  if (!lac) return o;
  // The resolved address when there is one; xl2tpd resolves a name itself.
  std::string lns = setting_checked("l2tp_server_ip", valid_ipv4, "IPv4 address").value_or(*lac);
  o += "[lac " + *lac + "]\nlns = " + lns + "\nrequire chap = " + yes_no("l2tp_req_chap") +
       "\nrefuse pap = " + yes_no("l2tp_ref_pap") + "\nredial = yes\nredial timeout = 15\n" +
       "require authentication = " + yes_no("l2tp_req_auth") + "\n";
  if (auto name = line_value("ppp_username", text_without_semicolon, "user name")) o += "name = " + *name + "\n";
  o += "pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n";
  return o;
}

std::string modem_options(std::string_view dial, bool with_secrets) {
  std::string o;
  if (with_secrets) o += "chap-secrets /tmp/ppp/chap-secrets\npap-secrets /tmp/ppp/pap-secrets\n";
  o += "defaultroute\nusepeerdns\nnoipdefault\nnoauth\nipcp-max-failure 30\n";
  if (auto mtu = enabled_mtu()) o += "mtu " + *mtu + "\nmru " + *mtu + "\n";
  o += "crtscts\n460800\n";
  std::optional<std::string> data = setting_checked("3gdata", valid_tty, "device path");
  // The connect line is a shell line: the dial string is from our table,
  // the device a checked /dev name.
  if (data)
    o += "connect \"COMGTDIAL='" + std::string(dial) + "' /usr/sbin/comgt -s -d " + *data +
         " /etc/comgt/dial.comgt >/tmp/comgt.out 2>&1\"\n";
  const std::string sfx = modem_suffix();
  if (!nvram_empty("ppp_username" + sfx))
    if (auto user = pppd_word_setting("ppp_username" + sfx)) o += "user " + *user + "\n";
  if (!nvram_empty("ppp_passwd" + sfx))
    if (auto pass = pppd_word_setting("ppp_passwd" + sfx)) o += "password " + *pass + "\n";
  if (data) o += *data + "\n";
  o += "linkname wan\n";
  return o;
}

std::optional<std::string> ppp_secrets(std::string_view user_key, std::string_view pass_key) {
  if (nvram_empty(user_key)) return std::nullopt;
  std::optional<std::string> user = pppd_word_setting(user_key, '"');
  std::optional<std::string> pass = pppd_word_setting(pass_key, '"');
  if (!user || !pass) return std::nullopt;
  return *user + " * " + *pass + " *\n";
}

namespace {

// The heartbeat provider's login server and its regional login domains.
constexpr const char kHbServer[] = "sm-server";
constexpr std::array<std::string_view, 5> kHbDomains = {
    "nsw.bigpond.net.au", "vic.bigpond.net.au", "qld.bigpond.net.au", "sa.bigpond.net.au",
    "wa.bigpond.net.au"};

}  // namespace

std::string bpalogin_conf(std::string_view server, std::string_view domain) {
  std::string o;
  if (auto user = line_value("ppp_username", valid_text, "user name")) o += "username " + *user + "\n";
  if (auto pass = line_value("ppp_passwd", valid_text, "password")) o += "password " + *pass + "\n";
  o += "authserver " + std::string(server) + "\n";
  if (!domain.empty()) o += "authdomain " + std::string(domain) + "\n";
  o += "localport 5050\nlogging syslog\ndebuglevel 2\nminheartbeatinterval 60\nmaxheartbeatinterval 420\n"
       "connectedprog hb_connect\ndisconnectedprog hb_disconnect\n";
  return o;
}

std::string_view modem_dial_string(long long index) {
  static constexpr std::array<std::string_view, 6> dials = {"ATD*99***1#", "ATD*99#",     "ATDT#777",
                                                            "ATD*99***3#", "ATD*99***2#", "ATD*99***4#"};
  if (index < 0 || index >= static_cast<long long>(dials.size())) return "*99***1#";
  return dials[static_cast<size_t>(index)];
}

std::string modem_suffix() {
  std::string sel = nvram_safe_get("wan_select");
  if (sel.empty() || sel == "1" || !valid_int(sel, 0, 99)) return {};
  return "_" + sel;
}

// Exposed for the heartbeat's server choice.
std::string_view heartbeat_server() { return kHbServer; }
bool heartbeat_domain(std::string_view domain) {
  for (std::string_view d : kHbDomains)
    if (d == domain) return true;
  return false;
}
