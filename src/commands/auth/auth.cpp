// `auth`: switching two-factor login with one-time codes on and off for the
// signed-in user. Enabling shows the service's otpauth URI as a QR code and
// confirms it with a first code from the app.
#include "cli/command.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "output/console.hpp"
#include "output/prompt.hpp"
#include "output/qr_code.hpp"
#include "utils/errors.hpp"

namespace zandrel {

namespace {

// Both subcommands share this option; the password is prompted for when the option is left out.
const OptionSpec kPasswordOption{.help = "Current password (optional, will be prompted if not provided)"};

// Every failure of an exchange ends the command with its own text.
template <typename Fn>
auto exchange(Fn&& fn) -> decltype(fn()) {
  // Abort passes through untouched so that a cancelled prompt is not reported as a failure. Any
  // other std::exception becomes a CommandError carrying the original message.
  try {
    return fn();
  } catch (const Abort&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// The UUID is read from me()["user"]["uuid"]. A missing path, a non-string value or an empty
// string all end the command with the same error.
std::string current_user_uuid(CollectionBaseClient& client) {
  Json me = exchange([&] { return client.me(); });
  const Json* uuid = nullptr;
  if (me.is_object() && me.contains("user") && me["user"].is_object() && me["user"].contains("uuid"))
    uuid = &me["user"]["uuid"];
  if (!uuid || !uuid->is_string() || uuid->get<std::string>().empty())
    throw CommandError("Unable to get current user UUID from token");
  return uuid->get<std::string>();
}

std::string password_of(const Io& io, const Opt<std::string>& option) {
  if (auto given = option.get()) return *given;
  return prompt_hidden(io, "Enter your current password");
}

Json invoke_on_user(CollectionBaseClient& client, const std::string& user, const char* action, const Json& body) {
  return exchange([&] { return client.do_action(USER_COLLECTION, action, user, true, body); });
}

void enable_otp(Invocation& inv, const Opt<std::string>& password) {
  auto client = inv.api();
  std::string user = current_user_uuid(*client);
  // The user is looked up before the password is asked for, so a bad session fails without a
  // prompt.
  Json answer = invoke_on_user(*client, user, "enable_otp", Json{{"password", password_of(inv.io(), password)}});
  if (!answer.is_object() || !answer.contains("otp_uri") || !answer["otp_uri"].is_string())
    throw CommandError("No OTP URI returned from server");
  std::string uri = answer["otp_uri"].get<std::string>();
  echo(inv.io(), "Scan this QR code with your authenticator app:");
  std::string picture = render_qr(encode_qr(uri));
  // The rendered QR picture goes out unchanged as raw bytes. The URI is echoed afterwards for apps
  // that cannot scan.
  std::fwrite(picture.data(), 1, picture.size(), inv.io().out);
  echo(inv.io(), uri);
  std::string code = prompt_text(inv.io(), "Enter the 6-digit code from your authenticator app");
  // The success message below is printed only if activation returns; a rejected code becomes a
  // CommandError through exchange.
  invoke_on_user(*client, user, "activate_otp", Json{{"code", code}});
  secho(inv.io(), "Two-factor authentication enabled for user " + user, Color::Green);
}

void disable_otp(Invocation& inv, const Opt<std::string>& password) {
  auto client = inv.api();
  std::string user = current_user_uuid(*client);
  invoke_on_user(*client, user, "disable_otp", Json{{"password", password_of(inv.io(), password)}});
  secho(inv.io(), "Two-factor authentication disabled for user " + user, Color::Green);
}

void build_auth(Command& node) {
  // The cast relies on "auth" being registered with is_group set.
  auto& auth = static_cast<CommandGroup&>(node);
  Command& enable = auth.command("enable-otp", "Enable two-factor authentication");
  // Each subcommand gets its own option, and each handler captures its option by value.
  auto enable_password = enable.text("-p,--password", kPasswordOption);
  enable.handler([enable_password](Invocation& inv) { enable_otp(inv, enable_password); });

  Command& disable = auth.command("disable-otp", "Disable two-factor authentication");
  auto disable_password = disable.text("-p,--password", kPasswordOption);
  disable.handler([disable_password](Invocation& inv) { disable_otp(inv, disable_password); });
}

}  // namespace

void register_auth(CommandGroup& root) {
  root.add_command({.name = "auth", .help = "Authentication and current user management commands", .is_group = true,
                    .lazy = true, .build = build_auth});
}

}  // namespace zandrel
