/*
 * Moves the window by at most one step per answer, within fixed bounds.
 */
#include "sync/nodes/listing_window.h"

#include <algorithm>

namespace kestro::sync {

// A widest below initial is raised to initial, so with 4 and 2 the window stays at 4.
ListingWindow::ListingWindow(std::size_t initial, std::size_t widest)
    : size_(initial), initial_(initial), widest_(std::max(initial, widest)) {}

void ListingWindow::answered(std::chrono::nanoseconds waited, bool writer_keeps_up) {
  if (waited <= kLinkWait) {
    slow_in_a_row_ = 0;
    if (size_ > initial_) --size_;
    return;
  }
  // Counting goes on while the writer lags, so widening can resume at the next slow answer.
  ++slow_in_a_row_;
  if (slow_in_a_row_ >= kSlowAnswers && writer_keeps_up && size_ < widest_) ++size_;
}

}  // namespace kestro::sync
