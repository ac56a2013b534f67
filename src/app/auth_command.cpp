// The auth arm: where the Hugging Face and GitHub tokens come from (status),
// reading a token to mask for the rest of the run (set; it is stored nowhere),
// and acknowledging a removal (remove; nothing is deleted). No record carries
// a token text.
#include <array>
#include <memory>

#include "app/command_arms.h"
#include "core/env_lookup.h"
#include "core/text.h"
#include "events/auth_tokens.h"
#include "events/credential_store.h"
#include "events/secret_registry.h"

namespace korvel {

namespace {

// "source" texts by token source number; the lookup yields only the first two.
constexpr std::array<std::string_view, 4> kSourceNames = {"env", "keychain", "cache_file", "gh_cli"};

JsonValue service_status(AuthService service) {
  ServiceCredentialStore store(std::make_unique<NoCredentialStore>());
  const std::optional<FoundToken> found = lookup_auth_token(service, process_env(), store);
  JsonValue status = JsonValue::object();
  if (found) {
    register_secret(found->token);
    status["configured"] = true;
    status["source"] = kSourceNames[static_cast<std::size_t>(found->source)];
  } else {
    status["configured"] = false;
    status["source"] = "none";
  }
  return status;
}

std::string read_token(const CommandContext& ctx) {
  if (ctx.app.offline || !ctx.app.services.read_token_line) return {};
  const std::string line = ctx.app.services.read_token_line();
  if (!is_valid_utf8(line)) return {};
  return std::string(trim_unicode(line));
}

}  // namespace

int run_auth_arm(const CommandContext& ctx, const AppCommand::Auth& cmd) {
  // No service word parses as no service.
  const std::optional<AuthService> service = parse_auth_service(cmd.service.value_or(""));
  if (cmd.action == AuthAction::Status) {
    JsonValue services = JsonValue::object();
    for (AuthService s : {AuthService::hf, AuthService::github}) {
      if (service && *service != s) continue;
      services[std::string(service_info(s).word)] = service_status(s);
    }
    emit_event(ctx.app, ctx.json, AuthStatusRecord{.services = std::move(services)});
    return 0;
  }
  if (!service)
    return report_error(ctx.app, ctx.json, Outcome::usage("auth action needs a service: hf or github"));
  const std::string word(service_info(*service).word);
  if (cmd.action == AuthAction::Set) {
    register_secret(read_token(ctx));
    emit_event(ctx.app, ctx.json, AuthChangeRecord{.service = word, .success = true});
  } else {
    emit_event(ctx.app, ctx.json,
               AuthChangeRecord{.event = "auth_remove", .service = word, .success = true});
  }
  return 0;
}

}  // namespace korvel
