/*
 * Carries a page's call from the web view to a command handler and the answer back.
 * DispatchPageMessage unpacks the message, asks the command authority, picks a plugin or the
 * application's handler, and runs it with the parsed Args. The answer goes through a Responder
 * into the shared ReplyState, which accepts one answer and posts it to the main thread; a state
 * dropped unanswered rejects the call itself. A Channel decoded from the arguments sends further
 * messages to the page for as long as that same document is loaded.
 */
#include "framework/ipc.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "framework/internal/app_core.h"

namespace brindlex::framework {

using internal::AppCore;
using internal::ReplyState;
using internal::WindowShared;

// ---- replies ----

namespace internal {

namespace {

// Uses up the references to reply and js, so it must run once per call, on the main thread.
void ReplyOnMain(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(js, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

// json_value is spliced in as it is and must be JSON text already: 5 gives {"ok":5}, and a
// rejection with "no" gives {"err":"no"}.
std::string Envelope(bool ok, const std::string& json_value) {
  return std::string(ok ? "{\"ok\":" : "{\"err\":") + json_value + "}";
}

}  // namespace

void ReplyState::Answer(bool ok, std::string json_value) {
  // The first answer wins, from whichever thread; later ones are dropped silently.
  if (answered.exchange(true)) return;
  WebKitScriptMessageReply* r = reply;
  JSCContext* context = js;
  // Cleared so that the destructor does not reply a second time; the posted task now owns both
  // references.
  reply = nullptr;
  js = nullptr;
  if (r == nullptr) return;
  core->main_queue->Post([r, context, envelope = Envelope(ok, json_value)] { ReplyOnMain(r, context, envelope); });
}

ReplyState::~ReplyState() {
  // Null once Answer has taken the reply over.
  if (reply == nullptr) return;
  std::string text;
  json::AppendQuoted(text, "Command " + command + " was not answered");
  // The reply objects belong to the main thread, whichever thread drops the
  // last reference.
  WebKitScriptMessageReply* r = reply;
  JSCContext* context = js;
  core->main_queue->Post([r, context, envelope = Envelope(false, text)] { ReplyOnMain(r, context, envelope); });
}

}  // namespace internal

void Responder::Resolve(std::string json_value) const { state_->Answer(true, std::move(json_value)); }

void Responder::Reject(std::string json_value) const { state_->Answer(false, std::move(json_value)); }

void Responder::RejectText(std::string_view text) const {
  std::string quoted;
  json::AppendQuoted(quoted, text);
  state_->Answer(false, std::move(quoted));
}

bool Responder::answered() const { return state_->answered.load(); }

// ---- channels ----

Channel::Channel(Window window, uint64_t callback_id, uint64_t document)
    : window_(std::move(window)),
      callback_id_(callback_id),
      document_(document),
      next_index_(std::make_shared<std::atomic<uint64_t>>(0)) {}

Error Channel::Send(std::string_view message_json) const {
  std::shared_ptr<WindowShared> w = window_.shared();
  if (w->destroyed.load() || w->document.load() != document_) {
    return NewError("channel " + std::to_string(callback_id_) + ": the page that made it is gone");
  }
  // Copies of the channel share this counter. The number is taken before posting, so threads
  // sending at once can queue messages out of index order.
  uint64_t index = next_index_->fetch_add(1);
  // message_json becomes part of the script text, so the caller must pass valid JSON.
  std::string script = "window.__BRINDLEX_IPC__.runCallback(" + std::to_string(callback_id_) +
                       ",{index:" + std::to_string(index) + ",message:" + std::string(message_json) + "})";
  uint64_t document = document_;
  w->core->main_queue->Post([w, document, script = std::move(script)] {
    // A page loaded since the message was sent has other callbacks.
    if (w->destroyed.load() || w->document.load() != document) return;
    internal::EvaluateInPage(*w, script);
  });
  // Success means queued: a message whose page goes away before the task runs is dropped without
  // an error.
  return {};
}

// ---- arguments ----

namespace {

// The first member name that the object repeats, or nullptr.
const std::string* RepeatedName(const json::Value& object) {
  std::set<std::string_view> seen;
  for (const auto& member : object.members()) {
    if (!seen.insert(member.name).second) return &member.name;
  }
  return nullptr;
}

bool IsPlainInteger(std::string_view text) {
  size_t i = text.starts_with('-') ? 1 : 0;
  // Rejects an empty text and a lone minus sign.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string TypeDetail(const json::Value& v, std::string_view expected) {
  std::string found = std::string(json::KindName(v.kind()));
  // A number not written as plain digits counts as floating point, so 1e3 or 2.0 for a u64 reads
  // "invalid type: floating point, expected u64".
  if (v.kind() == json::Kind::kNumber && !IsPlainInteger(v.number_text())) found = "floating point";
  return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace

Result<Args> Args::Parse(std::string command, std::string_view payload_json, std::optional<Window> window,
                         uint64_t document) {
  Args args;
  args.command_ = std::move(command);
  args.window_ = std::move(window);
  args.document_ = document;
  // An empty payload counts as an object without members, so a call without arguments parses.
  Result<json::Document> doc = json::Document::Parse(payload_json.empty() ? std::string_view("{}") : payload_json);
  if (!doc) {
    return Fail(WithCause("invalid args for command `" + args.command_ + "`: " + doc.error().text(), doc.error()));
  }
  const json::Value& root = doc->root();
  if (root.kind() != json::Kind::kObject) {
    return Fail(NewError("invalid args for command `" + args.command_ + "`: " +
                         TypeDetail(root, "an object")));
  }
  // Only the argument names must be unique: values taken as any JSON go on
  // exactly as the page wrote them.
  if (const std::string* duplicate = RepeatedName(root)) {
    return Fail(NewError("invalid args for command `" + args.command_ + "`: duplicate key `" + *duplicate + "`"));
  }
  // Shared and const, so copies of Args use one parsed document, and the values Find returns live
  // as long as it does.
  args.doc_ = std::make_shared<const json::Document>(std::move(*doc));
  return args;
}

const json::Value* Args::Find(std::string_view key) const { return doc_->root().Find(key); }

Error Args::ArgError(std::string_view key, std::string_view detail) const {
  return NewError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail));
}

namespace {

// The returned error is only a marker; the text goes into detail, and the callers add the key and
// command through ArgError.
template <typename Int>
Result<Int> ParseInteger(const json::Value& v, std::string& detail, std::string_view expected) {
  if (v.kind() != json::Kind::kNumber || !IsPlainInteger(v.number_text())) {
    detail = TypeDetail(v, expected);
    return Fail(Error());
  }
  std::string_view text = v.number_text();
  Int out{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // For int16_t, 32767 passes while 32768 makes from_chars report a range error.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    detail = "invalid value: integer out of range, expected " + std::string(expected);
    return Fail(Error());
  }
  return out;
}

}  // namespace

Result<uint64_t> Args::DecodeU64(std::string_view key, const json::Value& v) const {
  std::string detail;
  // from_chars takes no minus sign for an unsigned type, so -5 would otherwise be reported as out
  // of range.
  if (v.kind() == json::Kind::kNumber && v.number_text().starts_with('-') && IsPlainInteger(v.number_text())) {
    return Fail(ArgError(key, "invalid value: negative integer, expected u64"));
  }
  auto out = ParseInteger<uint64_t>(v, detail, "u64");
  if (!out) return Fail(ArgError(key, detail));
  return *out;
}

Result<int64_t> Args::DecodeI64(std::string_view key, const json::Value& v) const {
  std::string detail;
  auto out = ParseInteger<int64_t>(v, detail, "i64");
  if (!out) return Fail(ArgError(key, detail));
  return *out;
}

Result<int16_t> Args::DecodeI16(std::string_view key, const json::Value& v) const {
  std::string detail;
  auto out = ParseInteger<int16_t>(v, detail, "i16");
  if (!out) return Fail(ArgError(key, detail));
  return *out;
}

Result<bool> Args::DecodeBool(std::string_view key, const json::Value& v) const {
  if (v.kind() != json::Kind::kBool) return Fail(ArgError(key, TypeDetail(v, "a boolean")));
  return v.bool_value();
}

Result<std::string> Args::DecodeString(std::string_view key, const json::Value& v) const {
  if (v.kind() != json::Kind::kString) return Fail(ArgError(key, TypeDetail(v, "a string")));
  return v.string_value();
}

Result<Channel> Args::DecodeChannel(std::string_view key, const json::Value& v) const {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (v.kind() != json::Kind::kString || !v.string_value().starts_with(kPrefix)) {
    return Fail(ArgError(key, "invalid type, expected a channel"));
  }
  std::string_view digits = std::string_view(v.string_value()).substr(kPrefix.size());
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole rest must be a number: "__CHANNEL__:7" gives callback 7, while "__CHANNEL__:7x" and
  // a bare prefix are refused.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail(ArgError(key, "invalid value, expected a channel"));
  }
  if (!window_) return Fail(ArgError(key, "a channel needs the calling window"));
  // Bound to the document that made the call, so Send fails once the window has loaded another.
  return Channel(*window_, id, document_);
}

// Accepts a record as an object, returned as written, or as an array whose items follow the order
// of fields. Fields missing from an object are not checked here.
Result<std::string> Args::RecordText(std::string_view key, const json::Value& v, std::string_view record,
                                     const std::string_view* fields, size_t field_count) const {
  const std::string_view* fields_end = fields + field_count;
  if (v.kind() == json::Kind::kObject) {
    std::set<std::string_view> seen;
    for (const auto& member : v.members()) {
      // Keys the record does not name are ignored, repeated or not.
      if (std::find(fields, fields_end, member.name) == fields_end) continue;
      if (!seen.insert(member.name).second) return Fail(ArgError(key, "duplicate field `" + member.name + "`"));
    }
    return std::string(v.raw());
  }
  if (v.kind() != json::Kind::kArray) {
    return Fail(ArgError(key, TypeDetail(v, "struct " + std::string(record))));
  }
  size_t count = v.items().size();
  // An array must fill the record exactly, as its items are matched by position alone.
  if (count < field_count) {
    return Fail(ArgError(key, "invalid length " + std::to_string(count) + ", expected struct " + std::string(record) +
                                  " with " + std::to_string(field_count) + " elements"));
  }
  if (count > field_count) {
    return Fail(ArgError(key, "invalid length " + std::to_string(count) + ", expected fewer elements in array"));
  }
  json::Writer writer;
  writer.BeginObject();
  for (size_t i = 0; i < field_count; ++i) writer.Key(fields[i]).Raw(v.items()[i].raw());
  writer.EndObject();
  return writer.Take();
}

// ---- dispatch ----

namespace internal {

namespace {

std::shared_ptr<ReplyState> NewReply(AppCore& core, std::string command, WebKitScriptMessageReply* reply,
                                     JSCValue* message) {
  auto state = std::make_shared<ReplyState>();
  state->core = &core;
  state->command = std::move(command);
  state->reply = reply;  // the caller's reference moves here
  // jsc_value_get_context only lends the context, so a reference is taken here for ReplyOnMain to
  // release.
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  return state;
}

const Plugin* FindPlugin(const AppCore& core, std::string_view name) {
  // The first match wins, so of two plugins with one name the later is never reached.
  for (const auto& plugin : core.plugins) {
    if (plugin.name == name) return &plugin;
  }
  return nullptr;
}

}  // namespace

// Checks run in a fixed order: message form, permission, handler, arguments. Permission comes
// before the handler lookup, so a refused call gets the same answer whether or not the command
// exists.
void DispatchPageMessage(AppCore& core, const std::shared_ptr<WindowShared>& w, JSCValue* message,
                         WebKitScriptMessageReply* reply) {
  // Made before the first check, so each way out below has a reply to answer. The command name is
  // filled in once it is known.
  std::shared_ptr<ReplyState> state = NewReply(core, "", reply, message);
  Responder responder(state);
  if (!jsc_value_is_string(message)) {
    responder.RejectText("page message is not a string");
    return;
  }
  char* text = jsc_value_to_string(message);
  Result<json::Document> doc = json::Document::Parse(text ? text : "");
  g_free(text);
  const json::Value* cmd = doc ? doc->root().Find("cmd") : nullptr;
  if (!doc || doc->root().kind() != json::Kind::kObject || cmd == nullptr || cmd->kind() != json::Kind::kString) {
    responder.RejectText("page message is not a command");
    return;
  }
  const std::string& invoke_name = cmd->string_value();
  const json::Value* payload = doc->root().Find("payload");
  // invoke_name and this view point into doc, which must stay alive while they are used.
  std::string_view payload_text = payload ? payload->raw() : std::string_view("{}");

  // The page's origin is taken from what the web view committed, never from
  // the message.
  CommandOrigin origin = OriginOf(core, w->committed_uri);
  const CommandAuthority* authority = core.context.authority.get();
  // Without an authority nothing is allowed. The window label serves as the web view label too.
  auto allowed = [&] {
    return authority != nullptr && authority->Allows(invoke_name, w->label, w->label, origin);
  };
  std::string not_allowed = "Command " + invoke_name + " not allowed by ACL";

  std::string command;
  const CommandHandler* handler = nullptr;
  if (invoke_name.starts_with("plugin:")) {
    if (!allowed()) {
      responder.RejectText(not_allowed);
      return;
    }
    // "plugin:window|close" leaves "window|close", split into plugin "window" and command "close";
    // without a bar the whole rest is the plugin name and the command is empty.
    std::string_view rest = std::string_view(invoke_name).substr(7);
    size_t bar = rest.find('|');
    std::string plugin_name(rest.substr(0, bar));
    command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
    const Plugin* plugin = FindPlugin(core, plugin_name);
    if (plugin != nullptr && plugin->on_command) handler = &plugin->on_command;
  } else {
    bool app_check = authority == nullptr || authority->app_command_check();
    // A local page skips the tables when app_command_check is off; a page from elsewhere is looked
    // up in either case.
    if ((app_check || !origin.local) && !allowed()) {
      responder.RejectText(not_allowed);
      return;
    }
    command = invoke_name;
    if (core.invoke_handler) handler = &core.invoke_handler;
  }
  // Set before the handler runs, since ~ReplyState names the command if nobody answers.
  state->command = command;
  std::string not_found = "Command " + command + " not found";
  if (handler == nullptr) {
    responder.RejectText(not_found);
    return;
  }

  Window window(w);
  // The document count is read now, so channels among the arguments belong to the page that is
  // calling.
  Result<Args> args = Args::Parse(command, payload_text, window, w->document.load());
  if (!args) {
    responder.RejectText(args.error().text());
    return;
  }
  Invoke call(core.handle(), window, invoke_name, command, std::move(*args), responder);
  bool taken = false;
  try {
    // True means taken, not answered: the handler may keep a copy of the responder and answer
    // later. If the last copy goes unanswered, ~ReplyState rejects the call.
    taken = (*handler)(call);
  } catch (const std::exception& e) {
    // Has no effect if the handler answered before it threw.
    responder.RejectText(std::string("Command ") + command + " failed: " + e.what());
    return;
  } catch (...) {
    responder.RejectText("Command " + command + " failed");
    return;
  }
  if (!taken) responder.RejectText(not_found);
}

}  // namespace internal

}  // namespace brindlex::framework
