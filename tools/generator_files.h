// File helpers shared by the build-time generators: each stops the generator with a message
// naming the path (exit status 1) when the file cannot be read or written.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

namespace kestro::tools {

// The generator's name, set by its main before anything can fail.
inline const char* generator_name = "generator";

[[noreturn]] inline void die(const std::string& message) {
  std::cerr << generator_name << ": " << message << "\n";
  std::exit(1);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(path.string() + ": cannot be read");
  std::ostringstream bytes_buffer;
  bytes_buffer << in.rdbuf();
  std::string bytes = std::move(bytes_buffer).str();
  if (in.bad()) die(path.string() + ": read failed");
  return bytes;
}

// Writes through a temporary file and a rename, and only when the text changed, so that an
// unchanged output does not rebuild what depends on it.
inline void write_if_changed(const std::filesystem::path& path, const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == text) return;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) die(temporary.string() + ": cannot be written");
  }
  fs::rename(temporary, path, ec);
  if (ec) die(path.string() + ": " + ec.message());
}

}  // namespace kestro::tools
