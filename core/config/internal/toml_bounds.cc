#include "core/config/internal/toml_bounds.h"

#include <fmt/format.h>

#include <vector>

namespace brindlex::config::internal {
namespace {

bool IsBare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Error Run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '\n') {
        Advance();
        ResetChain();
        after_equals_ = 0;
        continue;
      }
      if (c == '"' || c == '\'' || IsBare(c)) {
        const size_t line = line_, column = Column();
        if (c == '"' || c == '\'') {
          SkipString(c);
        } else {
          while (pos_ < text_.size() && IsBare(text_[pos_])) ++pos_;
        }
        chain_ = dot_pending_ ? chain_ + 1 : 1;
        dot_pending_ = false;
        after_equals_ = 0;
        if (chain_ > kMaxKeyParts) {
          return Fail(line, column, fmt::format("a dotted key of more than {} parts", kMaxKeyParts));
        }
        if (base_ + chain_ > kMaxNesting) return Fail(line, column, Deeper());
        continue;
      }
      if (c == '.') {
        dot_pending_ = chain_ > 0;
        ++pos_;
        continue;
      }
      if (c == '=') {
        after_equals_ = chain_;
        ResetChain();
        ++pos_;
        continue;
      }
      if (c == '{' || c == '[') {
        const size_t line = line_, column = Column();
        bases_.push_back(base_);
        base_ += after_equals_ + 1;
        after_equals_ = 0;
        ResetChain();
        ++pos_;
        if (base_ > kMaxNesting) return Fail(line, column, Deeper());
        continue;
      }
      if (c == '}' || c == ']') {
        if (!bases_.empty()) {
          base_ = bases_.back();
          bases_.pop_back();
        }
      }
      ResetChain();
      after_equals_ = 0;
      ++pos_;
    }
    return {};
  }

 private:
  static std::string Deeper() { return fmt::format("keys and values nested more than {} deep", kMaxNesting); }

  Error Fail(size_t line, size_t column, std::string_view what) const {
    return NewError(fmt::format("toml: line {}, column {}: {}", line, column, what));
  }

  void ResetChain() {
    chain_ = 0;
    dot_pending_ = false;
  }

  size_t Column() const { return pos_ - line_start_ + 1; }

  // Moves past one character, keeping count of lines.
  void Advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  // Moves past a string opened by quote at pos_: basic or literal, on one
  // line or on several. An unterminated string runs to the end of its line
  // (or of the text), where the library will report it.
  void SkipString(char quote) {
    const bool basic = quote == '"';
    const bool multi = text_.substr(pos_, 3) == std::string_view(basic ? "\"\"\"" : "'''");
    pos_ += multi ? 3 : 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (basic && c == '\\') {
        Advance();
        if (pos_ < text_.size()) Advance();
        continue;
      }
      if (c == '\n' && !multi) return;
      if (c == quote) {
        if (!multi) {
          ++pos_;
          return;
        }
        if (text_.substr(pos_, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
          pos_ += 3;
          // Up to two more quotes belong to the content.
          for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] == quote; ++i) ++pos_;
          return;
        }
      }
      Advance();
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  size_t chain_ = 0;         // parts of the dotted name being read
  bool dot_pending_ = false;  // a full stop followed the last part
  size_t after_equals_ = 0;   // parts of the key whose value comes next
  size_t base_ = 0;           // depth of the enclosing tables and arrays
  std::vector<size_t> bases_;
};

}  // namespace

Error CheckTomlBounds(std::string_view text) { return Scanner(text).Run(); }

}  // namespace brindlex::config::internal
