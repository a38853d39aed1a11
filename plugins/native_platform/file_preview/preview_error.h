// The failure value of every preview operation: a kind whose text reaches the
// page, the system's error number when a system call failed, and a message
// kept for diagnosis only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex::file_preview {

// Kinds the preview makes itself; system failures take the kind of their
// error number (kind_for_errno).
inline constexpr std::string_view kInvalidInput = "invalid input parameter";
inline constexpr std::string_view kOtherError = "other error";
inline constexpr std::string_view kWriteZero = "write zero";

struct PreviewError {
  // One of the fixed kind texts; the page sees it in error_summary.
  std::string_view kind;
  // The errno of the system call that failed, Linux numbering; absent for
  // every failure the preview makes itself.
  std::optional<int> os_error;
  // Never sent to the page.
  std::string message;
};

template <typename T>
using PreviewResult = std::expected<T, PreviewError>;

// The kind text of a system error number, classified by symbolic name
// ("uncategorized error" for numbers without a kind of their own).
std::string_view kind_for_errno(int errno_value);

// A failed system call: the kind of errno_value, that number, and
// "<op> <path>: <strerror>" as the message.
PreviewError os_failure(int errno_value, std::string_view op, std::string_view path);

// Every broken name, digest, size or base64 rule.
PreviewError invalid();

// A failure the preview makes itself, of kind "other error".
PreviewError other_error(std::string message);

}  // namespace brindlex::file_preview
