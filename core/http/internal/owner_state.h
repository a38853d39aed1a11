// What one HTTP owner shares with its request checks and with the refresh
// credential work: the fixed facts of its origin, and the state its mutex
// guards.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/url.h"
#include "core/credential/credentials.h"

namespace brindlex::http::internal {

struct OwnerState {
  // Fixed at construction; read without the mutex.
  url::URL origin;          // scheme, canonical host, path "/api/v1"
  std::string origin_text;  // origin in text form: the credential key outside the production realm
  bool prod_realm = false;
  std::shared_ptr<credential::Credentials> credentials;  // null when the host has no store

  // mu guards closed, generation and the owner's request map. Lock order: mu
  // before any request's own lock, never after. It is never held while a
  // request is sent or a response read; the refresh credential's capture and
  // clear are the one exception, holding it across their store calls so that
  // they run against a consistent generation.
  std::mutex mu;
  bool closed = false;
  uint64_t generation = 0;  // the highest authentication generation seen; never lowered
};

}  // namespace brindlex::http::internal
