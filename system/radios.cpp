// The radios the kernel knows, for the boot steps that depend on them.
#include <dirent.h>

#include "system/system.h"

int system_radio_count() {
  int n = 0;
  if (DIR *d = opendir("/sys/class/ieee80211")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}
