// Reading and writing the service bootstrap's JSON records from one key list
// per record (the visitors of self-update's records).
#pragma once

#include <string_view>

#include "core/base/json.h"
#include "core/selfupdate/internal/record_fields.h"

namespace brindlex::servicebootstrap::internal {

using selfupdate::internal::Omit;

template <typename T, typename F>
Error ReadRecord(const json::Value& v, std::string_view name, T& out, F fields) {
  json::ObjectReader r(v, name);
  selfupdate::internal::FieldReader reader(r);
  fields(reader, out);
  return r.Finish();
}

template <typename T, typename F>
void WriteRecord(json::Writer& w, const T& record, F fields) {
  selfupdate::internal::FieldWriter writer(w);
  w.BeginObject();
  fields(writer, record);
  w.EndObject();
}

// A record's key list as a callable for ReadRecord and WriteRecord.
#define BRINDLEX_SERVICE_FIELDS(list) [](auto& v, auto& r) { list(v, r); }

}  // namespace brindlex::servicebootstrap::internal
