// The RADIUS server's generated files, as pure text builders: the site's
// listen ports, the client and user lists, and the certificate request
// configurations. A refused entry leaves out only itself (logged once).
#pragma once

#include <string>
#include <string_view>

// A FreeRADIUS quoted string: "..." with backslash and quote escaped.
std::string radius_quote(std::string_view v);
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// 1-65534: the accounting listener takes the next port.
bool valid_radius_auth_port(std::string_view v);
// Letters, digits and ._+-=@%,: only: openssl's configuration files would
// read "$" or "#", and FreeRADIUS's would read a quote.
bool valid_cert_word(std::string_view v);

// The stock site with "port = 0" set inside each listen section: port in
// the authentication sections, port + 1 in the accounting ones.
std::string set_listen_ports(const std::string &site, const std::string &port);
// clients.conf from the radius_clients lines.
std::string radius_clients_conf(const std::string &list);
// mods-config/files/authorize from the radius_users lines.
std::string radius_users_file(const std::string &list);

struct cert_subject {
  std::string country, state, locality, organisation, email, common, days, pass;
};
enum class cert_kind { server, authority };
cert_subject cert_subject_from_settings();
std::string gen_cert(cert_kind kind, const cert_subject &s);
