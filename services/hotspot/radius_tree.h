// The RADIUS server's private tree under /jffs, shared by the server's
// start and the certificate generation.
#pragma once

// Gives each radius_* setting its default when unset (the certificate
// fields, the pass phrase, the port and radius_enabled).
void default_radius_settings();
// Copies the stock tree once (a tree whose radiusd.conf exists is kept).
void prepare_radius_dir();
// The stock EAP module with the pass phrase set and, with_identity, the
// server identity (wan_hostname).
void write_eap(bool with_identity);
