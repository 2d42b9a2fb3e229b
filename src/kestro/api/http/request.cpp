/*
 * Supplies the method names for the wire and the factories for multipart parts. The factories only
 * store what they are given, so no file is opened here.
 */
#include "kestro/api/http/request.h"

namespace kestro::api::http {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  // Reached only by a value outside the enumerators, as each of those returns above.
  return "GET";
}

MultipartPart MultipartPart::text(std::string name, std::string value) {
  // Without a file name or content type, the part is an ordinary form field.
  return MultipartPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

MultipartPart MultipartPart::data(std::string name, std::string bytes, std::string file_name,
                                  std::string content_type) {
  return MultipartPart{std::move(name), std::move(bytes), std::move(file_name),
                       std::move(content_type)};
}

MultipartPart MultipartPart::file(std::string name, std::filesystem::path path,
                                  std::string file_name, std::string content_type) {
  // Passing a path rather than a string selects the file alternative of contents, which is what
  // tells this part from one made by data().
  return MultipartPart{std::move(name), std::move(path), std::move(file_name),
                       std::move(content_type)};
}

}  // namespace kestro::api::http
