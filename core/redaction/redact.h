// The general redaction rules: every failure text that leaves the core goes
// through ErrorTextSummary (or ErrorSummary) first, so that no credential,
// cookie, token, URL secret, query value, user content field or personal path
// reaches a reply or a log.
//
// All functions are pure and may run on any thread at once; the patterns they
// use are compiled once, on first use, and checked when the library loads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace brindlex::redaction {

// text with every non-empty exact value (in the order given), every
// authorization/cookie value, bearer token, URL password, secret-, token- and
// content-like field value and query value replaced by "[redacted]", and paths
// under the personal and system roots cut to "[path]/<last element>".
// Bytes that are not valid UTF-8 come back as U+FFFD.
std::string RedactText(std::string_view text, const std::vector<std::string>& exact_values = {});

// Control characters to spaces, runs of white space to one space, white space
// trimmed from both ends.
std::string normalizeDiagnosticText(std::string_view text);

// False when the text, once lower-cased and rid of "[redacted]" and of
// " :;,.-_[]()" at its ends, is empty, "unknown" or "unclassified_error".
bool informativeDiagnosticText(std::string_view text);

// The one-line summary of a failure text: redacted, normalised, prefixed with
// "<context>: " unless it already holds the context (in any letter case), at
// most 1024 code points (longer ones end in "…[truncated]"); the empty text
// when nothing informative remains.
std::string ErrorTextSummary(std::string_view text, std::string_view context,
                             const std::vector<std::string>& exact_values = {});

// The empty text for success, else ErrorTextSummary of the failure's text.
std::string ErrorSummary(const Error& err, std::string_view context,
                         const std::vector<std::string>& exact_values = {});

// The digest of the pattern texts, which the build step that compiled them
// records in the core library.
uint64_t PatternsDigest();

// Compiles the patterns now; a pattern that does not compile ends the process
// with its message on standard error.
void CompilePatternsOrExit();

// Runs while the library loads: compiles the patterns now unless the library
// records that the build compiled these very pattern texts.
void CheckPatternsAtLoad();

}  // namespace brindlex::redaction
