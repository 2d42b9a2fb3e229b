#include "support/fake_kestro/cut_answer.h"

#include <algorithm>
#include <memory>
#include <string>

namespace kestro::testing {

void respond_cut_in_half(const FakeResponse& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  auto body = std::make_shared<const std::string>(answer.body.empty() ? " " : answer.body);
  const std::size_t sent = body->size() / 2;
  // A provider of known length that stops early: cpp-httplib then closes the connection with
  // the rest of the announced body never sent.
  res.set_content_provider(body->size(), answer.content_type,
                           [body, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= sent) return false;
                             const size_t part = std::min(length, sent - offset);
                             return sink.write(body->data() + offset, part) && false;
                           });
}

}  // namespace kestro::testing
