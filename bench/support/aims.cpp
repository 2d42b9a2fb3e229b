/*
 * Turns measured figures into text and publishes each aim. `report_aim` writes a readable line to
 * standard output, then, if the environment names a file, a record starting with the program's
 * name. The file is opened for appending on each call, so several benchmark programs run in turn
 * can fill one table.
 */
#include "support/aims.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace kestro::bench {
namespace {

// A field of the record: tabs and line ends would split it.
std::string one_field(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  // The measuring pass uses up `args`, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string out;
  if (size > 0) {
    // The extra byte holds the null that vsnprintf writes: 5 characters resize to 6, then back to
    // 5. A negative size, an encoding error, gives an empty string.
    out.resize(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(out.data(), out.size(), pattern, again);
    out.resize(static_cast<std::size_t>(size));
  }
  va_end(again);
  return out;
}

void report_aim(const Aim& aim) {
  const char* verdict = aim.reached ? "reached" : "NOT reached";
  std::printf("aim %s: %s: %s; baseline %s; aim %s\n", verdict, aim.what.c_str(),
              aim.figure.c_str(), aim.baseline.empty() ? "-" : aim.baseline.c_str(),
              aim.aim.c_str());
  std::fflush(stdout);
  const char* file = std::getenv("KESTRO_BENCH_AIMS");
  if (file == nullptr || *file == '\0') return;
  std::ofstream out(file, std::ios::app);
  out << one_field(program_invocation_short_name) << '\t'
      << (aim.reached ? "reached" : "NOT reached") << '\t' << one_field(aim.what) << '\t'
      << one_field(aim.figure) << '\t' << one_field(aim.baseline.empty() ? "-" : aim.baseline)
      << '\t' << one_field(aim.aim) << '\n';
}

}  // namespace kestro::bench
