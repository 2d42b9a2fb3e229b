// An aim of a benchmark beside its measured figure. `report_aim` prints it at once and, when
// the environment names a file in KESTRO_BENCH_AIMS, appends it there as one tab-separated
// line, so that `./dev bench` can end a run of every benchmark with one table of every aim.
#pragma once

#include <string>

namespace kestro::bench {

struct Aim {
  std::string
      what;  // what was measured, with its size: "first mirror, 100,000 uniform nodes, 30 ms"
  std::string figure;    // the measured figure: "6.07 s (ratio 0.49)"
  std::string baseline;  // its baseline of the same run: "plain program, 16 in flight: 12.35 s"
  std::string aim;       // the aim: "ratio <= 1.5"
  bool reached = false;
};

void report_aim(const Aim& aim);

// printf-style text, for the figure and baseline fields.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestro::bench
