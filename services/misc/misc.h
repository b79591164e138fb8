// Handlers of file sharing, remote access, routing daemons and the
// small network services.
#pragma once

// File sharing (SMB and FTP servers).
int start_ftpsrv();
int stop_ftpsrv();
int restart_ftpsrv();
int start_samba3();
int stop_samba3();
int restart_samba3();

// Remote access.
int setpasswd_main(int argc, char **argv);
int setuserpasswd_main(int argc, char **argv);
int start_sshd();
int stop_sshd();
int start_telnetd();
int stop_telnetd();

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
int start_vncrepeater();
int stop_vncrepeater();
int start_wol();
int stop_wol();
