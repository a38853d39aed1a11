// Admission of one submitted log record: the bytes of a JSON object become
// the structured record the log handler writes and the same record as one
// sorted JSON line for the emergency output, or a failure that tells the
// submitter why the record was refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/logging/record.h"

namespace brindlex::desktopclient {

// Bounds of a submitted record and of its encoded line (newline included).
inline constexpr size_t kMaxLogRecordBytes = 65536;
inline constexpr size_t kMaxEncodedLogRecordBytes = 65536;

struct logRecord {
  logging::Record record;
  // The cleaned record as compact JSON, members of every object in
  // ascending byte order, <, > and & escaped, then one newline.
  std::string encoded;
};

// Checks the ten required members and their vocabularies, the optional
// transport and error_summary, the byte and nesting limits and the payload
// keys that may never be logged; redacts every error_summary. Keeps no
// state, so any number of threads may call it at once.
Result<logRecord> decodeLogRecord(std::string_view bytes);

// Whether key, lower-cased, is one of the payload keys no record may carry.
bool forbiddenLogKey(std::string_view key);

}  // namespace brindlex::desktopclient
