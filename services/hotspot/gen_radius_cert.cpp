// The RADIUS server's certificates: the authority, the server certificate
// and key, made with openssl in the tree's certs folder the way the stock
// bootstrap's Makefile makes them, and the pass phrase never on a command
// line: every step reads it from a 0600 file (openssl's "file:" source)
// that is removed when the generation ends. The Makefile passes it as
// "pass:..." arguments, which any user sees in ps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "services/hotspot/hotspot.h"
#include "services/hotspot/radius_files.h"
#include "services/hotspot/radius_tree.h"

namespace {

constexpr const char kCerts[] = "/jffs/etc/freeradius/certs";
constexpr const char kPassFile[] = "/jffs/etc/freeradius/certs/.pass";

// The pass phrase file for the length of a generation. It holds the
// phrase twice: given as both -passin and -passout, openssl reads the
// first line for the one and the second for the other.
struct pass_file {
  bool ok;
  explicit pass_file(const std::string &pass)
      : ok(write_file(kPassFile, pass + "\n" + pass + "\n", 0600) == 0) {}
  ~pass_file() { remove_file(kPassFile); }
  pass_file(const pass_file &) = delete;
  pass_file &operator=(const pass_file &) = delete;
};

// The openssl steps work in the certs folder, as the configurations'
// "dir = ./" asks; the caller's folder comes back afterwards.
struct in_folder {
  int old;
  bool ok;
  explicit in_folder(const char *dir) : old(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), ok(chdir(dir) == 0) {}
  ~in_folder() {
    if (old >= 0) {
      if (fchdir(old) != 0) kv_loginfo("freeradius", "cannot return to the working folder");
      close(old);
    }
  }
  in_folder(const in_folder &) = delete;
  in_folder &operator=(const in_folder &) = delete;
};

// One step; the output of the last one stays in the certs folder's log.
bool step(const argv_t &argv) {
  int rc = _evalpid(argv, ">openssl.log", 300, nullptr);
  if (rc != 0) kv_loginfo("freeradius", "certificate generation failed: openssl %s (%d)", argv[1].c_str(), rc);
  return rc == 0;
}

// The stock Makefile's "ca" and "server" targets (the Diffie-Hellman
// parameters come with the stock tree and are made only when missing).
bool make_certificates(const cert_subject &s) {
  const std::string pass = std::string("file:") + kPassFile;
  if (!f_exists("index.txt")) write_file("index.txt", "", 0600);
  if (!f_exists("serial")) write_file("serial", "01\n", 0600);
  return (f_exists("dh") || step({"openssl", "dhparam", "-out", "dh", "-2", "2048"})) &&
         step({"openssl", "req", "-new", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", s.days,
               "-config", "./ca.cnf", "-passin", pass, "-passout", pass}) &&
         step({"openssl", "x509", "-inform", "PEM", "-outform", "DER", "-in", "ca.pem", "-out", "ca.der"}) &&
         step({"openssl", "ca", "-gencrl", "-keyfile", "ca.key", "-cert", "ca.pem", "-config", "./ca.cnf", "-out",
               "ca-crl.pem", "-passin", pass}) &&
         step({"openssl", "crl", "-in", "ca-crl.pem", "-outform", "der", "-out", "ca.crl"}) &&
         remove_file("ca-crl.pem") == 0 &&
         step({"openssl", "req", "-new", "-out", "server.csr", "-keyout", "server.key", "-config", "./server.cnf",
               "-passin", pass, "-passout", pass}) &&
         step({"openssl", "ca", "-batch", "-keyfile", "ca.key", "-cert", "ca.pem", "-in", "server.csr", "-passin",
               pass, "-out", "server.crt", "-extensions", "xpserver_ext", "-extfile", "xpextensions", "-config",
               "./server.cnf"}) &&
         step({"openssl", "pkcs12", "-export", "-in", "server.crt", "-inkey", "server.key", "-out", "server.p12",
               "-passin", pass, "-passout", pass}) &&
         step({"openssl", "pkcs12", "-in", "server.p12", "-out", "server.pem", "-passin", pass, "-passout", pass}) &&
         step({"openssl", "verify", "-CAfile", "ca.pem", "server.pem"});
}

}  // namespace

int start_gen_radius_cert() {
  if (nvram_match("cert_running", "1") && pidof("openssl") > 0) return 0;
  default_radius_settings();
  prepare_radius_dir();
  const cert_subject subject = cert_subject_from_settings();
  write_file(std::string(kCerts) + "/server.cnf", gen_cert(cert_kind::server, subject), 0600);
  write_file(std::string(kCerts) + "/ca.cnf", gen_cert(cert_kind::authority, subject), 0600);
  nvram_set("cert_running", "1");
  {
    in_folder here(kCerts);
    pass_file phrase(subject.pass);
    if (!here.ok || !phrase.ok)
      kv_loginfo("freeradius", "certificate generation failed: cannot use %s", kCerts);
    else
      make_certificates(subject);
  }
  // The identity too: a generation on its own must not drop it.
  write_eap(true);
  nvram_set("cert_running", "0");
  return 0;
}

int stop_gen_radius_cert() { return 0; }
