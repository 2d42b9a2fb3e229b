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
    response.set_content((*served)->bytes, std::string((*served)->content_type));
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
