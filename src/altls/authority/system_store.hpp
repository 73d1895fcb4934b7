// The system's own trust store, which the programs that take the system's roots read: curl,
// wget, Python, Node with the system store, GnuTLS programs such as Epiphany. It is changed
// through the system's own tool: Debian's update-ca-certificates over a file in
// /usr/local/share/ca-certificates, else p11-kit's `trust anchor` (Fedora, Arch). Both need
// root's rights; without them the store is skipped with the command that has them.
#pragma once

#include <string>

#include "altls/authority/trust_store.hpp"

namespace fenra::authority {

class SystemStore : public TrustStore {
 public:
  // asRoot: the command line the user can run to do the same with root's rights, shown when
  // this process has not got them (nothing is run with sudo on the user's behalf).
  // anchorDir: the folder update-ca-certificates takes local roots from.
  SystemStore(Runner run, std::string asRoot,
              std::string anchorDir = "/usr/local/share/ca-certificates")
      : run_(std::move(run)), asRoot_(std::move(asRoot)), anchorDir_(std::move(anchorDir)) {}
  Availability Available(const Context& ctx) override;
  Status Install(const Context& ctx, std::string_view pem, const std::string& label) override;
  std::string Name() const override { return "System trust store"; }
  Status Remove(const Context& ctx, const X509* cert, const std::string& label) override;
  // Update-ca-certificates' way: the labels of our files in anchorDir. p11-kit's store is not
  // listed (none).
  std::optional<std::vector<std::string>> OurLabels(const Context& ctx) override;

  // The root's file in anchorDir: the label with dashes for spaces and ".crt", the one ending
  // update-ca-certificates takes.
  std::string anchorFile(const std::string& label) const;

 private:
  enum class Tool { none, updateCaCertificates, p11kitTrust };
  Tool tool() const;
  // p11-kit's `trust anchor` with the option (--store, --remove) and the root in a file.
  Status trustAnchor(const Context& ctx, const std::string& option, std::string_view pem);

  Runner run_;
  std::string asRoot_;
  std::string anchorDir_;
};

}  // namespace fenra::authority
