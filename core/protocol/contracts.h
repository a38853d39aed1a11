// The wire contracts the core shares with the front-end, the agent and the
// cloud service: thirty JSON documents compiled into the library, decoded and
// checked once when the library is loaded. A document that fails ends the
// process before any bridge call is answered, so a built core either always
// starts or never does. The core library's build runs the whole load once
// and records the digest of the documents that passed; when the library's
// documents have that digest, the load at start-up decodes only the values
// read afterwards, and any other documents get the whole load and its
// failure. Afterwards every value here is read-only: any thread may read it
// without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/protocol/address_prefix.h"

namespace brindlex::protocol {

// The ICE address-family phase contract, read by the peer-to-peer layer's
// phase readers and validators and by "p2p_capabilities".
struct p2pICEPhaseSchema {
  bool Enabled = false;
  std::string Attribute;    // SDP attribute name
  std::string RecordField;  // field of a phase signal record
  int64_t AttributeValueMaxBytes = 0;
  std::vector<std::string> Modes;
  std::vector<std::string> FallbackReasons;
  std::vector<std::string> Results;
  std::map<std::string, std::vector<std::string>> Operations;  // operation -> its fields
  std::vector<std::string> StageReasons;
  std::vector<std::string> SwitchResults;
};

// The loaded ICE-phase contract.
const p2pICEPhaseSchema& P2PICEPhaseSchema();

// The nine special-use address prefixes that are never public service
// addresses, in a fixed order (IPv4 first, then "2001:db8::/32").
std::span<const AddressPrefix> SpecialUsePrefixes();

// One contract document: its file name and its text.
struct ContractDocument {
  std::string_view name;
  std::string_view text;
};

inline constexpr size_t kContractDocumentCount = 30;

// The documents compiled into the library, in load order.
std::span<const ContractDocument> EmbeddedContractDocuments();

// A failed load step. Its text is the step's own message; document() names
// the document (its file name), or the fixed pattern or prefix list, that failed.
class ContractLoadError : public ErrorNode {
 public:
  ContractLoadError(std::string document, Error cause) : document_(std::move(document)), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.text(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& document() const { return document_; }

 private:
  std::string document_;
  Error cause_;
};

// Runs the whole load over documents (kContractDocumentCount of them, in
// load order): every decode, every check, every pattern and the prefix list,
// stopping at the first failure, which it returns as a ContractLoadError.
Error CheckContracts(std::span<const ContractDocument> documents);

// A digest of the documents' names and texts, in order (64-bit FNV-1a):
// what a build records once its own run of the whole load over its documents
// passed.
uint64_t DocumentsDigest(std::span<const ContractDocument> documents);

// The load as the library runs it: on a failure, writes
// "embedded contract <document>: <message>" to standard error and ends the
// process with exit status 1.
void LoadContractsOrExit(std::span<const ContractDocument> documents);

}  // namespace brindlex::protocol
