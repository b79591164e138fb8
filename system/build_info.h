// What the firmware build says about itself. A firmware build passes its own
// values with -D; a plain build gets these.
#pragma once

#ifndef ROUTER_PRODUCT_BANNER
#define ROUTER_PRODUCT_BANNER "Korvan router firmware"
#endif
#ifndef ROUTER_BUILD_REVISION
#define ROUTER_BUILD_REVISION "0"
#endif
#ifndef ROUTER_BUILD_DATE
#define ROUTER_BUILD_DATE "unknown"
#endif
