// A bundle layout and an app-group container in a temporary folder, with the recording
// File Provider system and process runner, for the domain tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/fileprovider/recording_system.h"
#include "platform/process/process_runner.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"
#include "vfs/file_provider/environment.h"

namespace kestro::vfs::file_provider::test {

inline constexpr std::string_view kDomainTarget = "kestro_desktop_lib::vfs::file_provider::domain";

class DomainTest : public ::testing::Test {
 protected:
  // The body runs after the member initializers, so bundle_ and container_ already name paths in
  // the temporary folder when the folders are made. The executable itself is not created; just its
  // folder and the extension's folder are.
  DomainTest() {
    std::filesystem::create_directories(bundle_ / "Contents/PlugIns/KestroFileProvider.appex");
    std::filesystem::create_directories(bundle_ / "Contents/MacOS");
    std::filesystem::create_directories(container_);
    env_.system = system_;
    env_.runner = runner_;
    env_.executable = bundle_ / "Contents/MacOS/kestro-desktop";
    // The lambda keeps its own copy of the path, so it can be called without reaching back into
    // the fixture.
    env_.app_group_container = [dir = container_] { return std::optional(dir); };
    // Fractions of a second, so that code which sits out these waits does not slow the tests.
    env_.system_wait = std::chrono::milliseconds(200);
    env_.signal_delay = std::chrono::milliseconds(50);
    env_.reimport_delay = std::chrono::milliseconds(50);
    system_->set_registered(true);
  }

  // Takes away just the extension; Contents/MacOS stays, so env_.executable still points into a
  // bundle layout.
  void remove_extension() {
    std::filesystem::remove_all(bundle_ / "Contents/PlugIns/KestroFileProvider.appex");
  }

  std::filesystem::path file(std::string_view name) const { return container_ / name; }

  // Replaces earlier contents. The temporary stream closes at the end of the statement, so a
  // read() right after it sees the whole text.
  void write(std::string_view name, std::string_view contents) const {
    std::ofstream(file(name), std::ios::binary) << contents;
  }
  // A missing file reads as an empty string, the same as an empty file; a test that must tell them
  // apart has to check for existence itself.
  std::string read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::LogCapture capture_;
  testing::TempDir dir_;
  // Members initialize in declaration order, so dir_ has to stay above bundle_ and container_,
  // which are built from it.
  std::filesystem::path bundle_ = dir_ / "Kestro.app";
  std::filesystem::path container_ = dir_ / "group";
  std::shared_ptr<platform::fileprovider::RecordingFileProviderSystem> system_ =
      std::make_shared<platform::fileprovider::RecordingFileProviderSystem>();
  std::shared_ptr<platform::process::RecordingProcessRunner> runner_ =
      std::make_shared<platform::process::RecordingProcessRunner>();
  DomainEnvironment env_;
};

}  // namespace kestro::vfs::file_provider::test
