// Certificates made at run time with the openssl command, for TLS tests: a
// root, an intermediate signed by the root, a leaf for localhost/127.0.0.1
// signed by the intermediate (its file carries the intermediate after it),
// and an unrelated self-signed certificate.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

struct TestCerts {
  std::string dir;
  std::string rootCert;       // the only trust anchor a verifying client needs
  std::string chainCert;      // leaf, then intermediate
  std::string leafKey;
  std::string otherCert;      // self-signed, CN localhost
  std::string otherKey;
  std::string encryptedKey;   // leafKey under a passphrase
  bool ok = false;

  // Makes them in a new directory below `parent`; ok is false when the
  // openssl command is missing or fails.
  static TestCerts Make(const std::string& parent) {
    TestCerts c;
    c.dir = parent + "/certs-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    std::filesystem::create_directories(c.dir);
    std::ofstream(c.dir + "/ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    std::ofstream(c.dir + "/leaf.ext") << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd '" + c.dir + "' && " +
        "openssl req -x509 " + ec + " -keyout root.key -out root.pem -days 2 -subj /CN=test-root"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req " + ec + " -keyout inter.key -out inter.csr -subj /CN=test-intermediate && "
        "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2"
        " -extfile ca.ext -out inter.pem && "
        "openssl req " + ec + " -keyout leaf.key -out leaf.csr -subj /CN=localhost && "
        "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2"
        " -extfile leaf.ext -out leaf.pem && "
        "cat leaf.pem inter.pem > chain.pem && "
        "openssl req -x509 " + ec + " -keyout other.key -out other.pem -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 && "
        "openssl pkey -in leaf.key -aes256 -passout pass:test-only -out encrypted.key";
    const std::string quiet = "(" + script + ") >/dev/null 2>&1";
    c.ok = std::system(quiet.c_str()) == 0;
    c.rootCert = c.dir + "/root.pem";
    c.chainCert = c.dir + "/chain.pem";
    c.leafKey = c.dir + "/leaf.key";
    c.otherCert = c.dir + "/other.pem";
    c.otherKey = c.dir + "/other.key";
    c.encryptedKey = c.dir + "/encrypted.key";
    return c;
  }

  void Remove() const {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace testsupport
