// The lists of SMB/FTP users and shares, kept in the settings
// samba3_users and samba3_shares. Both are blank-separated entries whose
// fields are separated by '>':
//   samba3_users:  NAME>PASSWORD>ACCESS      ACCESS: bit 0 SMB, bit 1 FTP
//   samba3_shares: MOUNTPOINT>SUBDIR>LABEL>ACCESS>PUBLIC>USER,USER...
//                  ACCESS "ro" or "rw"; PUBLIC 1 for guest access
// So a password holds no blank or '>'. An entry is returned whole as
// stored; the callers check each field for the file it goes into.
#pragma once

#include <string>
#include <vector>

struct samba3_user {
  std::string name, password;
  int access = 0;  // bit 0 SMB, bit 1 FTP
};

struct samba3_share {
  std::string mountpoint, subdir, label, access;
  bool public_share = false;
  std::vector<std::string> users;
};

std::vector<samba3_user> getsamba3users();
std::vector<samba3_share> getsamba3shares();
