// Keeping only well-formed identifiers of a peer's observation context.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::desktopclient {

struct ObservationIdentifiers {
  std::string trace_id;
  std::string device_id;
  std::string attempt_id;
};

// Each identifier when it has its expected form, else the empty text: the
// trace and attempt identifiers a UUID in text form (either letter case), the
// device identifier "dev_" and 26 lower-case letters or digits. Safe on any
// thread.
ObservationIdentifiers safePeerObservationContext(std::string_view trace_id, std::string_view device_id,
                                                  std::string_view attempt_id);

}  // namespace brindlex::desktopclient
