// Error objects: how every failure of the plugin reaches its caller, as one
// compact JSON object with `error_summary` and, when the failure has one,
// `error_code`. Objects from the core travel on whole.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::native_platform {

// {"error_summary":<summary>}
std::string error_object(std::string_view summary);
// {"error_code":<code>,"error_summary":<summary>}
std::string error_object(std::string_view code, std::string_view summary);

// The fixed objects of the document state.
// {"error_code":"desktop_document_superseded","error_summary":"Desktop document superseded"}
const std::string& superseded_error();
// {"error_code":"desktop_host_stopped","error_summary":"Desktop native host is closing"}
const std::string& host_stopped_error();
// {"error_summary":"poisoned lock: another task failed inside"}
const std::string& poisoned_lock_error();

}  // namespace brindlex::native_platform
