/*
 * Converts Policy and Status to and from JSON and builds the two fixed statuses that need no
 * manager. A single template per record names its keys; DecodeJson passes that list to ReadRecord
 * and WriteJson passes it to WriteRecord, so both directions share the same names and omission
 * rules.
 */
#include "core/servicebootstrap/bootstrap.h"

#include "core/servicebootstrap/internal/fields.h"

namespace brindlex::servicebootstrap {

namespace {

using internal::Omit;

// P is deduced, so one list serves the const Policy being written and the mutable one being read.
template <typename V, typename P>
void PolicyFields(V& v, P& p) {
  v("feed", p.feed, Omit::kEmpty);
  v("fallback_feed", p.fallback_feed, Omit::kEmpty);
  v("desktop_feed", p.desktop_feed, Omit::kEmpty);
  v("cloud_base_url", p.cloud_base_url, Omit::kEmpty);
  v("arch", p.arch, Omit::kEmpty);
  v("team", p.team, Omit::kEmpty);
  v("state_dir", p.state_dir, Omit::kEmpty);
  v("system_apps_dir", p.system_apps_dir, Omit::kEmpty);
  v("user_apps_dir", p.user_apps_dir, Omit::kEmpty);
  v("service_data_root", p.service_data_root, Omit::kEmpty);
}

template <typename V, typename S>
void StatusFields(V& v, S& s) {
  // No Omit flag here, so zeros stay visible: an idle status writes
  // {"phase":"idle","progress":0,"revision":0}.
  v("phase", s.phase);
  v("progress", s.progress);
  v("version", s.version, Omit::kEmpty);
  v("install_path", s.install_path, Omit::kEmpty);
  v("error_summary", s.error_summary, Omit::kEmpty);
  v("revision", s.revision);
}

// Progress and revision keep their zero defaults.
Status PhaseOnly(std::string phase) {
  Status status;
  status.phase = std::move(phase);
  return status;
}

}  // namespace

Status SkippedStatus() { return PhaseOnly("skipped"); }
Status IdleStatus() { return PhaseOnly("idle"); }

Error DecodeJson(const json::Value& v, Policy& out) {
  return internal::ReadRecord(v, "Policy", out, BRINDLEX_SERVICE_FIELDS(PolicyFields));
}
void WriteJson(json::Writer& w, const Policy& policy) {
  internal::WriteRecord(w, policy, BRINDLEX_SERVICE_FIELDS(PolicyFields));
}
Error DecodeJson(const json::Value& v, Status& out) {
  return internal::ReadRecord(v, "Status", out, BRINDLEX_SERVICE_FIELDS(StatusFields));
}
void WriteJson(json::Writer& w, const Status& status) {
  internal::WriteRecord(w, status, BRINDLEX_SERVICE_FIELDS(StatusFields));
}

}  // namespace brindlex::servicebootstrap
