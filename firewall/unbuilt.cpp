// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "firewall/firewall.h"
#include "platform/service_call.h"

// Access restrictions: nothing restricts and no group chain is written yet.
bool any_group_restricts() { return false; }
void build_group_chains(fw_ruleset &, std::string_view) {}
int filter_main(int, char **) { return not_available("filter_main"); }
int filtersync_main(int, char **) { return not_available("filtersync_main"); }
