#include "core/redaction/core_summary.h"

#include "core/redaction/peer_addresses.h"
#include "core/redaction/private_value.h"
#include "core/redaction/internal/text.h"
#include "core/redaction/redact.h"

namespace brindlex::desktopclient {
namespace {

constexpr std::string_view kContext = "Desktop native operation";

struct PrivateTexts {
  bool found = false;
  bool network = false;
  std::vector<std::string> values;  // in the order they are replaced
};

// Every privateValueError in the chain, depth first: a join of several peers'
// failures carries one per peer, and each one's texts must stay hidden.
void CollectPrivateTexts(const Error& err, PrivateTexts& out) {
  if (!err) return;
  if (const auto* node = dynamic_cast<const privateValueError*>(err.node())) {
    out.found = true;
    out.network = out.network || node->network();
    out.values.insert(out.values.end(), node->values().begin(), node->values().end());
    out.values.push_back(node->value());
  }
  for (const Error& cause : err.causes()) CollectPrivateTexts(cause, out);
}

}  // namespace

std::string ErrorSummary(const Error& err) {
  if (!err) return {};
  PrivateTexts private_texts;
  CollectPrivateTexts(err, private_texts);
  if (!private_texts.found) return redaction::ErrorSummary(err, kContext);
  if (!private_texts.network) return redaction::ErrorSummary(err, kContext, private_texts.values);
  std::string text = err.text();
  for (const std::string& value : private_texts.values) {
    redaction::internal::ReplaceAll(text, value, "[redacted]");
  }
  return redaction::ErrorTextSummary(redactPeerAddresses(text), kContext);
}

}  // namespace brindlex::desktopclient
