// What the PPTP and PPPoE servers share: where their peer databases live,
// the hooks' rate limits from RADIUS, and the locked rewrite of the
// accounting files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// USB storage standing in for the flash, or the flash mounted: the peer
// databases are kept across reboots.
bool ppp_server_persistent();
// Copies a peer database between /tmp and the flash; a missing source
// leaves the target alone. durable for the flash copy.
void copy_peer_db(const std::string &from, const std::string &to, bool durable);

// The hook lines that read the per-user limits RADIUS gave for interface
// $1 and set them: the ingress policer first, then the root tbf, so
// neither block removes the other's qdisc. A value that is not all digits
// counts as no limit.
std::string rate_limit_lines();
std::string rate_limit_cleanup_lines();

// Under an exclusive lock on "<path>.lock", replaces the text of path (a
// missing file counts as empty) by update(old text), through a temporary
// file and a rename. Concurrent callers are serialised, so no update is
// lost. 0, or -1 when it could not be done.
int update_locked(const std::string &path, const std::function<std::string(const std::string &)> &update,
                  mode_t mode = 0644);
// Splits text into its lines (without the line ends).
std::vector<std::string> text_lines(const std::string &text);
