#include "support/tls.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <stdexcept>

#include "support/daemon.h"
#include "support/process.h"

namespace ostrel::testing {

namespace {

// Runs openssl with `args`; throws with its output when it fails.
std::string openssl(const std::vector<std::string>& args) {
  std::string path = OpensslPath();
  if (path.empty()) throw std::runtime_error("openssl not found");
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
  o.timeout = std::chrono::seconds(30);
  RunResult r = Run(argv, o);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("openssl" + line + " failed: " + r.err + r.out);
  }
  return r.out;
}

std::string newKey(const std::string& path) {
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path});
  return path;
}

bool isIPAddress(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

}  // namespace

std::string OpensslPath() {
  return FindProgram("openssl", {"/usr/bin/openssl", "/opt/homebrew/bin/openssl", "/usr/local/bin/openssl"})
      .value_or("");
}

TestCA::TestCA(std::string dir, const std::string& name)
    : dir_(std::move(dir)), config_(dir_ + "/ca.cnf"), cert_(dir_ + "/ca.pem"), key_(dir_ + "/ca.key") {
  mkdir((dir_ + "/issued").c_str(), 0700);
  WriteFile(dir_ + "/index.txt", "");
  WriteFile(dir_ + "/serial", "1000\n");
  // Our own configuration, so that nothing depends on the system's openssl.cnf.
  WriteFile(config_,
            "[ca]\ndefault_ca = test_ca\n"
            "[test_ca]\ndatabase = " + dir_ + "/index.txt\nnew_certs_dir = " + dir_ + "/issued\nserial = " + dir_ +
                "/serial\ncertificate = " + cert_ + "\nprivate_key = " + key_ +
                "\ndefault_md = sha256\npolicy = policy_any\nunique_subject = no\nemail_in_dn = no\n"
                "[policy_any]\ncommonName = supplied\n"
                "[req]\ndistinguished_name = req_dn\nprompt = no\n[req_dn]\nCN = unused\n"
                "[v3_ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
                "subjectKeyIdentifier = hash\n");
  newKey(key_);
  openssl({"req", "-new", "-x509", "-config", config_, "-extensions", "v3_ca", "-key", key_, "-out", cert_, "-days",
           "2", "-subj", "/CN=" + name});
}

ServerCert TestCA::Issue(const std::string& file_name, const std::vector<std::string>& names, bool expired) const {
  ServerCert out{dir_ + "/" + file_name + ".pem", dir_ + "/" + file_name + ".key"};
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ", ") + std::string(isIPAddress(n) ? "IP:" : "DNS:") + n;
  std::string ext = dir_ + "/" + file_name + ".ext";
  WriteFile(ext, "[server]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                 "extendedKeyUsage = serverAuth\nsubjectAltName = " + san + "\n");
  std::string csr = dir_ + "/" + file_name + ".csr";
  newKey(out.key);
  openssl({"req", "-new", "-config", config_, "-key", out.key, "-out", csr, "-subj", "/CN=" + names.at(0)});
  std::vector<std::string> args{"ca", "-batch", "-notext", "-config", config_, "-in", csr, "-out", out.cert,
                                "-extfile", ext, "-extensions", "server"};
  if (expired) {
    args.insert(args.end(), {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
  } else {
    args.insert(args.end(), {"-days", "2"});
  }
  openssl(args);
  return out;
}

std::string TestCA::HashedDir() const {
  std::string dir = dir_ + "/hashed";
  mkdir(dir.c_str(), 0700);
  std::string hash = openssl({"x509", "-hash", "-noout", "-in", cert_});
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  WriteFile(dir + "/" + hash + ".0", ReadFile(cert_).value());
  return dir;
}

}  // namespace ostrel::testing
