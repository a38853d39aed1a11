// A byte stream over fixed input for the framing targets: Read hands out at
// most `chunk` bytes at a time (a stream may split anywhere), then EOF;
// Write keeps what was written.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "core/net/conn.h"

namespace brindlex::fuzz {

class ByteStream final : public net::Conn {
 public:
  ByteStream(std::span<const uint8_t> input, size_t chunk) : input_(input), chunk_(std::max<size_t>(chunk, 1)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == input_.size()) return Fail(ErrEOF());
    const size_t n = std::min({buf.size(), chunk_, input_.size() - at_});
    if (n > 0) std::memcpy(buf.data(), input_.data() + at_, n);
    at_ += n;
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    written_.insert(written_.end(), data.begin(), data.end());
    return data.size();
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(net::Deadline) override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

  size_t consumed() const { return at_; }
  const std::vector<uint8_t>& written() const { return written_; }

 private:
  std::span<const uint8_t> input_;
  size_t chunk_;
  size_t at_ = 0;
  std::vector<uint8_t> written_;
};

}  // namespace brindlex::fuzz
