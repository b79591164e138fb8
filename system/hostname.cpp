// The host and domain names from the settings.
#include <unistd.h>

#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "system/system.h"

// Sets the host name, with "korvan" when the setting gives no usable value; without a usable
// domain, the current one stays.
int start_hostname() {
  std::string name = setting_checked("router_name", valid_hostname, "host name").value_or("korvan");
  set_hostname(name);
  if (auto domain = setting_checked("wan_domain", valid_domain, "domain name"))
    set_domainname(*domain);
  return 0;
}
