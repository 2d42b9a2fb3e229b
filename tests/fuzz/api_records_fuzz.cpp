// Every record the client reads from the service's answers. The input is one answer body; it
// is parsed as the client parses it (an envelope answer with repeated keys counting once, the
// change feeds keeping them so that their records refuse them) and then read as each record
// the service can answer, and as the envelope, the error answer and a listing page. A record
// that reads is written back and must read again; the logged form of the answer never fails.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json.h"
#include "fuzz_support.h"
#include "kestro/api/body_text.h"
#include "kestro/api/error.h"
#include "kestro/api/events/event_records.h"
#include "kestro/api/oauth.h"
#include "kestro/api/org/credits.h"
#include "kestro/api/org/org.h"
#include "kestro/api/response.h"
#include "kestro/api/share/share.h"
#include "kestro/api/storage/node.h"
#include "kestro/api/storage/node_operations.h"
#include "kestro/api/upload/upload_session.h"
#include "kestro/api/user.h"
#include "kestro/api/workspace/workspace.h"

namespace {

using namespace kestro;

template <class T>
void read_as(const json::Value& value) {
  Result<T> record = json::read<T>(value);
  if (!record) {
    kestro::fuzz::check(!record.error().to_string().empty(), "a refused record has an error text");
    return;
  }
  // Written back with the declared names and forms, a record reads again.
  const std::string written = json::write(*record);
  auto reparsed = json::parse(written);
  kestro::fuzz::check(reparsed.has_value(), "a written record is JSON");
  kestro::fuzz::check(json::read<T>(*reparsed).has_value(), "a written record reads again");
}

void read_every_record(const json::Value& value) {
  read_as<api::ApiResponseResult>(value);
  read_as<api::ApiErrorResponse>(value);
  read_as<api::ApiResponseOrgsList>(value);
  read_as<api::Organization>(value);
  read_as<api::CreditUsageResponse>(value);
  read_as<api::AllWorkspacesResponse>(value);
  read_as<api::WorkspaceDetails>(value);
  read_as<api::UserSharesResponse>(value);
  read_as<api::ShareDetails>(value);
  read_as<api::ApiResponseUserMeDetails>(value);
  read_as<api::WorkspaceStorageListPage>(value);
  read_as<api::ShareStorageListPage>(value);
  read_as<api::Node>(value);
  read_as<api::CreateFolderResponse>(value);
  read_as<api::TransferResponseData>(value);
  read_as<api::CreateUploadResponse>(value);
  read_as<api::UploadStatusResponse>(value);
  read_as<api::UploadSession>(value);
  read_as<api::OAuthAuthorizeApiResponse>(value);
  read_as<api::OAuthTokenApiResponse>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = kestro::fuzz::text_of(data, size);
  // The body as text, as the client turns every answer into text first.
  (void)api::decode_body_text(raw, "application/json; charset=ISO-8859-1");
  (void)api::content_type_charset(raw);
  const std::string body = api::decode_body_text(raw, std::nullopt);
  // The envelope answers: parsed once, a repeated key counting with its last value.
  if (auto value = json::parse(body, json::ParseOptions{json::DuplicateKeys::LastWins, 128})) {
    read_every_record(*value);
    (void)api::loggable_body(*value, body);
  }
  // The change feeds: read straight from the text, repeated keys refused by their records.
  (void)json::read_text<api::EventsSearchResponse>(body);
  (void)json::read_text<api::ActivityPollResponse>(body);
  if (auto value = json::parse(body)) read_every_record(*value);
  return 0;
}
