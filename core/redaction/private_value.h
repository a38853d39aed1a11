// A failure that carries private texts which no summary of it may show.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace brindlex::desktopclient {

// Reads and unwraps as its cause (Is/As see through it); only summaries look
// at the private texts. network says the text may hold network addresses,
// which the core's ErrorSummary then hides as well.
class privateValueError : public ErrorNode {
 public:
  privateValueError(Error cause, std::string value, std::vector<std::string> values, bool network)
      : cause_(std::move(cause)), value_(std::move(value)), values_(std::move(values)), network_(network) {}

  std::string Text() const override { return cause_.text(); }
  std::vector<Error> Causes() const override { return {cause_}; }

  const Error& cause() const { return cause_; }
  const std::string& value() const { return value_; }
  const std::vector<std::string>& values() const { return values_; }
  bool network() const { return network_; }

 private:
  Error cause_;
  std::string value_;
  std::vector<std::string> values_;
  bool network_;
};

// cause wrapped with its private texts; success stays success.
Error NewPrivateValueError(Error cause, std::string value, std::vector<std::string> values = {},
                           bool network = false);

}  // namespace brindlex::desktopclient
