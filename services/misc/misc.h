// Handlers of file sharing, remote access, routing daemons and the
// small network services. A service with a deps list has its list and
// proc name here too: its stop handler forgets the snapshot of that list.
#pragma once

// File sharing (SMB and FTP servers).
int start_ftpsrv();
int stop_ftpsrv();
int restart_ftpsrv();
const char *ftpsrv_deps();
const char *ftpsrv_proc();
int start_samba3();
int stop_samba3();
int restart_samba3();

// Remote access.
int setpasswd_main(int argc, char **argv);
int setuserpasswd_main(int argc, char **argv);
int start_sshd();
int stop_sshd();
const char *sshd_deps();
const char *sshd_proc();
int start_telnetd();
int stop_telnetd();
const char *telnetd_deps();
const char *telnetd_proc();

// Routing daemons.
int start_olsrd();
int stop_olsrd();
int start_quagga_writememory();
int start_zebra();
int stop_zebra();

// Small network services.
int start_nstxd();
int stop_nstxd();
int stop_ntpc();
int start_snmp();
int stop_snmp();
int restart_snmp();
const char *snmp_deps();
const char *snmp_proc();
int start_vncrepeater();
int stop_vncrepeater();
const char *vncrepeater_deps();
const char *vncrepeater_proc();
int start_wol();
int stop_wol();
const char *wol_deps();
const char *wol_proc();
