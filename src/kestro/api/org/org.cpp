/*
 * Fetches the organisations of the token's owner and turns each one into a database record.
 * `get_orgs_list` narrows the three-way outcome of the call to a plain result, so its callers see
 * a list or an error. `org_record` is a separate pure conversion that sends and stores nothing.
 */
#include "kestro/api/org/org.h"

#include "core/log/log.h"
#include "kestro/api/request.h"
#include "kestro/api/response.h"

namespace kestro::api {

Result<std::vector<Organization>> get_orgs_list(const ApiClient& client,
                                                std::string_view access_token,
                                                const runtime::CancellationToken& cancel) {
  log::Span span(log::Level::Info, kOrgTarget, "get_orgs_list",
                 {log::field("endpoint", kOrgsListPath)});
  http::Request request = with_bearer_auth(get_json_request(client, kOrgsListPath), access_token);
  ApiOutcome<ApiResponseOrgsList> outcome =
      send_api_request<ApiResponseOrgsList>(client, request, cancel);
  if (outcome.is_success()) {
    // Calling `value()` on the moved outcome picks its rvalue overload, so the vector is moved out
    // rather than copied. The outcome's payload must not be read after this.
    std::vector<Organization> orgs = std::move(outcome).value().orgs;
    KESTRO_LOG_DEBUG(kOrgTarget, "Organizations retrieved", log::field("org_count", orgs.size()));
    return orgs;
  }
  if (outcome.is_api_failure()) {
    const ApiError& error = outcome.api_failure().error;
    KESTRO_LOG_WARN(kOrgTarget, "Failed to get organizations", log::field("error_code", error.code),
                    log::field("error_text", error.text));
    // `ApiOutcome::into_result` would keep the `KestroApiError` in the error. This path flattens
    // it to text, so a caller cannot branch on the service's code.
    return fail(to_plain_error(outcome.api_failure().to_kestro_api_error()));
  }
  // Success and API failure have returned above, so `failure()` finds its alternative here.
  return fail(outcome.failure());
}

db::OrgRecord org_record(const Organization& org, std::string_view refreshed) {
  // An absent number stays absent and does not become 0. Every unsigned 32-bit value fits the
  // signed 64-bit target, so 4294967295 stays positive.
  const auto widen = [](const std::optional<std::uint32_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };
  // Designated initialisers must follow the declaration order of `db::OrgRecord`, so a new member
  // has to be added at its matching place.
  return db::OrgRecord{
      .org_id = org.id,
      .refreshed = std::string(refreshed),
      .domain = org.domain,
      .name = org.name,
      .accent_color = org.accent_color,
      .background_color = org.background_color,
      .background_mode = org.background_mode,
      .background = org.background,
      .billing_email = org.billing_email,
      .closed = org.closed,
      .created = org.created,
      .description = org.description,
      .facebook = org.facebook,
      .homepage = org.homepage,
      .instagram = org.instagram,
      .locked = org.locked,
      .logo = org.logo,
      .owner_defined = org.owner_defined,
      .parent = org.parent,
      .perm_member_manage = org.perm_member_manage,
      .plan = org.plan,
      .storage = widen(org.storage),
      .subscriber_cancel = org.subscriber_cancel,
      .subscriber = org.subscriber,
      .subscriber_trial_credits = widen(org.subscriber_trial_credits),
      .subscriber_trial_until = widen(org.subscriber_trial_until),
      .suspended = org.suspended,
      .updated = org.updated,
      .use_background = org.use_background,
      .user_permission = org.user_permission,
      .user_status = org.user_status,
  };
}

}  // namespace kestro::api
