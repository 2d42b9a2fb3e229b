/*
 * Reduces a node sync's outcome to one per-container flag in the container state.
 */
#include "sync/nodes/mirror_completeness.h"

namespace kestro::sync {

state::ContainerKey container_key(const ContainerKind& container) {
  return state::ContainerKey{
      container.is_workspace() ? state::ContainerKind::Workspace : state::ContainerKind::Share,
      container.id};
}

void note_mirror_completeness(const app::AppHandle& app, const ContainerKind& container,
                              const NodeSyncOutcome& outcome) {
  // A billing error rules the flag out even with an unfinished listing, so false means either
  // whole or blocked by billing.
  const bool incomplete = !outcome.listing_complete && !outcome.billing_error;
  app.state().container_state().set_mirror_incomplete(container_key(container), incomplete);
}

}  // namespace kestro::sync
