// The HTTP client against the fake service over real sockets on 127.0.0.1.
#include "kestro/api/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error/causes.h"
#include "core/log/level.h"
#include "core/runtime/cancellation_token.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/test_certificate.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "support/printers/core_printers.h"

namespace kestro::api::http {
namespace {

using kestro::testing::FakeKestro;
using kestro::testing::FakeResponse;
using kestro::testing::FakeServer;
using kestro::testing::ScriptedAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using namespace std::chrono_literals;

// Gives each test its own fake service and its own client, so scripts, recorded requests and
// connections do not carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT needs a function that returns void. It runs from the initializer of
  // client_, before the body of the test.
  Client client() {
    auto created = Client::create();
    EXPECT_TRUE(created) << created.error().message();
    return *created;
  }

  Result<Response> get(const std::string& url) { return client_.send(Request(Method::Get, url)); }

  // Returns the transport cause of an error, or a blank one if there is none, so a missing cause
  // shows as a failed comparison rather than a null dereference. The reference otherwise points
  // into the error, which has to outlive it; the blank is static for the same reason.
  static const TransportCause& cause_of(const Error& error) {
    static const TransportCause none{};
    const auto* cause = error.find<TransportCause>();
    return cause != nullptr ? *cause : none;
  }

  // Declared before client_ and therefore destroyed after it, so the client is gone before the
  // service goes away.
  FakeKestro fake_;
  Client client_ = client();
};

// A port on 127.0.0.1 on which nothing listens.
int closed_port() {
  // The socket is bound so that the system picks a free port, and closed without listen() ever
  // being called. A connection to that port is then refused, provided nobody else takes it in the
  // meantime.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose; getsockname() below reads back which port it chose.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // Passed by pointer: getsockname() reads the size of the buffer from it and writes the size of
  // the address back.
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied before setenv() runs, since the pointer from getenv() may no longer be
  // valid after the environment changes.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist before is removed again rather than left empty, because code can
  // tell the two apart.
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set before.
  std::optional<std::string> previous_;
};

TEST_F(ClientTest, AnswersCarryStatusHeadersBodyAndFinalUrl) {
  FakeResponse answer = FakeResponse::json(R"({"result":true})", 201);
  // X-Multi is sent twice to show that get_all() returns both values in the order received. The
  // lookups below use other letter cases than the headers sent, since header names ignore case.
  answer.headers = {{"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Single", "c"}};
  fake_.script("GET", "/v1.0/things", ScriptedAnswer::answer(answer));

  auto response = get(fake_.url("v1.0/things"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason(), "Created");
  EXPECT_EQ(response->status_text(), "201 Created");
  EXPECT_EQ(response->body, R"({"result":true})");
  EXPECT_EQ(response->url, fake_.url("v1.0/things"));
  EXPECT_EQ(response->headers.get_all("x-multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(response->headers.get("X-SINGLE"), "c");
  EXPECT_EQ(response->headers.get("content-type"), "application/json");
}

TEST_F(ClientTest, ReasonPhraseComesFromTheTableNotTheWire) {
  fake_.script("GET", "/teapot", ScriptedAnswer::status(418));
  // 299 has no entry in the table, so the text falls back to a placeholder while the number is
  // kept as received.
  fake_.script("GET", "/odd", ScriptedAnswer::status(299));
  auto teapot = get(fake_.url("teapot"));
  auto odd = get(fake_.url("odd"));
  ASSERT_TRUE(teapot && odd);
  EXPECT_EQ(teapot->status_text(), "418 I'm a teapot");
  EXPECT_EQ(odd->status, 299);
  EXPECT_EQ(odd->status_text(), "299 <unknown status code>");
}

TEST_F(ClientTest, ErrorStatusesAreAnswersNotErrors) {
  fake_.script("GET", "/gone", ScriptedAnswer::status(500, R"({"result":true})"));
  auto response = get(fake_.url("gone"));
  // The result holds a value even for a 500: an error means that no answer was obtained. Callers
  // have to check is_success() or the status themselves.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_text(), "500 Internal Server Error");
  EXPECT_FALSE(response->is_success());
}

TEST_F(ClientTest, FormBodyIsEncodedAsReceivedByTheServer) {
  Request request(Method::Post, fake_.url("v1.0/oauth/token"));
  // The values cover the rules of form encoding: a blank becomes +, the tilde becomes %7E, and * -
  // . _ stay as they are, while + & = are escaped. Text outside ASCII is escaped byte by byte, so
  // ü gives %C3%BC. An empty value still sends its name and the equals sign.
  request.body = FormBody{{{"grant_type", "authorization_code"},
                           {"redirect_uri", "kestro://callback"},
                           {"name", "Quarterly report ~ draft"},
                           {"symbols", "*-._+&="},
                           {"utf8", "Grüße"},
                           {"empty", ""}}};
  auto response = client_.send(request);
  ASSERT_TRUE(response) << response.error().message();

  auto seen = fake_.wait_for_request(1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen->body,
            "grant_type=authorization_code&redirect_uri=kestro%3A%2F%2Fcallback"
            "&name=Quarterly+report+%7E+draft&symbols=*-._%2B%26%3D&utf8=Gr%C3%BC%C3%9Fe&empty=");
  // The service decodes the body again, which shows that the values survive the round trip,
  // including the + that must not turn into a blank.
  EXPECT_THAT(seen->form,
              ElementsAre(Pair("grant_type", "authorization_code"),
                          Pair("redirect_uri", "kestro://callback"),
                          Pair("name", "Quarterly report ~ draft"), Pair("symbols", "*-._+&="),
                          Pair("utf8", "Grüße"), Pair("empty", "")));
  // Waiting for a 100-continue would cost an extra round trip before the body is sent, so the
  // header must not go out.
  EXPECT_FALSE(seen->header("expect")) << "no 100-continue round trip";
}

TEST_F(ClientTest, FormKeepsAContentTypeTheCallerSet) {
  Request request(Method::Post, fake_.url("form"));
  // The client adds the form content type when the caller gave none. Here one is set, and it must
  // arrive once and unchanged.
  request.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = FormBody{{{"a", "1"}}};
  ASSERT_TRUE(client_.send(request));
  auto seen = fake_.wait_for_request(1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(seen->body, "a=1");
}

TEST_F(ClientTest, MultipartPartsArriveInOrderWithNamesFileNamesAndTypes) {
  kestro::testing::TempDir dir;
  // The length is passed explicitly because the data starts with a NUL byte, where a plain C
  // string would already end.
  auto chunk_path = dir.write_file("chunk.bin", std::string("\x00\x01binary\xff", 9));
  Request request(Method::Post, fake_.url("v1.0/upload/chunk"));
  // The name a_last would come first if parts were sorted, so its arrival at the end shows that
  // the given order is kept. The parts cover plain text, a file with a chosen name, data from
  // memory presented as a file, and a file with neither name nor type.
  request.body = MultipartBody{{
      MultipartPart::text("order", "3"),
      MultipartPart::file("chunk", chunk_path, "report final.pdf", "application/octet-stream"),
      MultipartPart::data("meta", R"({"k":1})", "meta.json", "application/json"),
      MultipartPart{"unnamed_file", chunk_path, std::nullopt, std::nullopt},
      MultipartPart::text("a_last", "z"),
  }};
  auto response = client_.send(request);
  ASSERT_TRUE(response) << response.error().message();

  auto seen = fake_.wait_for_request(1);
  ASSERT_TRUE(seen);
  // The boundary differs between requests, so just the text before its value is compared.
  EXPECT_THAT(seen->header("content-type").value_or(""),
              HasSubstr("multipart/form-data; boundary="));
  // Asserted before the parts are indexed, as a missing part would otherwise be read out of range.
  ASSERT_EQ(seen->parts.size(), 5u);
  const std::string names[] = {"order", "chunk", "meta", "unnamed_file", "a_last"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seen->parts[i].name, names[i]);
  EXPECT_EQ(seen->parts[0].data, "3");
  EXPECT_EQ(seen->parts[0].file_name, "");
  EXPECT_EQ(seen->parts[1].data, std::string("\x00\x01binary\xff", 9));
  EXPECT_EQ(seen->parts[1].file_name, "report final.pdf");
  EXPECT_EQ(seen->parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(seen->parts[2].data, R"({"k":1})");
  EXPECT_EQ(seen->parts[2].file_name, "meta.json");
  EXPECT_EQ(seen->parts[2].content_type, "application/json");
  EXPECT_EQ(seen->parts[3].file_name, "") << "a file part gets no name unless one is given";
  // The same file is used for two parts, so each of them must be read from its beginning.
  EXPECT_EQ(seen->parts[3].data, seen->parts[1].data);
  EXPECT_EQ(seen->parts[4].data, "z");
}

TEST_F(ClientTest, MultipartFileThatCannotBeReadFailsBeforeSending) {
  kestro::testing::TempDir dir;
  Request request(Method::Post, fake_.url("upload"));
  // The file does not exist. That has to be noticed while the request is prepared, so the error
  // names the path and the service sees no request at all.
  request.body = MultipartBody{{MultipartPart::file("chunk", dir / "missing.bin", "m", "x/y")}};
  auto response = client_.send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(cause_of(response.error()).kind, TransportErrorKind::InvalidRequest);
  EXPECT_THAT(response.error().message(), HasSubstr("missing.bin"));
  EXPECT_EQ(fake_.request_count(), 0u);
}

// One request and what the service must see of it; an empty expected_type means that no
// Content-Type header may arrive.
struct MethodCase {
  Method method;
  Body body;
  std::string expected_method;
  std::string expected_body;
  std::optional<std::string> expected_type;
};

TEST_F(ClientTest, MethodsAndBodiesGoOutAsGiven) {
  // A body that is absent and a raw body with an empty type both go out without a Content-Type.
  // The last case shows that DELETE may carry a body, and that the form type is added whatever the
  // method.
  const MethodCase cases[] = {
      {Method::Get, std::monostate{}, "GET", "", std::nullopt},
      {Method::Delete, std::monostate{}, "DELETE", "", std::nullopt},
      {Method::Post, std::monostate{}, "POST", "", std::nullopt},
      {Method::Put, RawBody{"application/json", R"({"a":1})"}, "PUT", R"({"a":1})",
       "application/json"},
      {Method::Patch, RawBody{"text/plain", "patch"}, "PATCH", "patch", "text/plain"},
      {Method::Post, RawBody{"", "bytes"}, "POST", "bytes", std::nullopt},
      {Method::Delete, FormBody{{{"id", "7"}}}, "DELETE", "id=7",
       "application/x-www-form-urlencoded"},
  };
  // The star matches any method, and forever() lets this one script serve all the cases.
  fake_.script("*", "/m", ScriptedAnswer::status(200).forever());
  std::size_t n = 0;
  for (const auto& c : cases) {
    Request request(c.method, fake_.url("m"));
    request.body = c.body;
    auto response = client_.send(request);
    ASSERT_TRUE(response) << response.error().message();
    // Requests are counted from 1, so raising n first picks the request that was just sent for
    // this case.
    auto seen = fake_.wait_for_request(++n);
    ASSERT_TRUE(seen);
    SCOPED_TRACE(c.expected_method + " " + c.expected_body);
    EXPECT_EQ(seen->method, c.expected_method);
    EXPECT_EQ(seen->body, c.expected_body);
    EXPECT_EQ(seen->header("content-type"), c.expected_type);
  }
}

TEST_F(ClientTest, HeadReadsNoBody) {
  // The GET script also answers the HEAD request, and its body must not show up in the response.
  fake_.script("GET", "/h", ScriptedAnswer::status(200, "ignored"));
  auto response = client_.send(Request(Method::Head, fake_.url("h")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(fake_.wait_for_request(1)->method, "HEAD");
}

TEST_F(ClientTest, LineBreaksInHeadersOrContentTypesAreRefusedBeforeSending) {
  // The cases are a line break that would start a header of its own, a NUL byte (the length of 3
  // keeps it in the string), a blank in the name, and an empty name.
  const std::pair<std::string, std::string> bad[] = {
      {"x-evil", "a\r\nInjected: yes"},
      {"x-evil", std::string("a\0b", 3)},
      {"bad name", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : bad) {
    Request request(Method::Get, fake_.url("x"));
    request.headers.add(name, value);
    auto response = client_.send(request);
    ASSERT_FALSE(response) << name;
    EXPECT_EQ(cause_of(response.error()).kind, TransportErrorKind::InvalidRequest);
  }
  // Content types end up in header lines too, both for a raw body and inside a multipart body, so
  // they are held to the same rule as header values.
  Request raw(Method::Put, fake_.url("x"));
  raw.body = RawBody{"text/plain\r\nX-Injected: 1", "data"};
  EXPECT_FALSE(client_.send(raw));
  Request part(Method::Post, fake_.url("x"));
  part.body = MultipartBody{{MultipartPart::data("p", "d", "f", "text/plain\r\nX-Injected: 1")}};
  EXPECT_FALSE(client_.send(part));
  // Counted once for all the requests above: none of them may have reached the service, not even
  // in part.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ClientTest, QueryAndEscapedPathArriveUnchanged) {
  // A blank is written differently in the two places: %20 in the path and + in the query, where a
  // real + becomes %2B. The escaped slash must stay %2F on the way, or the node id would fall into
  // two segments.
  Request request(Method::Get,
                  with_query(fake_.url("v1.0/nodes/" + encode_path_segment("a/b c") + "/list"),
                             {{"sort_by", "name"}, {"cursor", "x y+z"}}));
  request.headers.add("accept", "application/json");
  ASSERT_TRUE(client_.send(request));
  auto seen = fake_.wait_for_request(1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->raw_path, "/v1.0/nodes/a%2Fb%20c/list");
  EXPECT_EQ(seen->raw_query, "sort_by=name&cursor=x+y%2Bz");
  EXPECT_THAT(seen->query, ElementsAre(Pair("sort_by", "name"), Pair("cursor", "x y+z")));
  EXPECT_EQ(seen->header("accept"), "application/json");
}

TEST_F(ClientTest, CompressedBodiesAreDecoded) {
  // 5000 equal characters shrink well under compression, so a body left undecoded would differ
  // plainly from the text.
  const std::string text(5000, 'k');
  FakeResponse gzipped = FakeResponse::text(text);
  gzipped.content_type = "application/octet-stream";  // keeps the server from re-encoding it
  gzipped.gzip = true;
  fake_.script("GET", "/gz", ScriptedAnswer::answer(gzipped));
  // JSON answers are compressed by the server itself with the best encoding the client
  // offers (brotli).
  fake_.script("GET", "/json", ScriptedAnswer::answer(FakeResponse::json("[" + text + "]")));

  auto plain = get(fake_.url("gz"));
  ASSERT_TRUE(plain) << plain.error().message();
  // The header stays as received although the body is already decoded, so callers must not take it
  // as a sign to decompress again.
  EXPECT_EQ(plain->headers.get("content-encoding"), "gzip");
  EXPECT_EQ(plain->body, text);

  auto json = get(fake_.url("json"));
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(json->body, "[" + text + "]");

  // The service can use an encoding if the client offers it, so the offer is checked as well, zstd
  // included, which neither answer above exercises.
  auto accepted = fake_.wait_for_request(1)->header("accept-encoding").value_or("");
  EXPECT_THAT(accepted, HasSubstr("gzip"));
  EXPECT_THAT(accepted, HasSubstr("br"));
  EXPECT_THAT(accepted, HasSubstr("zstd"));
}

TEST_F(ClientTest, BodySinkReceivesTheFinalBodyOnly) {
  const std::string text = "streamed contents";
  // The redirect is given a body of its own. If the sink received it, those bytes would stand in
  // front of the real contents, for instance in a downloaded file.
  fake_.script("GET", "/from", ScriptedAnswer::answer([&] {
                 FakeResponse r = FakeResponse::redirect(fake_.url("to"));
                 r.body = "redirect body";
                 return r;
               }()));
  fake_.script("GET", "/to", ScriptedAnswer::answer(FakeResponse::text(text)));
  std::string received;
  auto response = client_.send(Request(Method::Get, fake_.url("from")),
                               runtime::CancellationToken(), [&](std::string_view chunk) {
                                 received.append(chunk);
                                 // The sink returns a status for every piece; a failure stops the
                                 // transfer, as the next test shows.
                                 return ok();
                               });
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(received, text);
  // With a sink the bytes go there alone, and the response keeps no second copy.
  EXPECT_EQ(response->body, "");
}

TEST_F(ClientTest, BodySinkErrorAbortsTheTransfer) {
  // 1 << 20 bytes are 1 MiB, while the sink refuses the first piece it is given.
  fake_.script("GET", "/big",
               ScriptedAnswer::answer(FakeResponse::text(std::string(1 << 20, 'x'))));
  auto response = client_.send(Request(Method::Get, fake_.url("big")), runtime::CancellationToken(),
                               [](std::string_view) -> Status { return fail("disk full"); });
  ASSERT_FALSE(response);
  // The chain must hold both the context, which says the failure came while reading the body, and
  // the sink's own reason.
  EXPECT_THAT(response.error().chain(), HasSubstr("error reading response body for url ("));
  EXPECT_THAT(response.error().chain(), HasSubstr("disk full"));
}

TEST_F(ClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  fake_.script("GET", "/r", ScriptedAnswer::status(200).forever());
  ASSERT_TRUE(get(fake_.url("r")));
  ASSERT_TRUE(get(fake_.url("r")));
  // A second thread sends the third request, to show that an idle connection is shared between
  // threads and not tied to the one that opened it.
  std::thread other([&] { ASSERT_TRUE(get(fake_.url("r"))); });
  other.join();
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The port on the client's side identifies the connection: equal ports mean that the requests
  // travelled over the same one.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[0].remote_port, seen[2].remote_port);
}

TEST_F(ClientTest, RequestsThatKeepTheirThreadsConnectionComeBackOverItWhateverTheOthersDo) {
  // More threads holding a request at once than the shared cache keeps connections.
  constexpr int kThreads = 40;
  // A service of its own, built with 40 + 8 = 48, so that it can hold a request from every thread
  // at the same time.
  FakeKestro fake(kThreads + 8);
  // The delay of 300 ms keeps the requests of all the threads open together, which is the
  // situation that would push connections out of the shared cache.
  fake.script("GET", "/poll/{n}", ScriptedAnswer::status(200).after(300ms).forever());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the other
    // variables outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      Request request(Method::Get, fake.url("poll/" + std::to_string(t)));
      // Asks the client to keep this connection for the calling thread rather than return it to
      // the shared cache, where other threads' requests could displace it.
      request.connection_of_thread = true;
      for (int i = 0; i < 2; ++i) {
        auto answer = client_.send(request);
        if (answer && answer->status == 200) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(good.load(), 2 * kThreads);
  std::map<std::string, std::set<int>> ports_by_path;
  // Each thread polls a path of its own twice, so the ports seen for a path are those of one
  // thread. A single port in the set means the second request came back over the first one's
  // connection.
  for (const auto& seen : fake.requests()) ports_by_path[seen.path].insert(seen.remote_port);
  ASSERT_EQ(ports_by_path.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [path, ports] : ports_by_path) EXPECT_EQ(ports.size(), 1u) << path;
}

TEST_F(ClientTest, ManyThreadsShareOneClient) {
  fake_.script("GET", "/c/{n}", ScriptedAnswer::status(200).forever());
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Makes every path unique, because i stays below 100: thread 3 in round 7 asks for c/307.
        auto r = get(fake_.url("c/" + std::to_string(t * 100 + i)));
        // Successes are counted in an atomic and compared after the join, so a failure in one
        // thread does not stop the others.
        if (r && r->status == 200) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(fake_.request_count(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ClientTest, CancellingAHangingRequestAbortsItPromptly) {
  fake_.script("GET", "/v1.0/activity/poll/{id}/", ScriptedAnswer::hold());
  runtime::CancellationToken token;
  // Optional because there is no result until the thread has finished. It is written by that
  // thread and read after join(), so it needs no lock.
  std::optional<Result<Response>> outcome;
  std::chrono::steady_clock::time_point returned;
  std::thread caller([&] {
    outcome = client_.send(Request(Method::Get, fake_.url("v1.0/activity/poll/w1/")), token);
    returned = std::chrono::steady_clock::now();
  });
  // Ensures the request is really hanging at the service before it is cancelled, so the time
  // measured is that of breaking off a running transfer.
  ASSERT_TRUE(fake_.wait_for_held(1));
  auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  caller.join();
  // Measured from the cancellation to the moment send() returned inside the thread, so the time
  // taken by the join is not included.
  EXPECT_LT(returned - cancelled_at, 1s);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(cause_of(outcome->error()).kind, TransportErrorKind::Cancelled);
  EXPECT_THAT(outcome->error().message(), HasSubstr("request cancelled"));
  // The service still holds the request it was never allowed to answer; this lets it go.
  fake_.release_hangs();
}

TEST_F(ClientTest, AChildOfACancelledTokenSendsNothing) {
  runtime::CancellationToken parent;
  parent.cancel();
  // The child is made after the parent was cancelled and must count as cancelled from the start,
  // so the check comes before any connection is opened.
  auto response = client_.send(Request(Method::Get, fake_.url("x")), parent.child());
  ASSERT_FALSE(response);
  EXPECT_EQ(cause_of(response.error()).kind, TransportErrorKind::Cancelled);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ClientTest, TimeLimitGivesTheTimedOutText) {
  fake_.script("GET", "/slow", ScriptedAnswer::hold());
  Request request(Method::Get, fake_.url("slow"));
  // Limits the request as a whole. The service holds it without answering, so this limit is what
  // ends it.
  request.timeout = 300ms;
  auto response = client_.send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(cause_of(response.error()).kind, TransportErrorKind::Timeout);
  EXPECT_THAT(response.error().chain(), HasSubstr("timed out"));
  // The chain names the address as well as the reason, so a log line shows which request ran out
  // of time.
  EXPECT_THAT(response.error().chain(),
              HasSubstr("error sending request for url (" + fake_.url("slow") + ")"));
  fake_.release_hangs();
}

TEST_F(ClientTest, StalledTransferIsAbortedAfterTheStallTime) {
  fake_.script("GET", "/stall", ScriptedAnswer::hold());
  Request request(Method::Get, fake_.url("stall"));
  // No overall limit is set here, so the one second without any data is what has to end the
  // request.
  request.stall_timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  auto response = client_.send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(cause_of(response.error()).kind, TransportErrorKind::Timeout);
  // The bound is far above the one second asked for, so a slow machine does not fail the test
  // while a request that hangs still does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  fake_.release_hangs();
}

TEST_F(ClientTest, ClosedPortGivesConnectionRefused) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/current/ping/";
  auto response = get(url);
  ASSERT_FALSE(response);
  const auto& cause = cause_of(response.error());
  EXPECT_EQ(cause.kind, TransportErrorKind::ConnectionRefused);
  // 111 is ECONNREFUSED on Linux, kept as a number beside the text.
  EXPECT_EQ(cause.os_errno, 111);
  // The alternate format writes the error with its causes on one line, which is where the context,
  // the kind and the system's text can be found together.
  const std::string text = fmt::format("{:#}", response.error());
  EXPECT_THAT(text, HasSubstr("error sending request for url (" + url + ")"));
  EXPECT_THAT(text, HasSubstr("Connection refused"));
  EXPECT_THAT(text, HasSubstr("connect error"));
  EXPECT_THAT(text, HasSubstr("os error 111"));
}

TEST_F(ClientTest, UnknownHostGivesDnsError) {
  // The .invalid domain is reserved and does not resolve. The address uses https because plain
  // http to a host outside loopback is refused before any lookup and would give a different kind
  // of error.
  auto response = get("https://nonexistent.invalid/current/ping/");
  ASSERT_FALSE(response);
  EXPECT_EQ(cause_of(response.error()).kind, TransportErrorKind::DnsFailure);
  EXPECT_THAT(response.error().chain(), HasSubstr("dns error"));
}

TEST_F(ClientTest, ConnectionClosedWithoutAnswerIsAnIoError) {
  // Scripts for the same path are used up in order: the first request has its connection closed,
  // the next one gets the 200.
  fake_.script("GET", "/drop", ScriptedAnswer::close());
  fake_.script("GET", "/drop", ScriptedAnswer::status(200, "second"));
  auto dropped = get(fake_.url("drop"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(cause_of(dropped.error()).kind, TransportErrorKind::Io);
  EXPECT_THAT(dropped.error().message(), HasSubstr("connection error"));
  // The next request gets a fresh connection and the next scripted answer.
  auto next = get(fake_.url("drop"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "second");
}

// The thread's curl handle is kept between requests; an earlier connect failure's errno must not
// show up in a later failure that had none (callers read "os error 111" as being offline).
TEST_F(ClientTest, AnEarlierRefusedConnectionLeavesNoErrnoOnALaterFailure) {
  // Leaves a refused connection, with errno 111, as the last thing this thread's handle has seen.
  ASSERT_FALSE(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/current/ping/"));
  fake_.script("GET", "/drop", ScriptedAnswer::close());
  auto dropped = get(fake_.url("drop"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(cause_of(dropped.error()).kind, TransportErrorKind::Io);
  // Zero stands for no system error. Both requests run on the same thread, so a value left over
  // from the first would show here as 111.
  EXPECT_EQ(cause_of(dropped.error()).os_errno, 0);
  EXPECT_THAT(dropped.error().message(), Not(HasSubstr("os error")));
}

// A kept-alive connection that the server closes after reading the request: the client must not
// send the request again on a fresh connection (a folder creation or a move would run twice).
TEST_F(ClientTest, ARequestWhoseReusedConnectionDiesIsAFailureAndIsNeverSentAgain) {
  // The method for the client and the same method by name for the script.
  struct Case {
    Method method;
    const char* name;
  };
  for (const Case& c : {Case{Method::Post, "POST"}, Case{Method::Put, "PUT"},
                        Case{Method::Delete, "DELETE"}, Case{Method::Get, "GET"}}) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty record, so index 0 is the warming request and index 1 the one
    // under test.
    fake_.clear_requests();
    // The warming request opens a connection that stays alive, so that the next request reuses it.
    // Without it the request would go out on a fresh connection, which is not the situation being
    // tested.
    fake_.script("GET", "/warm", ScriptedAnswer::status(200, "warm"));
    fake_.script(c.name, "/act", ScriptedAnswer::close());
    // What a second sending would get: a success that hides the first one.
    fake_.script(c.name, "/act", ScriptedAnswer::status(200, "done twice"));
    ASSERT_TRUE(get(fake_.url("warm")));

    Request request(c.method, fake_.url("act"));
    // POST and PUT carry a form, the other two go out without a body, so both shapes of request
    // are covered.
    if (c.method != Method::Get && c.method != Method::Delete) {
      request.body = FormBody{{{"name", "folder"}}};
    }
    auto sent = client_.send(request);

    ASSERT_FALSE(sent) << sent->body;
    EXPECT_EQ(cause_of(sent.error()).kind, TransportErrorKind::Io);
    EXPECT_THAT(sent.error().message(), HasSubstr("connection error"));
    auto seen = fake_.requests();
    // Two requests are the warming one and the one that failed; a third would be the same action
    // sent again.
    ASSERT_EQ(seen.size(), 2u) << "the request went out again";
    EXPECT_EQ(seen[1].method, c.name);
    // It did travel on the kept-alive connection.
    EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
    // The answer meant for a second sending is still there for the next request.
    auto next = client_.send(request);
    ASSERT_TRUE(next) << next.error().message();
    // Receiving this text proves that the second script was still unused after the failure.
    EXPECT_EQ(next->body, "done twice");
  }
}

TEST_F(ClientTest, PlainHttpToOtherHostsIsRefusedWithoutConnecting) {
  // Were the client to try, the request would reach this proxy.
  FakeServer proxy;
  // Both variables point to the recording server, so a client that ignored its own rule would
  // leave a request there instead of contacting a real host.
  ScopedEnv http_proxy("http_proxy", proxy.base_url());
  ScopedEnv all_proxy("ALL_PROXY", proxy.base_url());
  const std::string urls[] = {"http://example.com/v1.0/ping", "http://10.1.2.3:8080/x",
                              "http://0.0.0.0:1/", "ftp://127.0.0.1/x"};
  for (const auto& url : urls) {
    auto response = get(url);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(cause_of(response.error()).kind, TransportErrorKind::InvalidRequest) << url;
    EXPECT_THAT(response.error().message(), HasSubstr("error sending request for url ("));
  }
  auto refused = get("http://example.com/x");
  // The message names the host that was refused, so the cause can be seen without looking at the
  // settings.
  EXPECT_THAT(refused.error().message(), HasSubstr("plain http is refused for host example.com"));
  EXPECT_EQ(proxy.request_count(), 0u);

  // Loopback traffic never goes through the proxy either.
  fake_.script("GET", "/local", ScriptedAnswer::status(204));
  auto local = get("http://localhost:" + std::to_string(fake_.port()) + "/local");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->status, 204);
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(ClientTest, BearerHeaderIsDroppedOnRedirectToAnotherOrigin) {
  // The request goes from the first service to this one and back again, and each stop records the
  // headers it received.
  FakeServer other;  // same address, another port: another origin
  fake_.script("GET", "/start",
               ScriptedAnswer::answer(FakeResponse::redirect(other.url("landing"))));
  other.script("GET", "/landing",
               ScriptedAnswer::answer(FakeResponse::redirect(fake_.url("back"))));
  fake_.script("GET", "/back", ScriptedAnswer::status(200, "done"));

  Request request(Method::Get, fake_.url("start"));
  request.headers.add("authorization", "Bearer s3cret-token");
  // Marks a header as secret, so it is dropped together with the authorization header when the
  // origin changes; x-trace is an ordinary header and travels on.
  request.headers.add_sensitive("x-api-key", "k3y");
  request.headers.add("x-trace", "t1");
  auto response = client_.send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(response->url, fake_.url("back"));

  auto first = fake_.wait_for_request(1);
  auto landing = other.wait_for_request(1);
  // The second request at the first service is the return from the other origin.
  auto back = fake_.wait_for_request(2);
  ASSERT_TRUE(first && landing && back);
  EXPECT_EQ(first->header("authorization"), "Bearer s3cret-token");
  EXPECT_FALSE(landing->header("authorization"));
  EXPECT_FALSE(landing->header("x-api-key"));
  EXPECT_EQ(landing->header("x-trace"), "t1");
  // Coming back to the original origin does not restore the token. Otherwise the other server
  // could choose the address to which it is sent.
  EXPECT_FALSE(back->header("authorization")) << "once dropped, the token stays dropped";
}

TEST_F(ClientTest, BearerHeaderIsKeptOnRedirectWithinTheOrigin) {
  fake_.script("GET", "/start",
               ScriptedAnswer::answer(FakeResponse::redirect("/v1.0/next?x=1", 301)));
  fake_.script("GET", "/v1.0/next", ScriptedAnswer::status(200, "ok"));
  Request request(Method::Get, fake_.url("start"));
  request.headers.add("Authorization", "Bearer s3cret-token");
  auto response = client_.send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->url, fake_.url("v1.0/next?x=1"));
  auto next = fake_.wait_for_request(2);
  ASSERT_TRUE(next);
  // Scheme, host and port are unchanged, so the token may go along; without it the redirected
  // request would arrive unauthenticated.
  EXPECT_EQ(next->header("authorization"), "Bearer s3cret-token");
  EXPECT_EQ(next->query_value("x"), "1");
}

// The status of a redirect and the method and body with which the next request must arrive.
struct RedirectCase {
  int status;
  std::string method_after;
  std::string body_after;
};

TEST_F(ClientTest, RedirectsOfAPostKeepOrDropTheBodyByStatus) {
  // After 301, 302 and 303 a POST continues as a GET without its body, while 307 and 308 repeat it
  // with the same method and body.
  const RedirectCase cases[] = {
      {301, "GET", ""},     {302, "GET", ""},     {303, "GET", ""},
      {307, "POST", "a=1"}, {308, "POST", "a=1"},
  };
  fake_.script("*", "/target", ScriptedAnswer::status(200).forever());
  std::size_t n = 0;
  for (const auto& c : cases) {
    fake_.script("POST", "/post",
                 ScriptedAnswer::answer(FakeResponse::redirect(fake_.url("target"), c.status)));
    Request request(Method::Post, fake_.url("post"));
    request.body = FormBody{{{"a", "1"}}};
    auto response = client_.send(request);
    ASSERT_TRUE(response) << response.error().message();
    // Each case makes two requests, the POST and the one to the target, so the target's request in
    // the third case is number 6.
    n += 2;
    auto after = fake_.wait_for_request(n);
    ASSERT_TRUE(after);
    SCOPED_TRACE(c.status);
    EXPECT_EQ(after->method, c.method_after);
    EXPECT_EQ(after->body, c.body_after);
    // The content type describes the body, so it must disappear when the body is dropped and stay
    // when it is repeated.
    EXPECT_EQ(after->header("content-type").has_value(), !c.body_after.empty());
  }
}

TEST_F(ClientTest, RedirectLimitsAndRules) {
  // The address redirects to itself for ever, so the client's own limit has to end it.
  fake_.script("GET", "/loop", ScriptedAnswer::answer(FakeResponse::redirect("/loop")).forever());
  auto looping = get(fake_.url("loop"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(cause_of(looping.error()).kind, TransportErrorKind::Redirect);
  EXPECT_THAT(looping.error().message(), HasSubstr("too many redirects"));
  EXPECT_EQ(fake_.request_count(), 11u) << "the first request and ten redirects";

  // A redirect must not get round the refusal of plain http to other hosts. The failure is of kind
  // Redirect here, since the address came from a server and not from the caller.
  fake_.script("GET", "/away",
               ScriptedAnswer::answer(FakeResponse::redirect("http://example.com/phish")));
  auto away = get(fake_.url("away"));
  ASSERT_FALSE(away);
  EXPECT_EQ(cause_of(away.error()).kind, TransportErrorKind::Redirect);
  EXPECT_THAT(away.error().message(), HasSubstr("redirect to http://example.com/phish refused"));

  fake_.script("GET", "/nofollow", ScriptedAnswer::answer(FakeResponse::redirect("/elsewhere")));
  Request manual(Method::Get, fake_.url("nofollow"));
  // With following switched off, the redirect itself is the answer, and its Location can be read
  // by the caller.
  manual.follow_redirects = false;
  auto unfollowed = client_.send(manual);
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->headers.get("location"), "/elsewhere");
}

// Uses no fixture, because it needs a service with a certificate and clients with different
// trusted roots.
TEST(ClientTls, PeerAndHostAreAlwaysVerified) {
  kestro::testing::TestCertificate identity;
  FakeServer secure(identity);
  secure.script("GET", "/ping", ScriptedAnswer::status(200, "pong").forever());

  // The system's roots do not know the test certificate.
  auto untrusted = Client::create()->send(Request(Method::Get, secure.url("ping")));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().find<TransportCause>()->kind, TransportErrorKind::Tls);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("tls error"));

  ClientOptions options;
  // Trusting the test certificate is done by naming its file as the bundle of roots; checking
  // itself stays on, as the request to localhost further down shows.
  options.ca_bundle = identity.cert_file();
  auto trusting = Client::create(options);
  ASSERT_TRUE(trusting);
  auto good = trusting->send(Request(Method::Get, secure.url("ping")));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->body, "pong");

  // The certificate names 127.0.0.1 only: another name of the same server fails.
  auto wrong_name = trusting->send(
      Request(Method::Get, "https://localhost:" + std::to_string(secure.port()) + "/ping"));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().find<TransportCause>()->kind, TransportErrorKind::Tls);
  // The two failing clients broke off during the handshake, before any request, and with it any
  // token, was sent.
  EXPECT_EQ(secure.request_count(), 1u) << "only the verified connection got to send";
}

TEST_F(ClientTest, RequestLogsCarryNoSecrets) {
  // Created before the request so that it sees both of its log events.
  kestro::testing::LogCapture capture;
  fake_.script("GET", "/secret", ScriptedAnswer::status(200));
  Request request(Method::Get, fake_.url("secret?code=s3cret-code"));
  request.headers.add("authorization", "Bearer s3cret-token");
  ASSERT_TRUE(client_.send(request));
  constexpr std::string_view target = "kestro_desktop_lib::kestro::api::http";
  auto sent = capture.find(log::Level::Debug, target, "Sending HTTP request");
  auto received = capture.find(log::Level::Debug, target, "HTTP response received");
  ASSERT_TRUE(sent && received) << capture.dump();
  // The address is logged without its query, because a query can hold a secret, such as the code
  // in this one.
  EXPECT_EQ(kestro::testing::LogCapture::field(*sent, "url"), fake_.url("secret"));
  EXPECT_EQ(kestro::testing::LogCapture::field(*received, "status"), "200 OK");
  // Both secrets share this beginning, so one search over everything captured covers the header
  // and the query.
  EXPECT_EQ(capture.dump().find("s3cret"), std::string::npos) << capture.dump();
}

// An answer longer than the request allows fails as soon as that is known: by its announced
// length, or by the bytes that came (also decoded bytes of a compressed body), whether kept or
// handed to a sink; an answer of exactly the allowed size is whole.
TEST_F(ClientTest, AnAnswerLongerThanAllowedFailsBeforeItIsRead) {
  using kestro::testing::padded;
  constexpr std::uint64_t kMost = 100'000;
  // An answer, whether it goes to a sink or is kept in the response, and whether it is within the
  // limit.
  struct Case {
    const char* name;
    FakeResponse answer;
    bool to_sink;
    bool fits;
  };
  // Builds an answer of exactly size bytes that is produced while it is sent. With announced its
  // length is given in advance; without it the client learns the size by counting. The type
  // decides whether the server compresses it: JSON is compressed, octet-stream is not.
  const auto streamed = [](std::uint64_t size, bool announced, const char* type) {
    FakeResponse r = FakeResponse::json("");
    r.content_type = type;
    r.streamed = padded("{", size, "}", announced);
    return r;
  };
  // Decodes to one byte more than allowed although far less is transferred, so it fails only if
  // the decoded bytes are counted.
  FakeResponse gzipped = FakeResponse::text(std::string(kMost + 1, 'z'));
  gzipped.content_type = "application/octet-stream";
  gzipped.gzip = true;  // a few hundred bytes on the wire
  // The 50 MB answers are 500 times the limit, while the last two cases hit it exactly and must be
  // accepted, which pins the boundary: 100000 bytes pass and 100001 do not.
  const std::vector<Case> cases = {
      {"announced", streamed(50'000'000, true, "application/octet-stream"), false, false},
      {"chunked", streamed(50'000'000, false, "application/octet-stream"), false, false},
      {"chunked and compressed by the server", streamed(50'000'000, false, "application/json"),
       false, false},
      {"gzip", gzipped, false, false},
      {"announced to a sink", streamed(50'000'000, true, "application/octet-stream"), true, false},
      {"chunked to a sink", streamed(50'000'000, false, "application/octet-stream"), true, false},
      {"exactly the most", streamed(kMost, true, "application/octet-stream"), false, true},
      {"exactly the most, chunked", streamed(kMost, false, "application/octet-stream"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script("GET", "/answer", ScriptedAnswer::answer(c.answer));
    Request request(Method::Get, fake_.url("answer"));
    request.max_body_bytes = kMost;
    // Counts what the sink was given, which may be less than the answer but not more than the
    // limit.
    std::uint64_t taken = 0;
    auto response = c.to_sink ? client_.send(request, runtime::CancellationToken(),
                                             [&](std::string_view piece) {
                                               taken += piece.size();
                                               return ok();
                                             })
                              : client_.send(request);
    if (c.fits) {
      ASSERT_TRUE(response) << response.error().chain();
      EXPECT_EQ(c.to_sink ? taken : response->body.size(), kMost);
      continue;
    }
    ASSERT_FALSE(response);
    // The limit is written in plain bytes, so the text is the same for a length that was announced
    // and one that was counted.
    EXPECT_THAT(response.error().chain(),
                HasSubstr("the answer is larger than the 100000 bytes allowed"));
    // A piece that would cross the limit must not reach the sink, so a file being written cannot
    // grow beyond it.
    EXPECT_LE(taken, kMost);
  }
}

// The overall limit ends an answer that keeps trickling, which the stall limit never sees.
TEST_F(ClientTest, ADrippingAnswerEndsAtTheOverallLimit) {
  FakeResponse drip = FakeResponse::json("");
  // Data keeps coming every 50 ms, far more often than the stall limit of one second requires, so
  // that limit cannot end the request.
  drip.streamed = kestro::testing::dripped(std::string(1000, ' ') + "{}", 50ms);
  fake_.script("GET", "/drip", ScriptedAnswer::answer(drip));
  Request request(Method::Get, fake_.url("drip"));
  request.stall_timeout = 1s;
  // Longer than the stall limit, so the stall limit has time to act first if it wrongly counted
  // the slow answer as stalled.
  request.timeout = 1500ms;
  auto response = client_.send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(cause_of(response.error()).kind, TransportErrorKind::Timeout);
  EXPECT_THAT(response.error().chain(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace kestro::api::http
