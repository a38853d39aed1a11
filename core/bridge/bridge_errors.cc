#include "core/bridge/bridge_errors.h"

namespace brindlex::bridge {

// Never destroyed: replies on late threads still compare against them.
const Error& ErrHostStopped() {
  static const Error* const err = new Error(NewError("Desktop native host has stopped"));
  return *err;
}

const Error& ErrDocumentSuperseded() {
  static const Error* const err = new Error(NewError("Desktop document superseded"));
  return *err;
}

}  // namespace brindlex::bridge
