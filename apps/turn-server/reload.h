// What SIGHUP reads again: the config file (if any), the users file, the
// shared secret file and the TLS certificate and key. Each is read whole and
// swapped in as a new version that the next lookups (or TLS accepts) take; a
// source that fails keeps what it had. Of the config file's settings, the
// users, the users file and the secret file are applied; every other one
// changed is named with "restart to apply" (the peer policy and the quotas
// are fixed in the running server's managers).
#pragma once

#include "common/snapshot.h"
#include "metrics/metrics.h"
#include "net/host_tls.h"
#include "turn/server/auth_handler.h"
#include "turn/server/shared_secret_auth.h"
#include "settings.h"
#include "users.h"

#include <memory>
#include <string>
#include <vector>

namespace app {

// The shared secrets the key lookup reads: a reload loads the file into a
// new set and stores it whole.
using SecretsSnapshot = common::Snapshot<turn::server::SharedSecretAuth>;

// The key of every secret for a time-limited user name, from the secrets
// stored last, derived with `realm` (the server's). Allocates nothing once
// warm.
turn::server::AuthKeysHandler NewSecretKeysHandler(std::shared_ptr<const SecretsSnapshot> secrets, std::string realm);

struct Reloadable {
  std::string users;      // -users, unchanged, combined with the file again
  std::string usersFile;  // empty: none
  std::string realm;
  std::shared_ptr<UserTable> userTable;
  std::string secretFile;                   // empty: none
  std::shared_ptr<SecretsSnapshot> secrets;  // null: none
  // Holds its current context itself, read at each accept by the TLS listener.
  std::shared_ptr<net::TLSServerContext> tls;  // null: no TLS
  std::shared_ptr<metrics::Metrics> metrics;   // null: metrics off; gets each reload's outcome

  std::string configFile;         // empty: none
  std::vector<std::string> args;  // the command line (program name first), read again with the file
  SettingValues values;           // the settings in force
};

// Gives the metrics the expiry of the certificate being served (at start and
// after each reload of it); nothing without TLS or metrics.
void ReportCertificateExpiry(const Reloadable& r);

// Reads the config file and every configured source again, in the order
// config, users, secrets, certificate. Each outcome is one line on standard
// error naming the file or setting, never a password or secret.
void Reload(Reloadable& r);

}  // namespace app
