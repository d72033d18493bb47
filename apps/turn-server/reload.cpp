#include "reload.h"

#include "logging/escape.h"
#include "std_log.h"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>

namespace app {

turn::server::AuthKeysHandler NewSecretKeysHandler(std::shared_ptr<const SecretsSnapshot> secrets,
                                                   std::string realm) {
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

void reloadUsers(const Reloadable& r) {
  auto loaded = LoadUsers(r.users, r.usersFile, r.realm, EmptyUsersFile::kRefused);
  record(r, metrics::ReloadKind::kUsers, loaded.has_value());
  if (!loaded) {
    (void)StdLog().Output(fmt::format("reload: keeping the previous users: {}", loaded.error()));
    return;
  }
  const size_t n = loaded->size();
  r.userTable->Replace(std::move(*loaded));
  (void)StdLog().Output(fmt::format("reload: users file {}: {} users", logging::Quoted(r.usersFile), n));
}

void reloadSecrets(const Reloadable& r) {
  auto next = std::make_shared<turn::server::SharedSecretAuth>();
  const common::Error err = next->LoadFile(r.secretFile);
  record(r, metrics::ReloadKind::kSecrets, !err);
  if (err) {
    (void)StdLog().Output(fmt::format("reload: keeping the previous auth secrets: {}", err));
    return;
  }
  const size_t n = next->SecretCount();
  r.secrets->Store(std::move(next));
  (void)StdLog().Output(fmt::format("reload: auth secret file {}: {} secrets", logging::Quoted(r.secretFile), n));
}

void reloadCertificate(const Reloadable& r) {
  const common::Error err = r.tls->Reload();
  record(r, metrics::ReloadKind::kCertificate, !err);
  if (err) {
    (void)StdLog().Output(fmt::format("reload: keeping the previous TLS certificate: {}", err));
    return;
  }
  ReportCertificateExpiry(r);
  (void)StdLog().Output(fmt::format("reload: TLS certificate {} and key {}", logging::Quoted(r.tls->CertFile()),
                                    logging::Quoted(r.tls->KeyFile())));
}

}  // namespace

void Reload(const Reloadable& r) {
  const bool users = !r.usersFile.empty(), secrets = !r.secretFile.empty(), tls = r.tls != nullptr;
  if (users) reloadUsers(r);
  if (secrets) reloadSecrets(r);
  if (tls) reloadCertificate(r);
  if (!users && !secrets && !tls) {
    (void)StdLog().Output("reload: nothing to reload (no users file, secret file or TLS certificate)");
  }
}

}  // namespace app
