// The failures that self-update shares across its parts: the sentinels callers
// test by identity (through any wrapping or join), and the wrapper that keeps
// local paths and feed locations out of every published failure text.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace brindlex::selfupdate {

// "Desktop self-update is unavailable for this installation": the bridge
// answers "available": false instead of failing.
const Error& ErrUnavailable();
// "Desktop installation is updating": another process holds the update intent.
const Error& ErrInstallationUpdating();
// "Desktop update is already installed": the feed offers the running build.
const Error& ErrAlreadyInstalled();

// A failure whose text may name private details of the installation. Its text
// is the cause's with every non-empty value (in list order) replaced by
// "[update-location]", then summarised under "Desktop client update"; it
// unwraps to the cause.
class sensitiveError : public ErrorNode {
 public:
  sensitiveError(Error cause, std::vector<std::string> values)
      : cause_(std::move(cause)), values_(std::move(values)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  Error cause_;
  std::vector<std::string> values_;
};

// err wrapped in a sensitiveError hiding values; success stays success.
// (The name "private" is a C++ keyword.)
Error Private(const Error& err, std::vector<std::string> values);

}  // namespace brindlex::selfupdate
