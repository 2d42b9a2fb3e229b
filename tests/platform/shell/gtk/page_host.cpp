// A program that shows the test page in the real runtime until it is asked to end: the browser
// a WebDriver starts in the driver test. Its commands: "echo" answers its arguments.
//
// With "--restart-marker=<file>" it restarts itself once: the first start writes "1" to the
// file and asks the runtime to restart; the second appends "2" and ends with status 0.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/embedded_data.h"
#include "platform/shell/app.h"
#include "platform/shell/gtk/gtk_runtime.h"

namespace kestro::shell::testing {
const config::AssetTableData& gtk_test_page_assets();
}

int main(int argc, char** argv) {
  using namespace kestro;
  const std::vector<std::string> args(argv, argv + argc);
  shell::gtk::GtkRuntimeOptions options{
      config::FrontendAssetTable(shell::testing::gtk_test_page_assets())};
  options.argv = args;
  options.automation = shell::gtk::automation_requested(args);
  auto runtime = shell::gtk::GtkRuntime::create(std::move(options));
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 2;
  }
  shell::WindowConfig main;
  main.title = "Kestro";
  main.visible = true;
  auto app =
      shell::AppBuilder(*runtime, shell::PackageInfo{"kestro-desktop", "0.3.3", "kestro.desktop"})
          .invoke_handler([](shell::App&, shell::Invocation call) {
            if (call.command != "echo" && call.command != "echo_later" && call.command != "report")
              return false;
            call.responder.resolve(call.args);
            return true;
          })
          .build({main});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message().c_str());
    return 2;
  }
  for (const std::string& arg : args) {
    const std::string prefix = "--restart-marker=";
    if (arg.rfind(prefix, 0) != 0) continue;
    const std::filesystem::path marker = arg.substr(prefix.size());
    const bool first = !std::filesystem::exists(marker);
    std::ofstream(marker, std::ios::app) << (first ? "1" : "2");
    shell::App handle = *app;
    app->post([handle, first] {
      if (first) {
        handle.restart();
      } else {
        handle.request_exit(0);
      }
    });
  }
  return app->run();
}
