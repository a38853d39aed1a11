#include "core/redaction/private_value.h"

namespace brindlex::desktopclient {

Error NewPrivateValueError(Error cause, std::string value, std::vector<std::string> values, bool network) {
  if (!cause) return {};
  return MakeError<privateValueError>(std::move(cause), std::move(value), std::move(values), network);
}

}  // namespace brindlex::desktopclient
