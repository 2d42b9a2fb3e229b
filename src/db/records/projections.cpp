/*
 * Turns rows of one to three columns into small values: each decoder makes its own reader over the
 * row, fills the fields by position and passes on a failed read.
 */
#include "db/records/projections.h"

#include "db/records/row_reader.h"

namespace kestro::db {

Result<TextPairRow> decode_text_pair_row(const Row& row) {
  RowReader reader(row);
  TextPairRow p;
  KESTRO_TRY(reader.read(p.first, p.second));
  return p;
}

Result<TextAndOptionalTextRow> decode_text_and_optional_text_row(const Row& row) {
  RowReader reader(row);
  TextAndOptionalTextRow p;
  KESTRO_TRY(reader.read(p.first, p.second));
  return p;
}

Result<std::string> decode_text_row(const Row& row) {
  RowReader reader(row);
  std::string text;
  KESTRO_TRY(reader.read(text));
  return text;
}

// Both counts are 32-bit integers, so a select that swapped them would still decode, with the
// values exchanged.
Result<UploadProgressRow> decode_upload_progress_row(const Row& row) {
  RowReader reader(row);
  UploadProgressRow p;
  KESTRO_TRY(reader.read(p.state_json, p.total_chunks, p.next_chunk_order));
  return p;
}

}  // namespace kestro::db
