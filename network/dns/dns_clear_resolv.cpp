// The resolver file is not restored on stop; the next start rewrites it.
#include "network/dns/dns.h"

int stop_dns_clear_resolv() { return 0; }
