/*
 * Answers for the account's user and its app installations. Each account route checks the bearer
 * token inside the same read or update callback that touches the data, so both see one state of
 * the account. Installing creates the record that a heartbeat later needs, so a client has to
 * register an app before reporting it alive.
 */
#include "support/fake_kestro/routes/user_routes.h"

#include <algorithm>

#include "core/json/value.h"
#include "support/fake_kestro/routes/envelope.h"

namespace kestro::testing {
namespace {

// An absent text becomes JSON null, so the member still appears in the answer.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value user_value(const FakeUser& user) {
  json::Value v = json::Value::object();
  v.add("id", user.id);
  v.add("created", user.created);
  v.add("email_address", user.email_address);
  v.add("first_name", user.first_name);
  v.add("last_name", user.last_name);
  v.add("profile_pic", optional_text(user.profile_pic));
  v.add("sync_profile", user.sync_profile);
  v.add("tos_agree", user.tos_agree);
  v.add("updated", user.updated);
  v.add("valid_email", user.valid_email);
  v.add("valid_phone", user.valid_phone);
  v.add("owner_defined", optional_text(user.owner_defined));
  return v;
}

std::optional<std::string> form_value(const RecordedRequest& request, std::string_view name) {
  return request.form_value(name);
}

FakeResponse user_details(FakeAccount& account, const RecordedRequest& request) {
  return account.read([&](const AccountData& data) {
    if (!accepted_bearer(request, data)) return token_rejected();
    json::Value payload = json::Value::object();
    payload.add("user", user_value(data.user));
    return envelope_ok(payload);
  });
}

FakeResponse install(FakeAccount& account, const RecordedRequest& request) {
  return account.update([&](AccountData& data) {
    if (!accepted_bearer(request, data)) return token_rejected();
    const auto app_id = form_value(request, "app_id");
    const auto version = form_value(request, "app_version");
    const auto platform = form_value(request, "platform");
    // Only absence is refused; a member sent with empty text passes and is stored as it is.
    if (!app_id || !version || !platform) {
      return envelope_error(kFakeCodeInvalidRequest, "Missing installation members", 400);
    }
    // Looking the app up first keeps one record per app_id. Registering "a" twice leaves one
    // record with the second version and platform, and its heartbeat count is not reset.
    auto it = std::find_if(data.installs.begin(), data.installs.end(),
                           [&](const FakeInstall& i) { return i.app_id == *app_id; });
    if (it == data.installs.end()) {
      data.installs.push_back(FakeInstall{*app_id, *version, *platform, 0});
    } else {
      it->app_version = *version;
      it->platform = *platform;
    }
    return envelope_ok();
  });
}

FakeResponse heartbeat(FakeAccount& account, const RecordedRequest& request) {
  return account.update([&](AccountData& data) {
    if (!accepted_bearer(request, data)) return token_rejected();
    const auto app_id = form_value(request, "app_id");
    // A request without app_id matches no record, so it gets the same 404 as an unregistered app
    // rather than a 400. Testing `app_id` first also keeps the empty optional from being
    // dereferenced.
    auto it = std::find_if(data.installs.begin(), data.installs.end(),
                           [&](const FakeInstall& i) { return app_id && i.app_id == *app_id; });
    if (it == data.installs.end()) {
      return envelope_error(kFakeCodeNoInstallRecord, "No installation record for this app", 404);
    }
    ++it->heartbeats;
    // The version is optional here: when sent it overwrites the stored one, otherwise the
    // heartbeat is counted and the version stays.
    if (auto version = form_value(request, "app_version")) it->app_version = *version;
    return envelope_ok();
  });
}

}  // namespace

void install_user_routes(FakeKestro& fake) {
  FakeAccount* account = &fake.account();
  fake.on("GET", "/v1.0/user/me/details",
          [account](const RecordedRequest& request) { return user_details(*account, request); });
  fake.on("POST", "/v1.0/user/apps/install",
          [account](const RecordedRequest& request) { return install(*account, request); });
  fake.on("POST", "/v1.0/user/apps/heartbeat",
          [account](const RecordedRequest& request) { return heartbeat(*account, request); });
  // Touches no account data and checks no token, so it answers even when the client's token is
  // rejected elsewhere.
  fake.on("GET", "/current/ping/", [](const RecordedRequest&) { return envelope_ok(); });
}

}  // namespace kestro::testing
