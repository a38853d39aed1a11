/*
 * Builds each shared sentinel once and redacts a wrapped failure only when its text is requested,
 * so the stored cause stays intact for identity tests.
 */
#include "core/selfupdate/update_errors.h"

#include "core/redaction/redact.h"

namespace brindlex::selfupdate {

namespace {

constexpr std::string_view kHiddenLocation = "[update-location]";

}  // namespace

const Error& ErrUnavailable() {
  // Allocated on the first call and never freed, so the reference stays valid even during static
  // destruction at exit.
  static const Error* const err = new Error(NewError("Desktop self-update is unavailable for this installation"));
  return *err;
}

const Error& ErrInstallationUpdating() {
  static const Error* const err = new Error(NewError("Desktop installation is updating"));
  return *err;
}

const Error& ErrAlreadyInstalled() {
  static const Error* const err = new Error(NewError("Desktop update is already installed"));
  return *err;
}

std::string sensitiveError::Text() const {
  std::string text = cause_.text();
  for (const std::string& value : values_) {
    if (value.empty()) continue;
    std::string replaced;
    size_t from = 0;
    // The search resumes after each match in the old text, so inserted markers are not rescanned
    // for the same value, though later values do see them.
    for (size_t at; (at = text.find(value, from)) != std::string::npos; from = at + value.size()) {
      replaced.append(text, from, at - from).append(kHiddenLocation);
    }
    replaced.append(text, from);
    text = std::move(replaced);
  }
  return redaction::ErrorTextSummary(text, "Desktop client update");
}

Error Private(const Error& err, std::vector<std::string> values) {
  if (!err) return {};
  return MakeError<sensitiveError>(err, std::move(values));
}

}  // namespace brindlex::selfupdate
