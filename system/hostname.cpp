// The host and domain names from the settings.
#include <unistd.h>

#include <string>

#include "platform/checks.h"
#include "platform/nvram.h"
#include "system/system.h"

int start_hostname() {
  std::string name = nvram_safe_get("router_name");
  if (!name.empty() && !valid_hostname(name)) {
    check_failed("router_name", name, "host name");
    name.clear();
  }
  if (name.empty()) name = "korvan";
  sethostname(name.data(), name.size());

  std::string domain = nvram_safe_get("wan_domain");
  if (domain.empty()) return 0;
  if (!valid_domain(domain)) {
    check_failed("wan_domain", domain, "domain name");
    return 0;
  }
  setdomainname(domain.data(), domain.size());
  return 0;
}
