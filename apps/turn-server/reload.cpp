/*
 * Applies changed users, shared secrets and TLS certificates to a running server. Reload first
 * rereads the config file into a Pending, which holds the new sources but changes nothing, and
 * then hands each source to its own function. Those load the new data beside the old, record the
 * outcome in the metrics and replace what is being served after a successful load. For users and
 * secrets the record of the settings in force moves on at the same point, so a change that failed
 * to load counts as a change again at the next reload.
 */
#include "reload.h"

#include "logging/escape.h"
#include "std_log.h"

#include <fmt/format.h>

#include <optional>

#include <span>
#include <string_view>
#include <utility>

namespace app {

turn::server::AuthKeysHandler NewSecretKeysHandler(std::shared_ptr<const SecretsSnapshot> secrets,
                                                   std::string realm) {
  // The current secrets are read at each call, so a Store by reloadSecrets takes effect without a
  // new handler. The realm in the request is ignored in favour of the configured one.
  return [secrets = std::move(secrets), realm = std::move(realm)](
             std::string_view username, std::string_view /*request realm*/, const common::Addr& /*src*/,
             std::span<turn::server::LongTermKey> out) -> turn::server::AuthKeys {
    return secrets->Read().CandidateKeys(username, realm, out);
  };
}

void ReportCertificateExpiry(const Reloadable& r) {
  if (!r.tls || !r.metrics) return;
  if (const auto notAfter = r.tls->NotAfter()) r.metrics->SetCertificateExpiry(*notAfter);
}

namespace {

void record(const Reloadable& r, metrics::ReloadKind kind, bool ok) {
  if (r.metrics) r.metrics->RecordReload(kind, ok);
}

// The sources a changed config file names, applied only once they load.
struct Pending {
  // Both texts travel together even if one changed, since LoadUsers combines them.
  std::optional<std::pair<std::string, std::string>> users;  // -users, -users-file
  std::optional<std::string> secretFile;
};

Pending rereadConfig(const Reloadable& r) {
  Pending next;
  std::vector<const char*> argv;
  for (const auto& a : r.args) argv.push_back(a.c_str());
  // The saved command line is parsed again with the file, so a flag given there still overrides
  // it, and editing that setting in the file counts as no change.
  auto values = ReadSettingValues(static_cast<int>(argv.size()), argv.data());
  if (!values) {
    (void)StdLog().Output(fmt::format("reload: keeping the previous settings: {}", values.error().message));
    return next;
  }
  const auto file = logging::Quoted(r.configFile);
  bool changed = false;
  for (const auto& [name, value] : *values) {
    auto was = r.values.find(name);
    if (was == r.values.end() || was->second == value) continue;
    changed = true;
    if (name == "users" || name == "users-file") {
      next.users = {(*values)["users"], (*values)["users-file"]};
    } else if (name == "auth-secret-file" && r.secrets && !value.empty()) {
      // Needs an existing snapshot to store into and a file to read; without either, the change is
      // left to a restart.
      next.secretFile = value;
    } else {
      (void)StdLog().Output(fmt::format("reload: {} changed in {}; restart to apply", name, file));
      continue;
    }
    (void)StdLog().Output(fmt::format("reload: {} changed in {}", name, file));
  }
  if (!changed) (void)StdLog().Output(fmt::format("reload: config file {}: no setting changed", file));
  return next;
}

void reloadUsers(Reloadable& r, const std::string& users, const std::string& usersFile) {
  // An empty user list is acceptable when shared secrets exist, since clients can still
  // authenticate with those.
  if (users.empty() && usersFile.empty() && !r.secrets) {
    record(r, metrics::ReloadKind::kUsers, false);
    (void)StdLog().Output("reload: keeping the previous users: no users and no shared secret would be left");
    return;
  }
  auto loaded = LoadUsers(users, usersFile, r.realm, EmptyUsersFile::kRefused);
  record(r, metrics::ReloadKind::kUsers, loaded.has_value());
  if (!loaded) {
    (void)StdLog().Output(fmt::format("reload: keeping the previous users: {}", loaded.error()));
    return;
  }
  // Counted before the table is moved away.
  const size_t n = loaded->size();
  r.userTable->Replace(std::move(*loaded));
  r.users = r.values["users"] = users;
  r.usersFile = r.values["users-file"] = usersFile;
  if (usersFile.empty()) {
    (void)StdLog().Output(fmt::format("reload: users of -users: {} users", n));
  } else {
    (void)StdLog().Output(fmt::format("reload: users file {}: {} users", logging::Quoted(usersFile), n));
  }
}

void reloadSecrets(Reloadable& r, const std::string& secretFile) {
  auto next = std::make_shared<turn::server::SharedSecretAuth>();
  const common::Error err = next->LoadFile(secretFile);
  record(r, metrics::ReloadKind::kSecrets, !err);
  if (err) {
    (void)StdLog().Output(fmt::format("reload: keeping the previous auth secrets: {}", err));
    return;
  }
  const size_t n = next->SecretCount();
  r.secrets->Store(std::move(next));
  r.secretFile = r.values["auth-secret-file"] = secretFile;
  (void)StdLog().Output(fmt::format("reload: auth secret file {}: {} secrets", logging::Quoted(secretFile), n));
}

void reloadCertificate(const Reloadable& r) {
  const common::Error err = r.tls->Reload();
  record(r, metrics::ReloadKind::kCertificate, !err);
  if (err) {
    (void)StdLog().Output(fmt::format("reload: keeping the previous TLS certificate: {}", err));
    return;
  }
  // Follows a successful load, so the metric keeps describing the certificate being served.
  ReportCertificateExpiry(r);
  (void)StdLog().Output(fmt::format("reload: TLS certificate {} and key {}", logging::Quoted(r.tls->CertFile()),
                                    logging::Quoted(r.tls->KeyFile())));
}

}  // namespace

void Reload(Reloadable& r) {
  const Pending next = r.configFile.empty() ? Pending{} : rereadConfig(r);
  const bool users = !r.usersFile.empty() || next.users;
  const bool secrets = !r.secretFile.empty() || next.secretFile;
  const bool tls = r.tls != nullptr;
  if (users) {
    // The conditional yields a copy, so reloadUsers can assign to r.users and r.usersFile without
    // changing its own arguments.
    const auto& [text, file] = next.users ? *next.users : std::pair{r.users, r.usersFile};
    reloadUsers(r, text, file);
  }
  if (secrets) reloadSecrets(r, next.secretFile.value_or(r.secretFile));
  if (tls) reloadCertificate(r);
  if (!users && !secrets && !tls && r.configFile.empty()) {
    (void)StdLog().Output("reload: nothing to reload (no users file, secret file or TLS certificate)");
  }
}

}  // namespace app
