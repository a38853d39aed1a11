// Page commands: the call a page makes, its arguments, its answer and the
// channels it hands to native code.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/error.h"
#include "core/base/json.h"
#include "framework/app_handle.h"
#include "framework/window.h"

namespace brindlex::framework {

namespace internal {
struct ReplyState;
}

// Answers one page call, once. Any thread; the answer is completed on the main
// thread. Later answers are ignored. A call dropped unanswered is rejected
// with "Command <name> was not answered".
class Responder {
 public:
  explicit Responder(std::shared_ptr<internal::ReplyState> state) : state_(std::move(state)) {}
  // json_value is one JSON value: the page's promise resolves to it.
  void Resolve(std::string json_value) const;
  // The page's promise rejects with the JSON value.
  void Reject(std::string json_value) const;
  // The page's promise rejects with text as a string.
  void RejectText(std::string_view text) const;
  bool answered() const;

 private:
  std::shared_ptr<internal::ReplyState> state_;
};

// A channel the page passed in a call. Messages arrive in the order they were
// sent; Send fails once the page that made the channel is gone.
class Channel {
 public:
  Channel(Window window, uint64_t callback_id, uint64_t document);
  // message_json is one JSON value. Never waits.
  Error Send(std::string_view message_json) const;
  uint64_t id() const { return callback_id_; }

 private:
  Window window_;
  uint64_t callback_id_;
  uint64_t document_;
  std::shared_ptr<std::atomic<uint64_t>> next_index_;
};

// Any JSON value, kept as its exact source text ("null" for null).
struct RawJson {
  std::string text;
};

// Records decoded from an argument give their name and their member names in
// order, so they may come as an object (each member at most once; other keys
// ignored) or as an array of exactly the members' values:
//   struct Point {
//     int64_t x = 0, y = 0;
//     static constexpr std::string_view kArgName = "Point";
//     static constexpr std::array kArgFields{"x", "y"};
//   };
//   Error DecodeJson(const json::Value& v, Point& out);  // found by ADL
template <typename T>
concept ArgRecord = requires(const json::Value& v, T& t) {
  { DecodeJson(v, t) } -> std::same_as<Error>;
  T::kArgFields;
  { T::kArgName } -> std::convertible_to<std::string_view>;
};

// The arguments of one page call: a JSON object. Each getter names the
// command and the key in its error: invalid args `key` for command `cmd`: ...
// A repeated argument name refuses the whole call at parse time; values
// taken as any JSON keep whatever they hold. Integers must be written without
// fraction or exponent (1.0 is not one).
class Args {
 public:
  static Result<Args> Parse(std::string command, std::string_view payload_json, std::optional<Window> window,
                            uint64_t document);

  // Required: missing key or null fails. Supported T: uint64_t, int64_t,
  // int16_t, bool, std::string, RawJson (null accepted), Channel, ArgRecord
  // types, and std::optional of any of them (missing or null gives nullopt).
  template <typename T>
  Result<T> Get(std::string_view key) const;

  const std::string& command() const { return command_; }
  const json::Value& root() const { return doc_->root(); }

 private:
  Args() = default;
  const json::Value* Find(std::string_view key) const;
  Error ArgError(std::string_view key, std::string_view detail) const;
  template <typename T>
  Result<T> DecodeOne(std::string_view key, const json::Value& v) const;
  Result<uint64_t> DecodeU64(std::string_view key, const json::Value& v) const;
  Result<int64_t> DecodeI64(std::string_view key, const json::Value& v) const;
  Result<int16_t> DecodeI16(std::string_view key, const json::Value& v) const;
  Result<bool> DecodeBool(std::string_view key, const json::Value& v) const;
  Result<std::string> DecodeString(std::string_view key, const json::Value& v) const;
  Result<Channel> DecodeChannel(std::string_view key, const json::Value& v) const;
  // The record as object text: an object as it is, an array mapped onto the
  // field names in order.
  Result<std::string> RecordText(std::string_view key, const json::Value& v, std::string_view record,
                                 const std::string_view* fields, size_t field_count) const;

  std::string command_;
  std::shared_ptr<const json::Document> doc_;
  std::optional<Window> window_;
  uint64_t document_ = 0;
};

// One page call as a handler sees it.
class Invoke {
 public:
  Invoke(AppHandle app, Window window, std::string invoke_name, std::string command, Args args,
         Responder responder)
      : app_(std::move(app)),
        window_(std::move(window)),
        invoke_name_(std::move(invoke_name)),
        command_(std::move(command)),
        args_(std::move(args)),
        responder_(std::move(responder)) {}

  // The full name the page used ("plugin:NAME|cmd" or a bare name).
  const std::string& invoke_name() const { return invoke_name_; }
  // The command name the handler matches (without "plugin:NAME|").
  const std::string& command() const { return command_; }
  const Args& args() const { return args_; }
  const Responder& responder() const { return responder_; }
  // The window whose page made the call.
  const Window& window() const { return window_; }
  const AppHandle& app() const { return app_; }

 private:
  AppHandle app_;
  Window window_;
  std::string invoke_name_;
  std::string command_;
  Args args_;
  Responder responder_;
};

}  // namespace brindlex::framework

#include "framework/internal/args_inl.h"
