// MD5 (RFC 1321), for the hotspot provider's registration key, which is
// derived from an MD5 digest of the router's MAC address.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

std::array<uint8_t, 16> md5(std::string_view data);
