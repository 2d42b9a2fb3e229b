// Decoding one listing page of 100 nodes (80 files, 20 folders) from the text the fake service
// answers: the work the client does for every page of every folder it walks.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/json/json.h"
#include "kestro/api/storage/folder_list.h"
#include "kestro/api/storage/node.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_tree.h"

namespace kestro::bench {
namespace {

constexpr const char* kToken = "bench-token";

// The body of the fake service's first listing page of a root folder holding 100 children.
std::string listing_page_text() {
  testing::FakeKestro fake;
  testing::install_storage_routes(fake);
  fake.account().update([](testing::AccountData& d) { d.access_token = kToken; });
  add_fake_tree(fake.account(), "ws1", api::kListingPageSize, api::kListingPageSize, 5);

  httplib::Client client("127.0.0.1", fake.port());
  const auto answer =
      client.Get("/v1.0/workspace/ws1/storage/root/list?sort_by=name&sort_dir=asc&page_size=100",
                 httplib::Headers{{"Authorization", std::string("Bearer ") + kToken}});
  if (!answer || answer->status != 200) {
    std::cerr << "the fake service did not answer the listing page\n";
    std::abort();
  }
  return answer->body;
}

const std::string& page_text() {
  static const std::string text = listing_page_text();
  return text;
}

// Text to typed page, as every listing request reads it.
void BM_DecodeListingPage(benchmark::State& state) {
  const std::string& text = page_text();
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto page = json::read_text<api::WorkspaceStorageListPage>(text);
    if (!page) {
      state.SkipWithError(page.error().chain().c_str());
      return;
    }
    nodes = page->nodes.items.size();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["nodes_per_second"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeListingPage);

// The two halves of it: the syntax alone, then the records from the parsed value.
void BM_ParseListingPageText(benchmark::State& state) {
  const std::string& text = page_text();
  for (auto _ : state) {
    auto value = json::parse(text);
    if (!value) {
      state.SkipWithError(value.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseListingPageText);

void BM_ReadListingPageRecords(benchmark::State& state) {
  auto value = json::parse(page_text());
  if (!value) {
    state.SkipWithError(value.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    auto page = json::read<api::WorkspaceStorageListPage>(*value);
    if (!page) {
      state.SkipWithError(page.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ReadListingPageRecords);

}  // namespace
}  // namespace kestro::bench
