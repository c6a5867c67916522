// The panel bootstrap ends with: where the realm is and how to get in.
#include "commands/bootstrap/bootstrap.hpp"
#include "output/io.hpp"
#include "output/panel.hpp"

namespace zandrel::bootstrap {

void print_summary(const Io& io, const Summary& s) {
  // When a password file is set, the row shows the file's path instead of the password.
  std::vector<PanelRow> rows{{"Realm", s.realm},
                             {"Username", "admin"},
                             {"Password", s.password_file ? "saved to " + *s.password_file : s.password}};
  // The connection row appears only when an address is known, as an ssh command for
  // BOOTSTRAP_USER.
  if (s.core_ip) rows.push_back({"Connection", std::string("ssh ") + BOOTSTRAP_USER + "@" + *s.core_ip, Color::Green});
  if (s.private_key) rows.push_back({"SSH private key", *s.private_key, Color::Green});
  if (s.public_key) rows.push_back({"SSH public key", *s.public_key, Color::Green});
  // The path in this row is fixed text and does not depend on the file actually written.
  if (s.settings_saved)
    rows.push_back({"Settings", "Realm '" + s.realm + "' saved to ~/.zandrel/zandrelctl.yaml", Color::Green});
  std::fputs(render_panel("Zandrel Bootstrap Summary", rows, Color::Green, io.out_color).c_str(), io.out);
}

}  // namespace zandrel::bootstrap
