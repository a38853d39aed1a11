// The summary of the core's own failures, used for every error_summary the
// core hands out (bridge replies, stream events, peer events and records).
#pragma once

#include <string>

#include "core/base/error.h"

namespace brindlex::desktopclient {

// The empty text for success; else the redacted summary with the context
// "Desktop native operation", hiding the private texts of every
// privateValueError in the failure's chain, and network addresses too when
// one of them says so. Pure; safe on any thread.
std::string ErrorSummary(const Error& err);

}  // namespace brindlex::desktopclient
