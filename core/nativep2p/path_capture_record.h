// The opt-in record of one connection attempt: events and counted checks in
// memory while the attempt runs, sealed once and published as a JSON document
// plus a manifest carrying the document's SHA-256, in a private directory
// named by BRINDLEX_P2P_PATH_CAPTURE.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/ice/candidate.h"
#include "core/ice/path_event.h"
#include "core/nativep2p/acceptance_policy.h"
#include "core/nativep2p/path_capture.h"
#include "core/nativep2p/phase_session.h"
#include "core/protocol/p2p_records.h"

namespace brindlex::nativep2p {

struct SuccessfulPath;

// Stored events plus check keys a capture holds at most.
inline constexpr size_t kMaxCaptureRecords = 32768;
// Publications running at once, process-wide.
inline constexpr int kMaxCapturePublications = 8;

struct PathCaptureResult {
  std::string Status;  // "sealed", "overflow", "write_failed", "writer_busy", "invalid_configuration"
  uint64_t EventCount = 0;
  uint64_t CheckCount = 0;
  uint64_t Dropped = 0;
  // ("completed", "success"), ("completed", "partial") or ("failed", "failure").
  std::pair<std::string, std::string> PhaseOutcome() const;
};
using PathCaptureReport = std::function<void(const PathCaptureResult&)>;

// One event record. Members other than seq, ns and kind are left out when
// empty or zero; the setters skip such values.
class PathDetail {
 public:
  explicit PathDetail(std::string kind = {}) : kind_(std::move(kind)) {}
  PathDetail& Text(std::string_view key, std::string_view value);
  PathDetail& Int(std::string_view key, int64_t value);
  PathDetail& Uint(std::string_view key, uint64_t value);
  PathDetail& Bool(std::string_view key, bool value);
  PathDetail& Texts(std::string_view key, const std::vector<std::string>& values);
  // A pre-encoded JSON object (candidate, phase fact, acceptance record).
  PathDetail& Object(std::string_view key, std::string json);
  const std::string& kind() const { return kind_; }
  void setKind(std::string kind) { kind_ = std::move(kind); }
  int64_t ns() const { return ns_; }
  void setNs(int64_t ns) { ns_ = ns; }
  uint64_t seq() const { return seq_; }
  void setSeq(uint64_t seq) { seq_ = seq; }
  // The member's encoded value, or empty when absent.
  std::string member(std::string_view key) const;
  void write(std::string& out) const;

 private:
  PathDetail& put(std::string_view key, std::string json);
  std::string kind_;
  uint64_t seq_ = 0;
  int64_t ns_ = 0;
  std::map<int, std::string> members_;  // by position in the record's key order
};

class PathCaptureRecord;

// The facts of one piece of phase evidence: the "ice_phase" member of an
// event, every key left out when empty.
struct PathICEPhaseFact {
  std::string offer_id;
  std::string parent_offer_id;
  std::string authorization_ref;
  std::optional<bool> peer_support;
  bool enabled = false;
  std::optional<protocol::P2PICEPhaseDescription> description;
  std::string reason;
  std::string result;
  int phase_family = 0;
  std::string heartbeat_sequence;
  std::string path_revision;
  uint64_t path_generation = 0;
  int path_family = 0;
  std::string path_interface_ref;
  std::string path_transport;
  std::string path_service_ref;
  std::optional<ice::PhaseWork> work;

  std::string json() const;
};

// The phase evidence of one offer of a captured attempt. Its state is
// guarded by the capture's lock; it records nothing once the capture is
// sealed or gone, or after it recorded "retired".
class PathICEPhaseCapture final : public ICEPhaseCapture {
 public:
  void bind(const std::shared_ptr<ice::PhaseControl>& control) override;
  void record(std::string_view kind, const PhaseFact& fact) override;
  // The evidence of a renewed offer, with this offer's attempt as parent.
  std::shared_ptr<PathICEPhaseCapture> Renewal(std::string_view offer, std::optional<bool> peer_support);

  const std::string& offer() const { return offer_; }

 private:
  friend class PathCaptureRecord;
  // With the capture's lock held; true when the record was stored.
  bool appendLocked(PathCaptureRecord& path, std::string_view kind, PathICEPhaseFact fact);

  std::weak_ptr<PathCaptureRecord> path_;
  std::string offer_;
  std::string parent_;
  std::string authorization_;
  bool enabled_ = false;
  std::shared_ptr<ice::PhaseControl> control_;  // guarded by the capture's lock
  bool retired_ = false;                        // guarded by the capture's lock
  std::set<std::string> seen_;                  // guarded by the capture's lock
};

// An open timed operation of a capture.
class PathOperation final : public CaptureOperation {
 public:
  // Records the end once: completed, failed, cancelled or timed out.
  void end(const Error& err, int64_t count) override;
  uint64_t id() const override { return id_; }
  const Context& context() const override { return ctx_; }
  void coalesced(bool flag) override;
  void shared(uint64_t work, int64_t waiters, bool coalesced) override;
  void reused() override;
  // Sets "socket" to the socket's number.
  void socket(const std::any& socket) override;

 private:
  friend class PathCaptureRecord;
  std::weak_ptr<PathCaptureRecord> capture_;
  Context ctx_;  // the context begun in, carrying this operation's identifier
  Context owner_;
  int64_t startNS_ = 0;
  uint64_t id_ = 0;
  PathDetail detail_;
  std::vector<std::string> secrets_;
  std::once_flag once_;
};

class PathCaptureRecord final : public PathCapture, public std::enable_shared_from_this<PathCaptureRecord> {
 public:
  // Use BeginPathCapture.
  PathCaptureRecord(std::shared_ptr<const int> root, std::string side, std::string attempt, std::string trace,
                    PathCaptureReport report);
  ~PathCaptureRecord() override;

  // The network's events ("kind" and string members) become event records:
  // numbers and lists in their typed members, addresses as numeric endpoints
  // only, an "error" as its redacted summary with outcome "failure".
  void Record(std::string_view kind, CaptureFields fields) override;
  // The network's timed operations, their fields read as Record reads them.
  std::shared_ptr<CaptureOperation> BeginOperation(const Context& ctx, const Context& owner, std::string_view kind,
                                                   CaptureFields fields, std::vector<std::string> secrets) override;
  void event(PathDetail detail);
  void Mark(std::string_view kind) { event(PathDetail(std::string(kind))); }
  void preparationVersion() override;

  // Counts one connectivity check under its key.
  void check(const std::string& local, const std::string& remote, const std::string& peer, const std::string& kind,
             bool nomination);

  // A timed operation begun in ctx: its parent is the operation ctx
  // carries, its ICE generation that of the phase control ctx carries.
  // Without a capture or once sealed, none.
  std::shared_ptr<PathOperation> beginOperation(const Context& ctx, const Context& owner, std::string kind,
                                                std::vector<std::string> secrets, PathDetail detail = PathDetail());

  void RecordAcceptanceConfiguration(std::string_view condition, std::string_view request_id,
                                     std::string_view generation, const std::vector<protocol::P2PICEServer>& offered,
                                     const std::vector<protocol::P2PICEServer>& accepted,
                                     const std::optional<std::string>& transport_policy, const Error& err);
  bool acceptanceEvidence();

  // Signalled candidates and descriptions (remote side).
  void SignalCandidate(std::string_view kind, std::string_view line);
  void SignalDescription(std::string_view kind, std::string_view sdp);

  // The agent's path events on network, server URLs in their offered form.
  void ObserveICE(const Network& network, const ice::PathEvent& event) override;
  // One ICE path event: TURN-over-TLS operations, counted checks, or an
  // event record. service maps an event's server URL to the offered one.
  void observeICE(const ice::PathEvent& event, const std::function<std::string(std::string_view)>& service,
                  const Context& owner);
  // Sockets: numbered once, remembered while the table has room.
  uint64_t socketOpened(std::string_view network, const std::any& socket, std::string_view local,
                        std::string_view remote) override;
  void socketPath(std::string_view kind, const std::any& socket, int interface, std::string_view address) override;
  void socketAlias(const std::any& socket, const std::any& other) override;
  uint64_t socketReference(const std::any& socket) override;

  // Phase evidence of an offer: none (after an "ice_phase_incomplete"
  // record) when the identity is not valid or the offer already has its
  // evidence, or once sealed. The authorization is kept only as a digest.
  std::shared_ptr<PathICEPhaseCapture> ObserveICEPhase(std::string_view authorization, std::string_view offer,
                                                       std::string_view parent, std::optional<bool> peer_support,
                                                       bool enabled);

  // A heartbeat's path confirmation, with the successful path when known:
  // evidence of the first phase whose bound control runs its generation.
  void ObserveICEHeartbeat(const protocol::P2PPathConfirmation& confirmation, const SuccessfulPath* path);

  // Ends recording; the document is published on a task of its own (a
  // shared capture publishes at once). Later calls do nothing.
  void Seal(std::string_view terminal) override;
  // A capture for shared network work, written under "shared".
  std::shared_ptr<PathCaptureRecord> sharedCapture(uint64_t index, std::function<void(const Error&)> report_error);
  std::shared_ptr<PathCapture> sharedWork(uint64_t index, std::function<void(const Error&)> report_error) override {
    return sharedCapture(index, std::move(report_error));
  }

  const std::string& attempt() const { return attempt_; }
  // Nanoseconds since the capture began.
  int64_t sinceStart() const;

 private:
  // Record's reading of the network's event fields.
  PathDetail fieldsDetail(std::string_view kind, const CaptureFields& fields);
  friend class PathOperation;
  friend class PathICEPhaseCapture;
  std::shared_ptr<PathICEPhaseCapture> observeICEPhaseLocked(const std::string& authorization_ref,
                                                             std::string_view offer, std::string_view parent,
                                                             std::optional<bool> peer_support, bool enabled);
  struct CheckKey {
    std::string local, remote, peer, kind;
    bool nomination = false;
    bool afterOpen = false;
    auto tie() const { return std::tie(local, remote, peer, kind, nomination, afterOpen); }
    bool operator<(const CheckKey& o) const { return tie() < o.tie(); }
  };
  struct CheckCount {
    uint64_t count = 0;
    int64_t first = 0;
    int64_t last = 0;
  };
  struct Document {
    std::string text;
    uint64_t events = 0, checks = 0, dropped = 0;
  };

  uint64_t socketLocked(const std::any& socket, bool add);
  std::string candidateRefLocked(const std::shared_ptr<ice::Candidate>& candidate);
  std::string candidateLocked(const std::shared_ptr<ice::Candidate>& candidate);

  // With mu_ held: stores the event unless sealed or full; true when stored.
  bool appendLocked(PathDetail detail);
  void endOperation(PathOperation& op, const Error& err, int64_t count);
  Document buildLocked(std::string_view terminal, int64_t terminal_ns);
  PathCaptureResult publish(const Document& doc, Error* failure);

  const std::shared_ptr<const int> root_;  // the capture root's descriptor
  const std::string side_;
  const std::string attempt_;
  const std::string trace_;
  const PathCaptureReport report_;
  const std::chrono::system_clock::time_point startWall_;
  const std::chrono::steady_clock::time_point start_;
  bool sharedCapture_ = false;
  std::function<void(const Error&)> reportSharedError_;

  std::mutex mu_;
  bool sealed_ = false;
  bool opened_ = false;
  bool phaseEvidence_ = false;
  bool acceptanceEvidence_ = false;
  bool preparationEvidence_ = false;
  uint64_t next_ = 0;
  uint64_t dropped_ = 0;
  std::vector<PathDetail> events_;
  std::map<CheckKey, CheckCount> checks_;
  uint64_t nextOperation_ = 0;
  std::map<uint64_t, std::shared_ptr<PathOperation>> operations_;
  std::map<const void*, uint64_t> sockets_;
  uint64_t nextSock_ = 0;
  std::map<const void*, std::string> candidateRefs_;
  std::map<const void*, std::shared_ptr<PathOperation>> tlsOperations_;
  std::vector<std::shared_ptr<PathICEPhaseCapture>> icePhases_;
};

// "ip:port" for a literal address (IPv4-mapped ones as IPv4, a zone of 1 to
// 32 name characters kept), else empty.
std::string numericEndpoint(std::string_view address, int64_t port);
// The candidate's capture record (JSON) and its reference.
std::pair<std::string, std::string> candidateRecord(const ice::Candidate& candidate);

// Whether BRINDLEX_P2P_PATH_CAPTURE is set and not empty.
bool PathCaptureRequested();
// The variable's directory when it is absolute and names, without following
// a link, a directory of mode 0700 owned by this user; else empty.
std::string ownedPathCaptureRoot();

// A new capture, or none: silently without the variable; otherwise with
// "invalid_configuration" reported once when the root, the attempt (a UUID)
// or the side ("desktop", "agent") is unusable. A trace that is neither 32
// hex digits nor a UUID is dropped.
std::shared_ptr<PathCaptureRecord> BeginPathCapture(std::string_view side, std::string_view attempt,
                                                    std::string_view trace, PathCaptureReport report);

// Waits up to limit for the publication tasks that Seal started to finish
// and joins their threads; true when none is left running. The process's
// exit drains them too, for a few seconds at most.
bool DrainPathPublications(std::chrono::nanoseconds limit);

// Test seam: runs before each publication writes its files.
void setPathPublicationHookForTesting(std::function<void()> hook);

}  // namespace brindlex::nativep2p
