// profile_list, profile_save, profile_delete: the profile record in the database and its one
// secret in the credential store, kept in step.
#include <string>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "app/jump_chain.hpp"
#include "app/logging.hpp"
#include "core/profile.hpp"
#include "platform/credentials.hpp"
#include "storage/profile_repository.hpp"
#include "storage/storage.hpp"

namespace mvk::app {
namespace {

using core::AuthKind;
using core::SecretAction;

spdlog::logger& log() { return module_logger("maravelkin_desktop_lib::commands::profiles"); }

std::string credential_key(const core::Uuid& id) { return "profile/" + id.to_string(); }

std::string profile_json(const core::Profile& p) {
  std::string out;
  core::json::Writer w(out);
  core::write_profile(w, p);
  return out;
}

// Steps 1-7 of a save; blocking (database and credential store).
Reply save(AppState& state, core::ProfileDraft draft_in, core::SecretUpdate secret) {
  auto checked = core::validate_profile_draft(std::move(draft_in));
  if (!checked) return fail(AppError::validation(checked.error()));
  core::ProfileDraft draft = std::move(*checked);

  std::optional<core::Profile> stored;
  if (draft.id) {
    auto got = storage::get_profile(*state.storage, *draft.id);
    if (!got) return fail(storage::app_error_from_storage(got.error()));
    stored = std::move(*got);
  }
  if (draft.jump_profile_id) {
    auto chain = resolve_jump_chain(*state.storage, draft.jump_profile_id, draft.id);
    if (!chain) return fail(std::move(chain).error());
  }
  const core::Uuid id = draft.id ? *draft.id : core::Uuid::new_v4();
  const std::string key = credential_key(id);

  std::optional<std::string> ref;
  bool stored_secret = false;
  const auto& creds = *state.credentials;
  switch (secret.action) {
    case SecretAction::Keep:
      if (stored && stored->credential_ref) {
        if (stored->auth.kind != draft.auth.kind || draft.auth.kind == AuthKind::Agent) {
          if (auto r = creds.delete_secret(key); !r) return fail(platform::app_error_from_credential(r.error()));
        } else {
          ref = stored->credential_ref;
        }
      }
      break;
    case SecretAction::Clear:
      if (auto r = creds.delete_secret(key); !r) return fail(platform::app_error_from_credential(r.error()));
      break;
    case SecretAction::Replace:
      if (draft.auth.kind == AuthKind::Agent)
        return fail(AppError::fixed(ErrorCode::InvalidArgument, "agent authentication does not use a stored secret"));
      if (secret.secret.empty()) return fail(AppError::fixed(ErrorCode::InvalidArgument, "secret must not be empty"));
      if (auto r = creds.set_secret(key, secret.secret); !r) return fail(platform::app_error_from_credential(r.error()));
      ref = key;
      stored_secret = true;
      break;
  }

  auto saved = storage::save_profile(*state.storage, id, draft, ref, stored.has_value());
  if (!saved) {
    if (!stored && stored_secret) (void)creds.delete_secret(key);
    return fail(storage::app_error_from_storage(saved.error()));
  }
  log().info("profile saved profile={} env={}", id.to_string(), saved->environment);
  return Reply(profile_json(*saved));
}

Reply remove(AppState& state, const core::Uuid& id) {
  if (auto r = storage::delete_profile(*state.storage, id); !r) return fail(storage::app_error_from_storage(r.error()));
  if (auto r = state.credentials->delete_secret(credential_key(id)); !r)
    log().warn("secret removal failed error={} profile={}", platform::fmt_credential_error(r.error()), id.to_string());
  log().info("profile deleted profile={}", id.to_string());
  return null_reply();
}

}  // namespace

void register_profile_commands(Dispatcher& d) {
  d.task("profile_list", [](Call& call) -> Task {
    return storage_result([&state = call.state]() -> Reply {
      auto list = storage::list_profiles(*state.storage);
      if (!list) return fail(storage::app_error_from_storage(list.error()));
      std::string out;
      core::json::Writer w(out);
      w.begin_array();
      for (const auto& p : *list) core::write_profile(w, p);
      w.end_array();
      return Reply(std::move(out));
    });
  });

  d.task(
      "profile_save",
      [](Call& call) -> Task {
        auto draft = call.args.record<core::ProfileDraft>("draft");
        auto secret = call.args.record<core::SecretUpdate>("secret");
        return storage_result([&state = call.state, draft = std::move(draft), secret = std::move(secret)]() mutable {
          return save(state, std::move(draft), std::move(secret));
        });
      },
      {{"draft", check_record<core::ProfileDraft>()}, {"secret", check_record<core::SecretUpdate>()}});

  d.task("profile_delete", [](Call& call) -> Task {
    return storage_result([&state = call.state, id = call.args.uuid("profileId")] { return remove(state, id); });
  });
}

}  // namespace mvk::app
