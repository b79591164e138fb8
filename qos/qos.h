// Handlers of traffic-control devices, classes and filters.
#pragma once

#include <string>
#include <vector>

#include "platform/qos.h"
#include "platform/shell.h"

// Quality of service.
int start_qos();
int stop_qos();

// The user's ".firewall" scripts, then the rc_firewall setting written to
// /tmp/.rc_firewall and run; the firewall and QoS both end with these.
void run_firewall_scripts();

// ---- Inside a run ------------------------------------------------------------

// One entry of svqos_svcs, checked.
struct qos_service {
  std::string name, type, ports;
  int cls = 0;
};

// What one start_qos run shares between its steps.
struct qos_run {
  qos_devices devs;
  std::string wan;       // the WAN device the rules use; "" when none (WAN is br0)
  std::string lan_if;    // lan_ifname, checked
  std::string shape_dev; // "WAN" or "LAN"
  bool v6 = false;       // ipv6_enable
  bool imq = false;      // the IMQ target and devices exist
  std::string base_mark; // qos_nfmark(0)
  std::vector<qos_service> services;   // svqos_svcs, read once
  std::vector<std::string> bring_up;   // taken down here, brought up at the end
  std::vector<int> client_leaves;      // the classes made for clients
};

// One mangle rule, "-t mangle" put in front: for iptables, and the same for
// ip6tables when run.v6.
void mangle4(const argv_t &rule);
void mangle6(const argv_t &rule);
void mangle46(const qos_run &run, const argv_t &rule);
// "-D" and then "-A" of the same rule (rule without either), so that a
// repeated run leaves it once.
void mangle_replace4(const argv_t &rule);
void mangle_replace46(const qos_run &run, const argv_t &rule);
// Incoming traffic of dev handed to imq<n>: the IMQ rules in INPUT and
// FORWARD (physdev for a bridge port), or the IFB redirection.
void redirect_to_imq(const qos_run &run, const std::string &dev, int n, bool bridge_port);

// The entries up to the first with fewer than four fields; an entry with a
// refused field is left out and logged.
std::vector<qos_service> read_services();

// Per-client classes and their rules (MAC, IP and device clients).
void build_client_rules(qos_run &run);
void add_unique(std::vector<std::string> &list, const std::string &word);
