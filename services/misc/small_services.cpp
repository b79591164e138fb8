// The SNMP agent, the Wake-on-LAN daemon, the VNC repeater, the DNS tunnel
// daemon and the time client's stop.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "services/misc/misc.h"

namespace {

// snmpd reads a community as one word: a second one would be a source
// address, and '#' starts a comment.
bool valid_community(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (c <= ' ' || c == 0x7f || c == '#' || c == '"' || c == '\'') return false;
  return true;
}

// The system strings run to the end of their line: anything but a control
// byte may stay. A leading blank or quote would change how snmpd reads it.
bool valid_snmp_text(std::string_view v) {
  return valid_text(v) && !v.empty() && v.front() != ' ' && v.front() != '"' && v.front() != '\'';
}

constexpr const char *vnc_ports[] = {"5900", "5500"};
// The WAN interface the repeater's rules were added on, so that the stop
// deletes them there even after the WAN changed.
constexpr const char *vnc_rules_file = "/tmp/vncrepeater.rules";

void vnc_rules(const char *op, const std::string &wan) {
  for (const char *port : vnc_ports)
    eval_va("iptables", op, "INPUT", "-p", "tcp", "-i", wan, "--dport", port, "-j", "ACCEPT");
}

}  // namespace

// Settings whose change makes a start necessary, and the daemon whose
// absence does.
const char *snmp_deps() {
  return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity snmpd_rwcommunity";
}
const char *snmp_proc() { return "snmpd"; }
const char *vncrepeater_deps() { return "vncr_enable"; }
const char *vncrepeater_proc() { return "repeater"; }
const char *wol_deps() { return "wol_enable"; }
const char *wol_proc() { return "wol"; }

int start_snmp() {
  std::string path = getdefaultconfig("snmp", "snmpd.conf");
  if (!nvram_matchi("snmpd_enable", 1)) {
    stop_snmp();
    return 0;
  }
  struct line {
    const char *word, *key;
    bool (*check)(std::string_view);
    const char *type;
  };
  static constexpr line lines[] = {
      {"syslocation", "snmpd_syslocation", valid_snmp_text, "text of one line"},
      {"syscontact", "snmpd_syscontact", valid_snmp_text, "text of one line"},
      {"sysname", "snmpd_sysname", valid_snmp_text, "text of one line"},
      {"rocommunity", "snmpd_rocommunity", valid_community, "community (one word)"},
      {"rwcommunity", "snmpd_rwcommunity", valid_community, "community (one word)"},
  };
  std::string conf;
  for (const line &l : lines)
    if (auto v = setting_checked(l.key, l.check, l.type)) conf += std::string(l.word) + " " + *v + "\n";
  conf += "sysservices 9\n";
  conf += "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n";
  // The communities are passwords.
  if (path.starts_with("/tmp/") && write_file(path, conf, 0600) != 0) {
    perror(path.c_str());
    return 0;
  }
  if (reload_process("snmpd") == 0) {
    kv_loginfo("snmpd", "config reloaded");
    return 0;
  }
  // -C: only this file; a stock agent's own file would add its communities.
  kv_logstart("snmpd", _log_evalpid({"snmpd", "-C", "-c", path}, nullptr, 0, nullptr));
  return 0;
}

int stop_snmp() {
  stop_process("snmpd", "daemon");
  nvram_delstates(snmp_deps());
  return 0;
}

int restart_snmp() { return start_snmp(); }

int start_wol() {
  stop_wol();
  if (!nvram_matchi("wol_enable", 1)) return 0;
  kv_logstart("wol", _log_evalpid({"wol"}, nullptr, 0, nullptr));
  return 0;
}

int stop_wol() {
  stop_process("wol", "Wake On LAN Daemon");
  nvram_delstates(wol_deps());
  return 0;
}

int start_vncrepeater() {
  stop_vncrepeater();
  if (!nvram_matchi("vncr_enable", 1)) return 0;

  std::string wan = safe_get_wan_face();
  if (valid_ifname(wan)) {
    vnc_rules("-I", wan);
    write_file(vnc_rules_file, wan + "\n");
  } else {
    kv_loginfo("vncrepeater", "no WAN interface; its ports stay closed");
  }
  write_file("/tmp/vncrepeater.ini",
             "[general]\n"
             "viewerport=5900\n"
             "serverport=5500\n"
             "ownipaddress=0.0.0.0\n"
             "maxsessions=100\n"
             "runasuser=root\n"
             "allowedmodes=3\n"
             "logginglevel=1\n"
             "[mode1]\n"
             "allowedmode1serverport=0\n"
             "requirelistedserver=0\n"
             "srvListAllow0=0.0.0.0\n"
             "[mode2]\n"
             "requirelistedid=0\n"
             "[eventinterface]\n"
             "useeventinterface=false\n");
  // The repeater stays in the foreground: it runs beside us.
  pid_t pid = 0;
  int status = _log_evalpid({"repeater", "/tmp/vncrepeater.ini"}, nullptr, 0, &pid);
  if (status == 0)
    kv_loginfo("vncrepeater", "daemon successfully started");
  else
    kv_logstart("vncrepeater", status);
  return 0;
}

int stop_vncrepeater() {
  if (auto recorded = read_file(vnc_rules_file)) {
    std::string wan = recorded->substr(0, recorded->find('\n'));
    if (valid_ifname(wan)) vnc_rules("-D", wan);
    remove_file(vnc_rules_file);
  }
  stop_process("repeater", "daemon");
  nvram_delstates(vncrepeater_deps());
  return 0;
}

// A daemon that was switched off does not keep running.
int start_nstxd() {
  stop_nstxd();
  if (!nvram_matchi("nstxd_enable", 1)) return 0;
  kv_logstart("nstxd", log_eval_va("nstxd"));
  return 0;
}

int stop_nstxd() {
  stop_process("nstxd", "daemon");
  return 0;
}

int stop_ntpc() {
  stop_process("ntpclient", "Network Time Protocol client");
  return 0;
}
