/*
 * Serves the account's workspaces as one JSON list, in the order the account holds them. The route
 * only reads the account, and an account without workspaces yields an empty array rather than an
 * error. The conversion of a single workspace stands outside the unnamed namespace, so other route
 * files can produce the same form.
 */
#include "support/fake_kestro/routes/workspace_routes.h"

#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/value_forms.h"

namespace kestro::testing {
namespace {

FakeResponse all_workspaces(const FakeAccount& account, const RecordedRequest& request) {
  return account.read([&](const AccountData& data) {
    if (!accepted_bearer(request, data)) return token_rejected();
    json::Value workspaces = json::Value::array();
    for (const FakeWorkspace& w : data.workspaces) workspaces.push(workspace_value(w));
    json::Value payload = json::Value::object();
    payload.add("workspaces", std::move(workspaces));
    return envelope_ok(payload);
  });
}

}  // namespace

// Members passed through or_null are optional and appear as null when unset, so the object has the
// same set of keys for every workspace. The others are written directly and need no such step.
json::Value workspace_value(const FakeWorkspace& w) {
  json::Value v = json::Value::object();
  v.add("id", w.id);
  v.add("accent_color", or_null(w.accent_color));
  v.add("closed", or_null(w.closed));
  v.add("archived", or_null(w.archived));
  v.add("description", or_null(w.description));
  v.add("folder_name", w.folder_name);
  v.add("locked", or_null(w.locked));
  v.add("logo", or_null(w.logo));
  v.add("name", w.name);
  v.add("perm_join", w.perm_join);
  v.add("perm_member_manage", w.perm_member_manage);
  v.add("platform", or_null(w.platform));
  v.add("storage", or_null(w.storage));
  v.add("intelligence", w.intelligence);
  v.add("suspended", or_null(w.suspended));
  v.add("user_status", or_null(w.user_status));
  v.add("owner_defined", or_null(w.owner_defined));
  v.add("created", or_null(w.created));
  v.add("updated", or_null(w.updated));
  v.add("org_domain", or_null(w.org_domain));
  return v;
}

void install_workspace_routes(FakeKestro& fake) {
  const FakeAccount* account = &fake.account();
  fake.on("GET", "/v1.0/workspaces/all",
          [account](const RecordedRequest& request) { return all_workspaces(*account, request); });
}

}  // namespace kestro::testing
