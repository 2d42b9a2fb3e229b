// The signed-in user's account details ("v1.0/user/me/details").
//
// The record is read strictly: strings must be JSON strings and booleans JSON booleans.
// `get_user_details` blocks until the answer is read or `cancel` is cancelled; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/runtime/cancellation_token.h"
#include "kestro/api/api_client.h"
#include "kestro/api/outcome.h"

namespace kestro::api {

inline constexpr std::string_view kUserTarget = "kestro_desktop_lib::kestro::api::user";

struct UserDetails {
  std::string id;
  std::string created;
  std::string email_address;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> profile_pic;
  bool sync_profile = false;
  bool tos_agree = false;
  std::string updated;
  bool valid_email = false;
  bool valid_phone = false;
  std::optional<std::string> owner_defined;

  static constexpr auto json_description() {
    return json::record<UserDetails>("UserDetails", json::field("id", &UserDetails::id),
                                     json::field("created", &UserDetails::created),
                                     json::field("email_address", &UserDetails::email_address),
                                     json::field("first_name", &UserDetails::first_name),
                                     json::field("last_name", &UserDetails::last_name),
                                     json::field("profile_pic", &UserDetails::profile_pic),
                                     json::field("sync_profile", &UserDetails::sync_profile),
                                     json::field("tos_agree", &UserDetails::tos_agree),
                                     json::field("updated", &UserDetails::updated),
                                     json::field("valid_email", &UserDetails::valid_email),
                                     json::field("valid_phone", &UserDetails::valid_phone),
                                     json::field("owner_defined", &UserDetails::owner_defined));
  }
};

struct ApiResponseUserMeDetails {
  UserDetails user;

  static constexpr auto json_description() {
    return json::record<ApiResponseUserMeDetails>(
        "ApiResponseUserMeDetails", json::field("user", &ApiResponseUserMeDetails::user));
  }
};

// The token owner's account; an API failure comes back unchanged (after a WARN "Failed to get
// user details").
ApiOutcome<UserDetails> get_user_details(const ApiClient& client, std::string_view access_token,
                                         const runtime::CancellationToken& cancel = {});

}  // namespace kestro::api
