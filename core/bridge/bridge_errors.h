// The two failures that bridge replies recognise by identity, wherever they
// sit in a failure's chain.
#pragma once

#include "core/base/error.h"

namespace brindlex::bridge {

// "Desktop native host has stopped": reply code "desktop_host_stopped".
const Error& ErrHostStopped();
// "Desktop document superseded": reply code "desktop_document_superseded".
const Error& ErrDocumentSuperseded();

}  // namespace brindlex::bridge
