// Password hashes for the account files and the web administrator's
// stored credentials: SHA-512-crypt ("$6$salt$hash"), which crypt(3), the
// firmware's login, dropbear and proftpd's AuthUserFile all accept.
#pragma once

#include <string>
#include <string_view>

// The hash of key under salt (its first 16 characters; no "$6$" prefix),
// with the default 5000 rounds.
std::string sha512_crypt(std::string_view key, std::string_view salt);
// The hash of key under a fresh random salt; "" when no random bytes could
// be read (the caller then leaves the setting alone).
std::string zencrypt(std::string_view key);
