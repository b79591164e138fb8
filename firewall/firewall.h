// Handlers of the IPv4 ruleset and its loading, access restrictions,
// forwarding acceleration and connection tracking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fw_lock.h"
#include "platform/shell.h"

// Firewall ruleset framework.
int start_firewall();
int stop_firewall();
int start_loadfwmodules();

// Access restrictions and schedules.
int filter_main(int argc, char **argv);
int filtersync_main(int argc, char **argv);

// Forwarding acceleration, connection tracking and packet-mark services.
int start_conntrack();
int stop_conntrack();
int get_nfmark_main(int argc, char **argv);
int start_iptqueue();
int stop_iptqueue();
int start_sfe();
int stop_sfe();
// One step of an engine's start or stop: a module (with its parameters) to
// load or unload, or a value to write to a kernel file.
struct sfe_step {
  // load_all: modules without parameters, in one modprobe call.
  enum kind_t { load, load_all, unload, write } kind;
  std::string what;
  std::string value;
  bool operator==(const sfe_step &) const = default;
};
// What start_sfe does for a value of sfe, and what stop_sfe does.
std::vector<sfe_step> sfe_start_steps(std::string_view mode);
std::vector<sfe_step> sfe_stop_steps();

// ---- The ruleset: built in memory from settings and facts ------------------
//
// Generation reads settings from the store and facts about the system from
// fw_facts, and writes text and a list of actions into fw_ruleset; it runs
// no program and touches no kernel state. start_firewall gathers the facts,
// generates, applies the actions, writes /tmp/.ipt whole and loads it.

constexpr const char *IPT_FILE = "/tmp/.ipt";

// Extensions the firmware's kernel has and a stock one may lack. The table
// of how each is detected is in extensions.cpp.
enum fw_ext : unsigned {
  EXT_TRIGGER = 1u << 0,
  EXT_WEBSTR = 1u << 1,
  EXT_LAYER7 = 1u << 2,
  EXT_IPP2P = 1u << 3,
  EXT_IMQ = 1u << 4,
  EXT_MAC_DESTINATION = 1u << 5,
};
constexpr unsigned EXT_ALL = (1u << 6) - 1;
// "TRIGGER", "webstr", ... for one bit.
const char *fw_ext_name(unsigned ext);
// Which of the extensions in wanted the running kernel and iptables cannot
// load: one small real load per extension. Each missing one is logged once.
unsigned detect_missing_extensions(unsigned wanted);

struct fw_facts {
  std::vector<std::string> ifaces;   // every interface, in kernel order
  std::vector<std::string> bridges;  // the interfaces that are bridges
  std::vector<std::string> vlans;    // 802.1Q interfaces
  std::string wan_face;              // safe_get_wan_face()
  std::string wan_ipaddr;            // get_wan_ipaddr()
  std::string sta;                   // getSTA()
  std::string dual_addr;             // address of the physical WAN port (dual access)
  unsigned ext_missing = 0;          // fw_ext bits that cannot be loaded
};
// The facts of the running system.
fw_facts gather_fw_facts();
// Whether the WAN is up with an address (wanactive): what selects the NAT
// table's translations and the extensions they may need.
bool fw_wan_up(const fw_facts &facts);
// Whether NAT loopback is on for the LAN (block_loopback 0, or no filter).
bool fw_nat_loopback();

// A change outside the ruleset file that generation asks for; applied in
// list order before the load.
struct fw_action {
  enum kind_t { run, run_silent, procnet, modules, ifup, vpn_modules, notrack } kind;
  // run, run_silent (output discarded): the argument vector; procnet: path
  // below /proc/sys/net and value; modules: one word, the space-separated
  // module list; ifup: interface, and address and netmask or nothing;
  // vpn_modules: start_vpn_modules when pptp_pass changed since last asked;
  // notrack: "on" or "off", the raw table's NOTRACK rule (set_raw_notrack).
  std::vector<std::string> args;
};

struct fw_ruleset {
  const fw_facts *facts = nullptr;
  int log_level = 0;
  std::string drop_target, accept_target, reject_target;
  std::string lan_if;      // checked, "" when lan_ifname is not an interface name
  std::string wan_if;      // checked, "" when none
  std::string wan_addr;    // a valid address or "0.0.0.0"
  std::string lan_ipaddr;  // checked, "" when not an address
  int lan_mask = -1;       // prefix length of lan_netmask, -1 when not a netmask
  std::string lan_prefix;  // "a.b.c." or "xxx.xxx.xxx."
  std::vector<std::string> iface_list;
  bool wan_up = false;     // wanactive()
  bool gateway = false;    // has_gateway()
  int webfilter_mask = 0;
  bool dmz_active = false, remote_web = false, remote_ssh = false, remote_telnet = false;
  int web_lan_port = 80;

  std::string text;      // the whole file
  std::string deferred;  // deferred_forward_rules
  std::vector<fw_action> actions;
  unsigned ext_used = 0;  // extensions the settings asked for, present or not

  // Access restrictions, set by build_group_chains.
  bool groups_built = false;
  std::string rule_state;  // the line of RULE_STATE_FILE
  std::string crontab;     // the text of FILTER_CRONTAB
};

// Derives the values of one run (targets, interfaces, flags) from the store.
void derive_fw_values(fw_ruleset &rs, const fw_facts &facts);
// The whole ruleset file text and its actions.
fw_ruleset build_ruleset(const fw_facts &facts);

// The one way lines get into the ruleset: prefix, a blank (when there is a
// prefix), the formatted text, a newline.
void ipt_line(fw_ruleset &rs, const char *prefix, const char *fmt, ...) SH_PRINTF(3, 4);
// Appends a complete line to deferred_forward_rules.
void defer_line(fw_ruleset &rs, const char *fmt, ...) SH_PRINTF(2, 3);
// True when the extension is usable; records that the settings want it.
bool fw_has_ext(fw_ruleset &rs, unsigned ext);

// Value checks of rule operands: true when acceptable, else one log line
// naming the key and false, and the caller leaves its rule out.
bool fw_check_port(std::string_view key, std::string_view v);
bool fw_check_ip(std::string_view key, std::string_view v);
bool fw_check_cidr(std::string_view key, std::string_view v);
bool fw_check_if(std::string_view key, std::string_view v);
bool fw_check_mac(std::string_view key, std::string_view v);

// Facts and settings the builders share.
bool fw_is_bridge(const fw_ruleset &rs, std::string_view ifname);
bool fw_is_vlan(const fw_ruleset &rs, std::string_view ifname);
// Not bridged into the LAN (<if>_bridged "0") or itself a bridge.
bool fw_separate_segment(const fw_ruleset &rs, std::string_view ifname);
// The interfaces of iface_list other than the WAN face and lan_ifname.
std::vector<std::string> fw_other_ifaces(const fw_ruleset &rs);
// Number of multicast downstreams towards the LAN side.
int doMultiCast(const fw_ruleset &rs);
// PPPoE dual, or PPTP/L2TP with wan_dualaccess.
bool fw_dual_access();

// The tables.
void build_mangle(fw_ruleset &rs);
void build_nat_prerouting(fw_ruleset &rs);
void build_nat_postrouting(fw_ruleset &rs);
void build_dns_redirect(fw_ruleset &rs, std::string_view excluded_if);
void put_raw_notrack(fw_ruleset &rs);
void emit_port_forward(fw_ruleset &rs, std::string_view protocol, std::string_view source,
                       std::string_view external_port, std::string_view lan_address,
                       std::string_view lan_port, bool off);
void emit_alias_rules(fw_ruleset &rs, int mode);
void build_port_forwards(fw_ruleset &rs);  // UPnP, forward_spec and forward_port
void build_port_triggers(fw_ruleset &rs);
void build_input_chain(fw_ruleset &rs);
void build_forward_chain(fw_ruleset &rs);
void build_bridge_rules(fw_ruleset &rs, std::string_view chain, bool forward_mode);
// With the WAN down: the WAN port takes no new connections, to the router
// or through it; the LAN side stays as it is.
void build_wan_down_closure(fw_ruleset &rs);
// Argument vectors that take down the alias addresses of forward_ip.
std::vector<std::vector<std::string>> remove_forward_aliases(std::string_view wan_if);

// Access restrictions, written at the end of the FORWARD chain. They do not
// write the port triggers; build_forward_chain does that after them.
bool any_group_restricts();
// The fw_ext bits the groups' settings may ask for.
unsigned group_extensions();
void build_group_chains(fw_ruleset &rs, std::string_view lan_prefix);

// Which groups lan2wan links, one "0," or "1," per group; present only
// while a ruleset with the groups is loaded. The crontab switches the timed
// groups (cron reads it through /tmp/cron.d).
constexpr const char *RULE_STATE_FILE = "/tmp/.rule";
// Present while the raw table may hold our NOTRACK rule.
constexpr const char *NOTRACK_MARK_FILE = "/tmp/.fw_notrack";

// The raw table's "-A PREROUTING -j NOTRACK", which only this code puts
// in: taken away (iptables -t raw -D, until none is left) when the mark
// says it may be there, or always with `always`; then put in when `on`.
void set_raw_notrack(bool on, bool always = false);
constexpr const char *FILTER_CRONTAB = "/tmp/crontab";
// Writes the crontab, and the rule state when the ruleset loaded; a file
// that cannot be written is logged and the groups stay as loaded.
void write_group_state(const fw_ruleset &rs, bool loaded);

// A weekly window: start and end as hour * 100 + minute, days a bit mask
// (bit 0 Sunday). always: one of the two spellings of "all the time".
struct fw_window {
  int start = 0, end = 0;
  unsigned days = 0;
  bool always = false;
};
// "h1:m1 h2:m2 days"; nullopt (logged naming key) when it does not parse.
std::optional<fw_window> parse_window(std::string_view key, std::string_view tod);
// 1 always, 2 open at now_hhmm on weekday wday (0 Sunday), else 0. The
// hours after midnight of a window across it belong to the day it began.
int window_state(const fw_window &win, int now_hhmm, int wday);
// window_state of filter_tod<n> at the wall clock; 0 for no or a bad window.
int schedule_state(int n);
// The crontab lines that link and unlink group n at the window's edges.
std::string window_cron_lines(const fw_window &win, int n);
// A day mask as a cron weekday field: "1-5", "0,6".
std::string cron_days(unsigned mask);
// Sets entry n of RULE_STATE_FILE; the number of linked groups below n, or
// -1 when the file cannot be read or written.
int update_rule_state(int state, int n);
// Links (state 1) or unlinks group n in lan2wan under the firewall lock.
void switch_group(int state, int n);

// ---- Addresses ---------------------------------------------------------------

// The CIDR blocks that exactly cover first..last, ascending, each followed by
// one blank. Empty when either end is not a dotted quad or first > last.
std::string range_to_cidrs(std::string_view first, std::string_view last);
// Completes a short end of a range: "10.0.0.5" and "7" give "10.0.0.7",
// "10.0.0.5" and "1.7" give "10.0.1.7"; "" when it does not fit.
std::string get_complete_ip(std::string_view from, std::string_view to);

// ---- Loading and the lock ----------------------------------------------------

// The minimal ruleset loaded when the generated one fails: established
// traffic, the LAN side and loopback to the router, LAN-to-WAN forwarding
// with source NAT; new traffic from the WAN is dropped.
std::string fail_closed_ruleset(std::string_view lan_if, std::string_view wan_if);
// Loads a ruleset file with iptables-restore; 0 on success, else the exit
// status, with the error text and the failing line logged.
int load_ruleset(const std::string &path, const char *program = "iptables-restore");
// The line number that iptables-restore's error text names ("Error occurred
// at line: 5", "line 5 failed", "COMMIT expected at line 6", ...), 0 when it
// names none.
int ipt_error_line(std::string_view errors);
// Line n (from 1) of text without its newline; empty when there is none.
std::string_view text_line(std::string_view text, int n);


// ---- The IPv6 filter ----------------------------------------------------------

constexpr const char *IPT6_FILE = "/tmp/.ipt6";

struct fw_ruleset6 {
  std::string text;                 // the ip6tables-restore file: the filter table
  std::vector<fw_action> actions;   // mangle rules and the IPv4 tunnel rules, after the load
};
// The IPv6 filter of the settings; runs nothing.
fw_ruleset6 build_ruleset6(const fw_facts &facts);
// Loaded when the generated IPv6 filter fails: established traffic, the LAN
// side, loopback and neighbour discovery; nothing new from the WAN.
std::string fail_closed_ruleset6(std::string_view lan_if);
// The IPv6 stage of start_firewall, when ipv6_enable is 1: modules, the
// checked load with its fail-closed fallback, then the actions.
void start_firewall6(const fw_facts &facts);
