/*
 * Carries page calls to the core and to the document state. dispatch_bridge_command finds the body
 * for a name and starts it as a runtime task; the body decodes its arguments, in most commands
 * checks the document epoch, and builds the core's command as JSON text. run_bridge_call then
 * makes the core call on the blocking pool and hands the outcome to the body's callback, which
 * answers the page. Polls and peer calls check the epoch again at that point, because the page may
 * have loaded a new document in the meantime.
 */
#include "plugins/native_platform/plugin/page_commands.h"

#include <map>
#include <optional>
#include <utility>

#include "plugins/native_platform/plugin/error_object.h"

namespace brindlex::native_platform {

namespace {

using Kind = PageReply::Kind;

// The value must already be JSON text. "null" or the digits of a number can pass as they are, but
// a plain string would have to go through quoted first.
void resolve(const ReplyFn& reply, std::string value) { reply(PageReply{Kind::kResolve, std::move(value)}); }
void reject(const ReplyFn& reply, std::string error) { reply(PageReply{Kind::kReject, std::move(error)}); }

// Reads one argument; a failure rejects the call with the framework's
// argument error and answers false.
template <typename T>
bool get_page_arg(const framework::Args& args, std::string_view key, T& out, const ReplyFn& reply) {
  // The failure is answered here, so a caller that gets false must return without replying again.
  // Callers chain these reads with ||, which stops at the first bad argument and so sends a single
  // error.
  Result<T> value = args.Get<T>(key);
  if (!value) {
    reply(PageReply{Kind::kRejectText, value.error().text()});
    return false;
  }
  out = std::move(*value);
  return true;
}

// The `records` argument: a JSON array of any values.
bool get_records(const framework::Args& args, const json::Value*& out, const ReplyFn& reply) {
  // On success out points into args and must not outlive them; desktop_logs copies the raw text
  // into its command before the call leaves the task.
  const json::Value* records = args.root().Find("records");
  std::string detail;
  if (records == nullptr) {
    detail = "missing required key";
  } else if (records->kind() != json::Kind::kArray) {
    // For `"records":{}` this gives "invalid type: object, expected a sequence".
    detail = "invalid type: " + std::string(json::KindName(records->kind())) + ", expected a sequence";
  } else {
    out = records;
    return true;
  }
  // Has the same form as the framework's own argument errors, so the page can't tell which side
  // checked the argument.
  reply(PageReply{Kind::kRejectText, "invalid args `records` for command `" + args.command() + "`: " + detail});
  return false;
}

// Rejects with the document check's error object and answers false.
bool require_page_document(const PageContext& context, uint64_t epoch, const ReplyFn& reply) {
  if (std::optional<std::string> stale = context.documents->require_document(epoch)) {
    reject(reply, std::move(*stale));
    return false;
  }
  return true;
}

// A JSON object from members given as name and JSON text, written in
// ascending byte order of the names.
std::string object_text(const std::map<std::string, std::string>& members) {
  // The map sets the order, not the caller's list: http_request gives document_epoch, operation,
  // request. Raw writes the values unescaped, so each one must be complete JSON text already.
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : members) w.Key(name).Raw(value);
  w.EndObject();
  return w.Take();
}

std::string quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// A command whose core answer is checked against the document again: a
// document that moved on while the core worked turns the answer stale.
void after_document_check(const PageContext& context, uint64_t epoch, BridgeOutcome outcome,
                          const std::function<std::string(std::string)>& shape, const ReplyFn& reply) {
  // A core failure goes to the page as it is, without a look at the document, so the page sees the
  // core's own error even if it has moved on.
  if (!outcome) {
    reject(reply, std::move(outcome.error()));
    return;
  }
  // Three results are possible: an error of the document state itself, false for an epoch that is
  // no longer current, and true. shape runs just for true.
  std::expected<bool, std::string> current = context.documents->current_document(epoch);
  if (!current) {
    reject(reply, std::move(current.error()));
  } else if (!*current) {
    reject(reply, superseded_error());
  } else {
    resolve(reply, shape(std::move(*outcome)));
  }
}

// The poll's event with `request_id` set; JSON null becomes an object that
// holds only `request_id`.
std::string with_request_id(const std::string& event, std::string_view request_id) {
  std::map<std::string, std::string> members;
  // Text that does not parse is treated like null. Members keep their raw JSON text, so numbers
  // and nested values are not reformatted. With the id r1, {"status":200,"request_id":"other"}
  // becomes {"request_id":"r1","status":200}.
  Result<json::Document> doc = json::Document::Parse(event);
  if (doc && doc->root().kind() == json::Kind::kObject) {
    for (const json::Member& m : doc->root().members()) members[m.name] = std::string(m.value.raw());
  }
  // Set after the copy, so the id the page asked with replaces one that the event carries.
  members["request_id"] = quoted(request_id);
  return object_text(members);
}

// The error object as compact JSON with its keys in ascending order.
std::string sorted_json(const std::string& text) {
  Result<json::Document> doc = json::Document::Parse(text);
  // Text that is not JSON comes back unchanged, so the emergency line still shows what was
  // reported.
  if (!doc) return text;
  json::Writer w;
  json::WriteSorted(w, doc->root());
  return w.Take();
}

// The epoch sits inside the envelope here, not beside it as in the other commands. On success the
// core's result is dropped and the page gets null.
void http_request(const PageContext& context, const framework::Args& args, const ReplyFn& reply) {
  HttpEnvelope envelope;
  if (!get_page_arg(args, "envelope", envelope, reply)) return;
  if (!require_page_document(context, envelope.document_epoch, reply)) return;
  // envelope.request is raw JSON text and goes in unread, so even repeated keys inside it reach
  // the core as the page wrote them.
  std::string command = object_text({{"document_epoch", std::to_string(envelope.document_epoch)},
                                     {"operation", quoted("http_request")},
                                     {"request", envelope.request}});
  run_bridge_call(context, std::move(command), [reply](BridgeOutcome outcome) {
    if (outcome) {
      resolve(reply, "null");
    } else {
      reject(reply, std::move(outcome.error()));
    }
  });
}

// The check before the call keeps a stale poll away from the core; the one after it keeps an event
// fetched during a reload from being answered under the old epoch.
void desktop_http_poll(const PageContext& context, const framework::Args& args, const ReplyFn& reply) {
  std::string request_id;
  uint64_t epoch = 0;
  if (!get_page_arg(args, "request_id", request_id, reply) || !get_page_arg(args, "document_epoch", epoch, reply))
    return;
  if (!require_page_document(context, epoch, reply)) return;
  std::string command = object_text({{"document_epoch", std::to_string(epoch)},
                                     {"operation", quoted("http_poll")},
                                     {"request_id", quoted(request_id)}});
  // The callback runs after this function has returned, so context, id and reply are captured by
  // value; the objects behind the context's pointers must still be alive then.
  run_bridge_call(context, std::move(command), [context, epoch, request_id, reply](BridgeOutcome outcome) {
    // The inner lambda may hold request_id by reference because after_document_check calls it
    // before returning.
    after_document_check(
        context, epoch, std::move(outcome),
        [&request_id](std::string event) { return with_request_id(event, request_id); }, reply);
  });
}

void http_cancel(const PageContext& context, const framework::Args& args, const ReplyFn& reply) {
  std::string request_id;
  uint64_t epoch = 0;
  if (!get_page_arg(args, "request_id", request_id, reply) || !get_page_arg(args, "document_epoch", epoch, reply))
    return;
  // No check here: the core refuses a stale epoch itself.
  std::string command = object_text({{"document_epoch", std::to_string(epoch)},
                                     {"operation", quoted("http_cancel")},
                                     {"request_id", quoted(request_id)}});
  run_bridge_call(context, std::move(command), [reply](BridgeOutcome outcome) {
    if (outcome) {
      resolve(reply, "null");
    } else {
      reject(reply, std::move(outcome.error()));
    }
  });
}

// There is no second epoch check: once the core has acted, the page gets the core's outcome even
// if the document changed during the call.
void clear_refresh_credential(const PageContext& context, const framework::Args& args, const ReplyFn& reply) {
  std::string environment;
  uint64_t generation = 0;
  uint64_t epoch = 0;
  if (!get_page_arg(args, "environment", environment, reply) || !get_page_arg(args, "generation", generation, reply) ||
      !get_page_arg(args, "document_epoch", epoch, reply)) {
    return;
  }
  if (!require_page_document(context, epoch, reply)) return;
  std::string command = object_text({{"document_epoch", std::to_string(epoch)},
                                     {"environment", quoted(environment)},
                                     {"generation", std::to_string(generation)},
                                     {"operation", quoted("clear_refresh_credential")}});
  run_bridge_call(context, std::move(command), [reply](BridgeOutcome outcome) {
    if (outcome) {
      resolve(reply, std::move(*outcome));
    } else {
      reject(reply, std::move(outcome.error()));
    }
  });
}

void desktop_peer(const PageContext& context, const framework::Args& args, const ReplyFn& reply) {
  // Decoded just so that a missing envelope is rejected with the framework's error. The code below
  // reads the envelope from the argument root and relies on this: Find cannot give null there any
  // more.
  framework::RawJson raw;
  uint64_t epoch = 0;
  if (!get_page_arg(args, "envelope", raw, reply) || !get_page_arg(args, "document_epoch", epoch, reply)) return;
  if (!require_page_document(context, epoch, reply)) return;
  // Only peer operations pass, so this command reaches no other part of the
  // core.
  const json::Value* envelope = args.root().Find("envelope");
  // An envelope that is not an object, such as ["p2p_poll"] or null, counts as one without an
  // operation and is refused below.
  const json::Value* operation = envelope->kind() == json::Kind::kObject ? envelope->Find("operation") : nullptr;
  // The prefix test is case-sensitive: `p2p_` alone passes, `p2p` and `P2P_poll` do not.
  if (operation == nullptr || operation->kind() != json::Kind::kString ||
      !operation->string_value().starts_with("p2p_")) {
    reject(reply, error_object("invalid native peer operation"));
    return;
  }
  std::map<std::string, std::string> members;
  for (const json::Member& m : envelope->members()) members[m.name] = std::string(m.value.raw());
  // Set after the copy, so the checked epoch wins over one inside the envelope: with 99 in the
  // envelope and 2 as the argument, the core gets 2.
  members["document_epoch"] = std::to_string(epoch);
  run_bridge_call(context, object_text(members), [context, epoch, reply](BridgeOutcome outcome) {
    after_document_check(context, epoch, std::move(outcome), [](std::string result) { return result; }, reply);
  });
}

// Gives the page the epoch that the other commands ask for. The wait can block until the core has
// begun the document, so it runs on the blocking pool and not in this task.
void desktop_document_epoch(const PageContext& context, const framework::Args& /*args*/, const ReplyFn& reply) {
  Documents* documents = context.documents;
  context.runtime->RunBlocking<std::expected<uint64_t, std::string>>(
      [documents] { return documents->wait_document_epoch(); },
      [reply](framework::TaskOutcome<std::expected<uint64_t, std::string>> outcome) {
        // There are two layers of failure. The outer one is a task that did not finish and comes
        // as plain text, so it is wrapped; the inner one is an error object already and goes out
        // whole.
        if (!outcome) {
          reject(reply, error_object(outcome.error()));
        } else if (!*outcome) {
          reject(reply, std::move(outcome->error()));
        } else {
          resolve(reply, std::to_string(**outcome));
        }
      });
}

void desktop_logs(const PageContext& context, const framework::Args& args, const ReplyFn& reply) {
  const json::Value* records = nullptr;
  uint64_t epoch = 0;
  bool emergency = false;
  if (!get_records(args, records, reply) || !get_page_arg(args, "document_epoch", epoch, reply) ||
      !get_page_arg(args, "emergency", emergency, reply)) {
    return;
  }
  if (!require_page_document(context, epoch, reply)) return;
  // Comes after the document check, so a stale page hears about its epoch first. 32 records pass,
  // 33 do not, and an empty batch is forwarded.
  if (records->items().size() > kMaxLogBatchRecords) {
    reject(reply, error_object("Desktop log batch exceeds record limit"));
    return;
  }
  std::string command = object_text({{"document_epoch", std::to_string(epoch)},
                                     {"emergency", emergency ? "true" : "false"},
                                     {"operation", quoted("log_records")},
                                     {"records", std::string(records->raw())}});
  BridgeClient* bridge = context.bridge;
  run_bridge_call(context, std::move(command), [bridge, reply](BridgeOutcome outcome) {
    if (outcome) {
      resolve(reply, std::move(*outcome));
      return;
    }
    // The page's own log pipeline is what failed: the line goes where the
    // page cannot lose it.
    bridge->emergency("Desktop log bridge failed: " + sorted_json(outcome.error()));
    // Must stay after the emergency line: the move may empty the error text that sorted_json reads
    // there.
    reject(reply, std::move(outcome.error()));
  });
}

void desktop_logs_attached(const PageContext& context, const framework::Args& args, const ReplyFn& reply) {
  uint64_t epoch = 0;
  if (!get_page_arg(args, "document_epoch", epoch, reply)) return;
  if (!require_page_document(context, epoch, reply)) return;
  // attach_logs gets the epoch too and can still refuse it, since the document may change after
  // the check above. Attaching the same epoch twice succeeds.
  if (std::optional<std::string> err = context.documents->attach_logs(epoch)) {
    reject(reply, std::move(*err));
    return;
  }
  resolve(reply, "null");
}

void desktop_logs_sealed(const PageContext& context, const framework::Args& args, const ReplyFn& reply) {
  uint64_t epoch = 0;
  framework::RawJson status;
  // Both a missing `error_summary` and an explicit null leave this empty, and the core then gets
  // `source_error_summary` as null.
  std::optional<std::string> source_error;
  if (!get_page_arg(args, "document_epoch", epoch, reply) || !get_page_arg(args, "status", status, reply) ||
      !get_page_arg(args, "error_summary", source_error, reply)) {
    return;
  }
  if (!require_page_document(context, epoch, reply)) return;
  std::string command = object_text({{"document_epoch", std::to_string(epoch)},
                                     {"frontend", status.text},
                                     {"operation", quoted("frontend_log_status")},
                                     {"source_error_summary", source_error ? quoted(*source_error) : "null"}});
  Documents* documents = context.documents;
  run_bridge_call(context, std::move(command), [documents, epoch, reply](BridgeOutcome outcome) {
    // A failed status call does not fail the page: it becomes the seal that
    // the exit drain reports.
    std::optional<std::string> seal_error;
    // Left empty, this is a clean seal. Otherwise it holds the core's error object, which
    // require_log_seal gives back later.
    if (!outcome) seal_error = std::move(outcome.error());
    // The epoch goes along because the document may have been replaced during the call; a late
    // seal must not count for the new document.
    if (std::optional<std::string> err = documents->seal_logs(epoch, std::move(seal_error))) {
      reject(reply, std::move(*err));
      return;
    }
    resolve(reply, "null");
  });
}

using Body = void (*)(const PageContext&, const framework::Args&, const ReplyFn&);

// Names match exactly, including case. The table is built once and then just read, so concurrent
// lookups need no lock; its keys view string literals, which outlive it.
Body find_body(std::string_view command) {
  static const std::map<std::string_view, Body, std::less<>> kBodies = {
      {"http_request", http_request},
      {"desktop_http_poll", desktop_http_poll},
      {"http_cancel", http_cancel},
      {"clear_refresh_credential", clear_refresh_credential},
      {"desktop_peer", desktop_peer},
      {"desktop_document_epoch", desktop_document_epoch},
      {"desktop_logs", desktop_logs},
      {"desktop_logs_attached", desktop_logs_attached},
      {"desktop_logs_sealed", desktop_logs_sealed},
  };
  auto it = kBodies.find(command);
  return it == kBodies.end() ? nullptr : it->second;
}

}  // namespace

// Reads the object form and ignores unknown keys. `request` is looked up first, so an envelope
// without either field is told about `request`.
Error DecodeJson(const json::Value& v, HttpEnvelope& out) {
  if (v.kind() != json::Kind::kObject) {
    return NewError("invalid type: " + std::string(json::KindName(v.kind())) + ", expected struct HttpEnvelope");
  }
  // A `request` of null counts as present and is kept as the text null; just an absent key fails.
  const json::Value* request = v.Find("request");
  if (request == nullptr) return NewError("missing field `request`");
  const json::Value* epoch = v.Find("document_epoch");
  if (epoch == nullptr) return NewError("missing field `document_epoch`");
  // Null is not an epoch, although the general rule reads it as zero.
  if (epoch->kind() != json::Kind::kNumber) {
    return NewError("invalid type: " + std::string(json::KindName(epoch->kind())) + ", expected u64");
  }
  // -1 and 1.5 pass the kind test as numbers and are refused here.
  if (Error err = json::Decode(*epoch, out.document_epoch, "document_epoch")) return err;
  out.request = std::string(request->raw());
  return {};
}

void run_bridge_call(const PageContext& context, std::string command, std::function<void(BridgeOutcome)> done) {
  BridgeClient* bridge = context.bridge;
  // Returns without waiting for the core. The command is moved into the work and done into the
  // completion, since the caller's frame may be gone when they run.
  context.runtime->RunBlocking<BridgeOutcome>(
      [bridge, command = std::move(command)] { return bridge->call(command); },
      [done = std::move(done)](framework::TaskOutcome<BridgeOutcome> outcome) {
        if (!outcome) {
          // Wraps the task's plain failure text, so done gets an error object in either case. An
          // error from the core is inside *outcome and is not wrapped again.
          done(std::unexpected(error_object(outcome.error())));
          return;
        }
        done(std::move(*outcome));
      });
}

bool dispatch_bridge_command(const PageContext& context, std::string_view command, const framework::Args& args,
                             ReplyFn reply) {
  Body body = find_body(command);
  // Decided before anything is spawned, so reply stays uncalled and the caller may still answer
  // the name in another way.
  if (body == nullptr) return false;
  // The task takes its own copies of context and args and owns reply, because the caller's may be
  // gone once this returns true.
  context.runtime->Spawn([context, args, reply = std::move(reply), body] {
    // Turns an exception from the body into an answer, so the page call does not stay open. Work
    // handed to the pool reports its failures through TaskOutcome instead.
    try {
      body(context, args, reply);
    } catch (const std::exception& e) {
      reject(reply, error_object(std::string("task failed: ") + e.what()));
    } catch (...) {
      reject(reply, error_object("task failed"));
    }
  });
  return true;
}

}  // namespace brindlex::native_platform
