// Defaults of file sharing, remote access, routing and the small services.
#include "platform/defaults.h"

namespace {

constexpr nvram_tuple table[] = {
    // The SMB guest account's password, once built in.
    {"samba3_nobody_passwd", "nobody"},
};

}  // namespace

NVRAM_DEFAULTS(misc, table);
