// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "platform/service_call.h"
#include "services/misc/misc.h"


// Settings whose change makes a start necessary, and the daemon whose
// absence does.
const char *ftpsrv_deps() {
  return "proftpd_acctserverport proftpd_authserverip proftpd_enable proftpd_anon_subdir proftpd_authserverport proftpd_anon proftpd_port proftpd_anon_dir proftpd_rad proftpd_wan proftpd_sharedkey samba3_users samba3_shares";
}
const char *ftpsrv_proc() { return "proftpd"; }
const char *snmp_deps() {
  return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity snmpd_rwcommunity";
}
const char *snmp_proc() { return "snmpd"; }
const char *sshd_deps() {
  return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
}
const char *sshd_proc() { return "dropbear"; }
const char *telnetd_deps() { return "telnetd_enable http_username http_passwd"; }
const char *telnetd_proc() { return "telnetd"; }
const char *vncrepeater_deps() { return "vncr_enable"; }
const char *vncrepeater_proc() { return "repeater"; }
const char *wol_deps() { return "wol_enable"; }
const char *wol_proc() { return "wol"; }
