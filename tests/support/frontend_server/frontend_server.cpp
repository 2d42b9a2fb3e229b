// Serves the embedded frontend asset table over HTTP on 127.0.0.1, answering every request
// with the same fallbacks the desktop shell applies (the path, the path + ".html", the path +
// "/index.html", then "/index.html"), so that browser tests meet the page as the window does.
//
//   frontend_server            prints "listening <port>" on stdout once the socket is bound,
//                              and serves until its standard input is closed.
//
// Only GET and HEAD are answered; the server never reads the file system.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "config/embedded_frontend.h"
#include "config/frontend_asset_table.h"

int main() {
  const kestro::config::FrontendAssetTable table(kestro::config::embedded_frontend_assets());
  httplib::Server server;
  server.Get(".*", [&table](const httplib::Request& request, httplib::Response& response) {
    auto served = table.serve(request.path);
    if (!served) {
      response.status = 500;
      response.set_content(served.error().message(), "text/plain");
      return;
    }
    if (!*served) {
      response.status = 404;
      return;
    }
    response.set_header("Cache-Control", "no-store");
    // Sent as it is, of a known length: cpp-httplib compresses a body set with set_content
    // whenever the browser accepts it, with brotli at its slowest quality (a fifth of a second
    // of the server's time for each page load, in every browser test), which neither the window
    // nor the tests need.
    auto asset = std::make_shared<kestro::config::ServedAsset>(std::move(**served));
    const std::size_t size = asset->bytes.size();
    response.set_content_provider(
        size, std::string(asset->content_type),
        [asset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(asset->bytes.data() + offset, length);
        });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "frontend_server: cannot bind 127.0.0.1\n";
    return 1;
  }
  std::thread stopper([&server] {
    // The test that started the server closes its standard input to end it.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    server.stop();
  });
  std::cout << "listening " << port << std::endl;
  const bool ok = server.listen_after_bind();
  stopper.join();
  return ok ? 0 : 1;
}
